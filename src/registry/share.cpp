#include "registry/share.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "registry/decorate.hpp"
#include "registry/loader.hpp"
#include "registry/schema.hpp"

namespace morvane {

namespace {

// An object of the previous registry that the new one replaces, or a new one: read again from
// its changed file, decorated again because what its values name came or went (both
// `relinked`), or copied with new back-links (its Data the old one's).
struct Replaced {
  const RegObject* old = nullptr;  // none for a file that is new
  RegObject* now = nullptr;        // none for a file that is gone
  bool relinked = false;
  bool fromFile = false;  // read again; `digest` is its file's
  uint64_t digest = 0;
  std::vector<std::string_view> linked;  // when relinked: the paths it links to now
};

// A type whose new version holds replaced objects.
struct TypeVersion {
  const RegType* old = nullptr;
  std::shared_ptr<RegType> type;
  bool read = false;          // files of it changed
  bool namesChanged = false;  // a file came or went
  std::vector<const Replaced*> objects;
};

// The back-links of one target that change: the paths of objects that linked to it and may no
// longer, and the objects that link to it now.
struct LinkChange {
  std::vector<std::string_view> gone;
  std::vector<const RegObject*> come;
};

bool byRef(const RegObject* a, const RegObject* b) {
  return a->Ref < b->Ref;
}

// A list of back-links this long or shorter is made whole; a longer one is kept in runs of
// kRun, of which a change copies those it changes (a registry object that every object names
// as its source has a million back-links).
constexpr size_t kRun = 4096;

// One run of a new list of back-links: one of the old list's, or one made.
struct Piece {
  RegBacklinks::Run shared;
  std::vector<const RegObject*> fresh;
};

struct NewList {
  RegObject* object;
  std::vector<Piece> pieces;
};

// The back-links of `run` but those `gone` names, with `come` among them in path order; cut
// into runs of kRun when that is more than twice as long.
void addChanged(RegBacklinks::Run run, std::span<const std::string_view> gone,
                std::span<const RegObject* const> come, std::vector<Piece>& out) {
  std::vector<const RegObject*> kept;
  kept.reserve(run.size());
  for (const RegObject* b : run)
    if (!std::binary_search(gone.begin(), gone.end(), b->Ref)) kept.push_back(b);
  std::vector<const RegObject*> list;
  list.reserve(kept.size() + come.size());
  std::merge(kept.begin(), kept.end(), come.begin(), come.end(), std::back_inserter(list), byRef);
  if (list.size() <= 2 * kRun) {
    if (!list.empty()) out.push_back({{}, std::move(list)});
    return;
  }
  for (size_t at = 0; at < list.size(); at += kRun) {
    const size_t end = std::min(list.size(), at + kRun);
    out.push_back({{}, std::vector<const RegObject*>(list.begin() + at, list.begin() + end)});
  }
}

// The runs of `list` changed by `c` (its lists sorted): those the change leaves alone shared.
std::vector<Piece> changedRuns(const RegBacklinks& list, const LinkChange& c) {
  std::vector<Piece> pieces;
  if (list.size() + c.come.size() <= 2 * kRun) {
    std::vector<const RegObject*> all;
    if (list.RunCount() > 1) all.assign(list.begin(), list.end());
    addChanged(list.RunCount() > 1    ? RegBacklinks::Run(all)
               : list.RunCount() == 1 ? list.RunAt(0)
                                      : RegBacklinks::Run(),
               c.gone, c.come, pieces);
    return pieces;
  }
  // A list made whole is cut into runs here, without a copy.
  std::vector<RegBacklinks::Run> runs;
  for (size_t i = 0; i < list.RunCount(); ++i) {
    const RegBacklinks::Run run = list.RunAt(i);
    for (size_t at = 0; at < run.size(); at += kRun)
      runs.push_back(run.subspan(at, std::min(kRun, run.size() - at)));
  }
  // Each change goes to the first run whose last path is not below its own (the last run for
  // any beyond).
  size_t ci = 0, gi = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const RegBacklinks::Run run = runs[k];
    const bool last = k + 1 == runs.size();
    const std::string_view high = run.back()->Ref;
    const size_t c0 = ci, g0 = gi;
    while (ci < c.come.size() && (last || c.come[ci]->Ref <= high)) ++ci;
    while (gi < c.gone.size() && (last || c.gone[gi] <= high)) ++gi;
    if (ci == c0 && gi == g0) {
      pieces.push_back({run, {}});
      continue;
    }
    addChanged(run, std::span(c.gone).subspan(g0, gi - g0), std::span(c.come).subspan(c0, ci - c0),
               pieces);
  }
  return pieces;
}

class Sharing {
 public:
  Sharing(const Registry& previous, std::unordered_map<std::string_view, ReadType>& read)
      : previous_(previous), read_(read) {}

  std::shared_ptr<Registry> Run(std::string& reason);

 private:
  TypeVersion& versionOf(std::string_view typeName);
  bool takeReadObjects(std::string& reason);
  const RegType* find(std::string_view name, const std::vector<const RegType*>& relations) const;
  bool linksChange(const RegObject& object) const;
  void findCandidates(std::unordered_set<std::string_view>& out) const;
  void relink(std::string_view ref, Replaced& r, TypeVersion& v);
  void relinkAll();
  void changeBacklinks();
  void finishType(TypeVersion& v);
  std::shared_ptr<Registry> assemble(std::string& reason);
  bool mergeProblems(Registry& registry);

  const Registry& previous_;
  std::unordered_map<std::string_view, ReadType>& read_;
  std::unordered_map<std::string_view, Replaced> replaced_;  // by registry path
  std::unordered_map<std::string_view, TypeVersion> versions_;
  // The objects that files of names that came or went may link or unlink.
  std::unordered_set<std::string_view> candidates_;
};

TypeVersion& Sharing::versionOf(std::string_view typeName) {
  auto [it, fresh] = versions_.try_emplace(typeName);
  TypeVersion& v = it->second;
  if (!fresh) return v;
  v.old = previous_.FindType(typeName);
  auto r = read_.find(typeName);
  if (r != read_.end()) {
    v.type = r->second.type;
    v.read = true;
  } else {
    v.type = std::make_shared<RegType>();
    v.type->Ref = v.old->Ref;
  }
  return v;
}

// The objects read from changed files, against those they replace. A file that comes gives a
// name that values may have named before; one whose name is not one word would have been
// named by values that decoration does not report, which cannot be found without looking at
// every value.
bool Sharing::takeReadObjects(std::string& reason) {
  for (auto& [typeName, r] : read_) {
    TypeVersion& v = versionOf(typeName);
    for (const ChangedObject& c : r.changed) {
      auto found = v.old->Objects.find(c.name);
      const RegObject* old = found == v.old->Objects.end() ? nullptr : found->second;
      if (old == nullptr && c.object == nullptr) continue;
      if (old == nullptr && !namesOneObject(c.name)) {
        reason = "a new object's name is not one word";
        return false;
      }
      v.namesChanged |= old == nullptr || c.object == nullptr;
      std::string_view ref = old != nullptr ? old->Ref : c.object->Ref;
      Replaced& r = replaced_[ref];
      r.old = old;
      r.now = c.object;
      r.relinked = c.object != nullptr;
      r.fromFile = true;
      r.digest = c.digest;
    }
  }
  return true;
}

// As decorate's look-up, in the new commit: the changed files of a type are its objects now.
const RegType* Sharing::find(std::string_view name,
                             const std::vector<const RegType*>& relations) const {
  for (const RegType* type : relations) {
    auto r = read_.find(type->Ref);
    if (r != read_.end()) {
      const std::vector<ChangedObject>& changed = r->second.changed;
      auto c =
          std::lower_bound(changed.begin(), changed.end(), name,
                           [](const ChangedObject& o, std::string_view n) { return o.name < n; });
      if (c != changed.end() && c->name == name) {
        if (c->object != nullptr) return type;
        continue;
      }
    }
    if (type->Objects.contains(name)) return type;
  }
  return nullptr;
}

// Whether decorating `object` (of the previous registry) in the new commit links any of its
// values otherwise than before.
bool Sharing::linksChange(const RegObject& object) const {
  const RegTypeSchema* schema = previous_.FindSchema(object.Type());
  if (schema == nullptr) return false;
  for (const RegAttribute& a : object.Data) {
    auto declared = schema->Attributes.find(a.Key());
    if (declared == schema->Attributes.end()) continue;
    const std::vector<const RegType*>& relations = declared->second.Relations;
    const RegType* type = relations.empty() ? nullptr : find(a.RawValue(), relations);
    if (type == nullptr) {
      if (a.IsLink()) return true;
      continue;
    }
    std::string_view target = a.LinkTarget(), typeRef = type->Ref;
    if (target.size() <= typeRef.size() || !target.starts_with(typeRef) ||
        target[typeRef.size()] != '/')
      return true;
  }
  return false;
}

// Values may name a new object that named none before (the load reported them) or named an
// object of a type later among the relations (its back-links hold them); the objects that
// linked to a file that went are its back-links.
void Sharing::findCandidates(std::unordered_set<std::string_view>& out) const {
  std::unordered_multimap<std::string_view, std::string_view> dangling;
  bool danglingRead = false;
  for (const auto& [ref, r] : replaced_) {
    if (r.old != nullptr && r.now != nullptr) continue;
    if (r.now == nullptr) {
      for (const RegObject* b : r.old->Backlinks) out.insert(b->Ref);
      continue;
    }
    if (!danglingRead) {
      for (const RegProblem& p : previous_.Problems.Items())
        if (p.Reason == kDanglingLinkReason) dangling.emplace(p.Detail, p.Object);
      danglingRead = true;
    }
    const std::string_view name = r.now->Name, type = r.now->Type();
    for (auto [it, end] = dangling.equal_range(name); it != end; ++it) out.insert(it->second);
    for (const auto& [otherName, other] : previous_.Types) {
      if (otherName == type) continue;
      auto o = other->Objects.find(name);
      if (o == other->Objects.end()) continue;
      for (const RegObject* b : o->second->Backlinks) out.insert(b->Ref);
    }
  }
}

// Decorates a replaced object in the new commit, its findings into its type's new list.
void Sharing::relink(std::string_view ref, Replaced& r, TypeVersion& v) {
  RegType& type = *v.type;
  ProblemScope findings(type.problems, ref);
  decorateObject(
      previous_.FindSchema(type.Ref), *r.now, type.storage->arena,
      [this](std::string_view name, const std::vector<const RegType*>& relations) {
        return find(name, relations);
      },
      r.linked);
}

void Sharing::relinkAll() {
  for (std::string_view ref : candidates_) {
    if (replaced_.contains(ref)) continue;
    const RegObject* old = previous_.GetObject(ref);
    if (old == nullptr || !linksChange(*old)) continue;
    TypeVersion& v = versionOf(old->Type());
    std::vector<RegAttribute> data;
    data.reserve(old->Data.size());
    for (const RegAttribute& a : old->Data) data.push_back(a.Unlinked(a.RawValue()));
    RegObject& now = storeObject(*v.type, old->Name, data);
    Replaced& r = replaced_[old->Ref];
    r.old = old;
    r.now = &now;
    r.relinked = true;
  }
  for (auto& [ref, r] : replaced_)
    if (r.relinked) relink(ref, r, versionOf(r.now->Type()));
}

// The targets that an object decorated again no longer links to, or links to now, and those of
// an object gone, get their back-links made anew: those that stay, and the objects that link
// to them now, in the order of their paths. A target that keeps its Data is copied with the
// new list. A target that the object links to before and after keeps its back-link to the
// object's earlier copy, whose Ref is the same (see registry.hpp).
void Sharing::changeBacklinks() {
  std::unordered_map<std::string_view, LinkChange> changes;
  std::vector<std::string_view> before;
  for (auto& [ref, r] : replaced_) {
    if (!r.relinked && r.now != nullptr) continue;
    before.clear();
    if (r.old != nullptr)
      for (const RegAttribute& a : r.old->Data)
        if (a.IsLink() && std::find(before.begin(), before.end(), a.LinkTarget()) == before.end())
          before.push_back(a.LinkTarget());
    for (std::string_view t : before)
      if (std::find(r.linked.begin(), r.linked.end(), t) == r.linked.end())
        changes[t].gone.push_back(r.old->Ref);
    for (std::string_view t : r.linked)
      if (std::find(before.begin(), before.end(), t) == before.end())
        changes[t].come.push_back(r.now);
  }
  for (auto& [ref, r] : replaced_)
    if (r.relinked) r.now->Backlinks = r.old != nullptr ? r.old->Backlinks : RegBacklinks();

  std::vector<NewList> lists;
  for (auto& [target, c] : changes) {
    RegObject* now = nullptr;
    const RegObject* old = nullptr;
    if (auto it = replaced_.find(target); it != replaced_.end()) {
      now = it->second.now;
      old = it->second.old;
    } else if ((old = previous_.GetObject(target)) != nullptr) {
      TypeVersion& v = versionOf(old->Type());
      now = &v.type->storage->objectStore.emplace_back(*old);
      Replaced& r = replaced_[old->Ref];
      r.old = old;
      r.now = now;
    }
    if (now == nullptr) continue;
    std::sort(c.gone.begin(), c.gone.end());
    std::sort(c.come.begin(), c.come.end(), byRef);
    lists.push_back({now, changedRuns(old != nullptr ? old->Backlinks : RegBacklinks(), c)});
  }
  // Each type's new runs in one store made at its final size: the spans point into it.
  std::unordered_map<RegType*, size_t> sizes;
  for (const NewList& l : lists)
    for (const Piece& p : l.pieces) sizes[versionOf(l.object->Type()).type.get()] += p.fresh.size();
  for (auto& [type, n] : sizes) type->storage->backlinkStore.reserve(n);
  std::vector<RegBacklinks::Run> runs;
  for (NewList& l : lists) {
    RegTypeStorage& storage = *versionOf(l.object->Type()).type->storage;
    std::vector<const RegObject*>& store = storage.backlinkStore;
    runs.clear();
    size_t total = 0;
    for (const Piece& p : l.pieces) {
      RegBacklinks::Run run = p.shared;
      if (!p.fresh.empty()) {
        const size_t from = store.size();
        store.insert(store.end(), p.fresh.begin(), p.fresh.end());
        run = {store.data() + from, p.fresh.size()};
      }
      runs.push_back(run);
      total += run.size();
    }
    if (runs.size() <= 1)
      l.object->Backlinks = runs.empty() ? RegBacklinks() : RegBacklinks(runs[0].data(), total);
    else
      l.object->Backlinks = RegBacklinks::OfRuns(storage.backlinkRuns.Copy(runs), total);
  }
}

// The name of the object a replacement is about.
std::string_view nameOf(const Replaced& r) {
  return r.old != nullptr ? r.old->Name : r.now->Name;
}

// The new version of a type: its list of files with the replaced objects in place of the old,
// its Objects as a full load makes them, its digest and key counts.
void Sharing::finishType(TypeVersion& v) {
  RegType& type = *v.type;
  const RegType& old = *v.old;
  std::sort(v.objects.begin(), v.objects.end(),
            [](const Replaced* a, const Replaced* b) { return nameOf(*a) < nameOf(*b); });
  const std::vector<RegType::File>& from = old.files;
  type.files.reserve(from.size() + v.objects.size());
  type.keyUses = old.keyUses;
  auto count = [&](const RegObject* o, int step) {
    for (const RegAttribute& a : o->Data) {
      if (a.KeyId() >= type.keyUses.size()) type.keyUses.resize(a.KeyId() + 1);
      type.keyUses[a.KeyId()] += step;
    }
  };
  auto at = from.begin();
  for (const Replaced* r : v.objects) {
    const std::string_view name = nameOf(*r);
    auto pos = std::lower_bound(
        at, from.end(), name,
        [](const RegType::File& f, std::string_view n) { return f.object->Name < n; });
    type.files.insert(type.files.end(), at, pos);
    at = pos;
    uint64_t digest = r->digest;
    if (pos != from.end() && pos->object->Name == name) {
      if (!r->fromFile) digest = pos->digest;
      ++at;
    }
    if (r->fromFile && r->old != nullptr) count(r->old, -1);
    if (r->now == nullptr) continue;
    if (r->fromFile) count(r->now, 1);
    type.files.push_back({r->now, digest});
  }
  type.files.insert(type.files.end(), at, from.end());
  if (!v.namesChanged) {
    // A copy of a map keeps its order, which the same names inserted in the same order give.
    type.Objects = old.Objects;
    for (const Replaced* r : v.objects) type.Objects.find(nameOf(*r))->second = r->now;
  } else {
    type.Objects.reserve(type.files.size());
    for (const RegType::File& f : type.files) type.Objects.emplace(f.object->Name, f.object);
  }
  type.digest = old.digest;
  if (v.read) {
    uint64_t digest = HashBytes(type.Ref);
    for (const RegType::File& f : type.files)
      digest = HashCombine(HashCombine(digest, HashBytes(f.object->Name)), f.digest);
    type.digest = digest;
  }
}

// Whether two counts of keys name different keys.
bool otherKeys(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    if ((i < a.size() && a[i] > 0) != (i < b.size() && b[i] > 0)) return true;
  return false;
}

std::shared_ptr<Registry> Sharing::assemble(std::string& reason) {
  auto registry = std::make_shared<Registry>();
  registry->Types = previous_.Types;
  registry->Schema = previous_.Schema;
  registry->keptStorage = previous_.keptStorage;
  registry->loadedBytes = previous_.loadedBytes;
  registry->addedBytes = previous_.addedBytes;
  auto delta = std::make_shared<RegistryDelta>();
  delta->base = &previous_;
  for (auto& [name, v] : versions_) {
    if (v.objects.empty()) continue;
    registry->keptStorage.push_back(v.old->storage);
    registry->Types.find(name)->second = v.type;
    registry->addedBytes += StorageBytes(*v.type->storage);
    delta->types.push_back(v.type->Ref);
  }
  std::sort(delta->types.begin(), delta->types.end());
  // A schema refers to types: one that refers to a new version, or whose type's keys changed,
  // is copied.
  for (auto& [name, schema] : registry->Schema) {
    auto v = versions_.find(name);
    const bool keys = v != versions_.end() && !v->second.objects.empty() &&
                      otherKeys(v->second.old->keyUses, v->second.type->keyUses);
    bool relations = false;
    for (const auto& [key, declared] : schema->Attributes)
      for (const RegType* t : declared.Relations) relations |= registry->FindType(t->Ref) != t;
    if (!keys && !relations) continue;
    auto copy = std::make_shared<RegTypeSchema>(*schema);
    for (auto& [key, declared] : copy->Attributes)
      for (const RegType*& t : declared.Relations) t = registry->FindType(t->Ref);
    if (keys) fillKeyIndex(*copy, v->second.type->keyUses);
    schema = std::move(copy);
  }
  if (!mergeProblems(*registry)) {
    reason = "the reload finds more than a load keeps";
    return nullptr;
  }
  for (auto& [ref, r] : replaced_) {
    if (r.old != nullptr) delta->removed.push_back(r.old);
    if (r.now != nullptr) delta->added.push_back(r.now);
  }
  registry->Delta = std::move(delta);
  registry->DataDigest = DataDigestOf(*registry);
  return registry;
}

// The findings of the previous load about the objects taken over, and the new ones: by type,
// as a full load keeps them (each within the bound), then by object.
bool Sharing::mergeProblems(Registry& registry) {
  std::unordered_map<std::string_view, ProblemList> lists;
  for (const RegProblem& p : previous_.Problems.Items()) {
    auto it = replaced_.find(p.Object);
    if (it != replaced_.end()) {
      const Replaced& r = it->second;
      if (r.fromFile || r.now == nullptr) continue;
      if (r.relinked && p.Reason == kDanglingLinkReason) continue;
    }
    std::string_view type = p.Object.substr(0, p.Object.find('/'));
    lists[type].Add(p.Object, p.Attribute, p.Reason, p.Detail);
  }
  for (auto& [name, v] : versions_) lists[v.type->Ref].Take(std::move(v.type->problems));
  for (auto& [type, list] : lists) {
    if (list.LeftOut() > 0 || list.Items().size() > kProblemsPerList) return false;
    registry.Problems.Take(std::move(list));
  }
  registry.Problems.SortByObject();
  for (RegProblem& p : registry.Problems.Items()) p.Owner = registry.GetObject(p.Object);
  return true;
}

std::shared_ptr<Registry> Sharing::Run(std::string& reason) {
  if (!takeReadObjects(reason)) return nullptr;
  findCandidates(candidates_);
  relinkAll();
  changeBacklinks();
  for (auto& [ref, r] : replaced_)
    versionOf((r.old != nullptr ? r.old : r.now)->Type()).objects.push_back(&r);
  std::vector<TypeVersion*> touched;
  for (auto& [name, v] : versions_)
    if (!v.objects.empty()) touched.push_back(&v);
  RunSideBySide(touched.size(), [&](size_t i) { finishType(*touched[i]); });
  return assemble(reason);
}

}  // namespace

std::shared_ptr<Registry> ShareRegistry(const Registry& previous,
                                        std::unordered_map<std::string_view, ReadType>& read,
                                        std::string& reason) {
  return Sharing(previous, read).Run(reason);
}

}  // namespace morvane
