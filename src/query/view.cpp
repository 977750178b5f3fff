/*
 * Builds the sorted object lists, pattern indexes and rendered answers that requests read from a
 * registry, and holds the current set for them. A view starts with its sorted types, then gets its
 * flat object list, the indexes over that list, and last the rendered answers. The list is either
 * sorted afresh or merged from the view before with a delta; if the merge cannot account for the
 * objects, no view results and the caller has to build a whole one. Lists hold plain pointers into
 * the registries' objects, which the view keeps alive through its shared registry. A finished view
 * is handed out as const, so requests share it without locks.
 */
#include "query/view.hpp"

#include <algorithm>
#include <atomic>

#include "platform/json.hpp"
#include "platform/parallel.hpp"
#include "platform/published.hpp"
#include "query/problems.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

// Starts at 1 because the per-thread answer cache in regapi.cpp marks an unused slot with serial
// 0.
std::atomic<uint64_t> nextSerial{1};

Published<RegistryView>& views() {
  static Published<RegistryView> published;
  return published;
}

// Lets a view made from a null registry dereference reg_ like every other view.
const std::shared_ptr<const Registry>& emptyRegistry() {
  static const auto empty = std::make_shared<const Registry>();
  return empty;
}

std::shared_ptr<const std::string> renderTypeCounts(const std::vector<const RegType*>& types) {
  auto out = std::make_shared<std::string>();
  json::Writer w(*out);
  w.BeginObject();
  for (const RegType* t : types) {
    w.Key(t->Ref);
    w.Uint(t->Objects.size());
  }
  w.EndObject();
  return out;
}

std::shared_ptr<const std::string> renderMeta(const Registry& reg) {
  auto out = std::make_shared<std::string>();
  json::Writer w(*out);
  w.BeginObject();
  w.Key("Commit");
  w.String(reg.Commit);
  w.EndObject();
  return out;
}

// The one order of objects within a type: the merge's binary searches hold only while the lists
// were sorted by this same comparison.
bool byPath(const RegObject* a, const RegObject* b) {
  return a->Ref < b->Ref;
}

}  // namespace

// The types are sorted by Ref because typeNamed() and typesFrom() search them by halves and the
// merge walks them in that order.
RegistryView::RegistryView(std::shared_ptr<const Registry> reg, bool indexed, Unfilled)
    : serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)),
      reg_(reg ? std::move(reg) : emptyRegistry()),
      indexed_(indexed) {
  types_.reserve(reg_->Types.size());
  for (const auto& [name, t] : reg_->Types) types_.push_back(t.get());
  std::sort(types_.begin(), types_.end(),
            [](const RegType* a, const RegType* b) { return a->Ref < b->Ref; });
}

// Each type's objects are appended and only that tail is sorted, so types stay contiguous: with 3
// and 2 objects, parts_ holds {0, 3} and {3, 2}.
RegistryView::RegistryView(std::shared_ptr<const Registry> reg, bool indexed, size_t shardObjects)
    : RegistryView(std::move(reg), indexed, Unfilled{}) {
  size_t total = 0;
  for (const RegType* t : types_) total += t->Objects.size();
  all_.reserve(total);
  for (const RegType* t : types_) {
    const size_t first = all_.size();
    for (const auto& [name, o] : t->Objects) all_.push_back(o);
    std::sort(all_.begin() + first, all_.end(), byPath);
    parts_[t] = {static_cast<uint32_t>(first), static_cast<uint32_t>(all_.size() - first)};
  }
  if (indexed_) {
    // The two side by side, each in shards side by side: a registry of fewer objects than
    // threads times a shard's still spreads over two threads at least.
    RunSideBySide(2, [&](size_t i) {
      // Each task assigns its own index and only reads all_, which must therefore be complete
      // before they start.
      if (i == 0)
        pathIndex_ = PatternIndex(all_, PatternIndex::Field::Path, shardObjects);
      else
        valueIndex_ = PatternIndex(all_, PatternIndex::Field::Values, shardObjects);
    });
  }
  render();
}

std::shared_ptr<const RegistryView> RegistryView::Patched(const RegistryView& base,
                                                          std::shared_ptr<const Registry> reg,
                                                          const RegistryDelta& delta) {
  // Plain new, since make_shared cannot reach the private constructor.
  std::shared_ptr<RegistryView> view(new RegistryView(std::move(reg), base.indexed_, Unfilled{}));
  std::vector<uint32_t> removed, addedAt;
  if (!view->mergeObjects(base, delta, removed, addedAt)) return nullptr;
  if (view->indexed_) {
    const std::vector<const RegObject*>& before = base.all_;
    RunSideBySide(2, [&](size_t i) {
      if (i == 0)
        view->pathIndex_ = PatternIndex(base.pathIndex_, before, view->all_, removed, addedAt);
      else
        view->valueIndex_ = PatternIndex(base.valueIndex_, before, view->all_, removed, addedAt);
    });
  }
  view->render();
  return view;
}

// Walks the old list once, type by type, copying the runs between changes. With a, b, d at ids 0
// to 2, b removed and c added, removed becomes {1}, addedAt {2} and the list a, c, d. Ids count
// positions in the list of `base`, not in the new one.
bool RegistryView::mergeObjects(const RegistryView& base, const RegistryDelta& delta,
                                std::vector<uint32_t>& removed, std::vector<uint32_t>& addedAt) {
  removed.reserve(delta.removed.size());
  for (const RegObject* o : delta.removed) {
    const RegType* t = base.typeNamed(o->Type());
    if (t == nullptr) return false;
    std::span<const RegObject* const> part = base.Objects(t);
    auto it = std::lower_bound(part.begin(), part.end(), o, byPath);
    // Compares addresses, so a different object under the same path does not pass for the listed
    // one.
    if (it == part.end() || *it != o) return false;
    removed.push_back(base.FirstId(t) + (it - part.begin()));
  }
  std::sort(removed.begin(), removed.end());
  // An object listed twice would be subtracted twice from the counts below.
  if (std::adjacent_find(removed.begin(), removed.end()) != removed.end()) return false;
  // The added objects in the order of the list: type by type, each type's in path order.
  std::vector<std::pair<const RegType*, const RegObject*>> adds;
  adds.reserve(delta.added.size());
  for (const RegObject* o : delta.added) {
    const RegType* t = typeNamed(o->Type());
    if (t == nullptr) return false;
    adds.emplace_back(t, o);
  }
  std::sort(adds.begin(), adds.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first->Ref < b.first->Ref : a.second->Ref < b.second->Ref;
  });
  all_.reserve(base.all_.size() - removed.size() + adds.size());
  auto rem = removed.begin();
  auto add = adds.begin();
  for (const RegType* t : types_) {
    const size_t first = all_.size();
    // Looked up by name, as the two registries may hold different type objects under one name.
    const RegType* was = base.typeNamed(t->Ref);
    std::span<const RegObject* const> part;
    if (was) part = base.Objects(was);
    // A new type's objects come before those of the types of `base` after it.
    const uint32_t from = was ? base.FirstId(was) : base.typesFrom(t->Ref);
    size_t kept = 0;  // the objects of `part` before it are in all_ or removed
    auto keepTo = [&](size_t end) {
      all_.insert(all_.end(), part.begin() + kept, part.begin() + end);
      kept = end;
    };
    // Those removed before `end`, and the ones before them kept.
    auto removeTo = [&](size_t end) {
      for (; rem != removed.end() && *rem < from + end; ++rem) {
        keepTo(*rem - from);
        ++kept;
      }
    };
    while (rem != removed.end() && *rem < from) ++rem;  // objects of types that are gone
    for (; add != adds.end() && add->first == t; ++add) {
      size_t at =
          std::lower_bound(part.begin() + kept, part.end(), add->second, byPath) - part.begin();
      // Removals go first, or keepTo() would copy the removed objects too. An object replaced
      // under its own path has `at` equal to its old id, so the new one goes in here and the old
      // one is dropped by a later removeTo().
      removeTo(at);
      keepTo(at);
      addedAt.push_back(from + at);
      all_.push_back(add->second);
    }
    removeTo(part.size());
    keepTo(part.size());
    // Catches a change within this type that the delta left out.
    if (all_.size() - first != t->Objects.size()) return false;
    parts_[t] = {static_cast<uint32_t>(first), static_cast<uint32_t>(all_.size() - first)};
  }
  // The total also covers types that are gone: if one had 2 of 5 objects and only one is listed as
  // removed, 5 - 1 gives 4 while all_ holds 3.
  return add == adds.end() && base.all_.size() - removed.size() + adds.size() == all_.size();
}

const RegType* RegistryView::typeNamed(std::string_view name) const {
  auto it = std::lower_bound(types_.begin(), types_.end(), name,
                             [](const RegType* t, std::string_view n) { return t->Ref < n; });
  return it == types_.end() || (*it)->Ref != name ? nullptr : *it;
}

// For types a and c, the name b gives the first id of c; past the last type it gives the list's
// length, so a new last type's objects are added at the end.
uint32_t RegistryView::typesFrom(std::string_view name) const {
  auto it = std::upper_bound(types_.begin(), types_.end(), name,
                             [](std::string_view n, const RegType* t) { return n < t->Ref; });
  return it == types_.end() ? all_.size() : FirstId(*it);
}

void RegistryView::render() {
  typeCounts_ = renderTypeCounts(types_);
  typeCountsGz_ = gzip::Deflate(*typeCounts_);
  meta_ = renderMeta(*reg_);
  problems_ = RenderProblems(*reg_);
  problemsGz_ = gzip::Deflate(*problems_);
  // Where the /registry routes lie below the API's /api; the whole problems list is the one
  // asked without mnt-by, whose selectors are empty.
  typeCountsHeads_ = PreparedHeads(Tag(), "/api/registry/", {}, kJSONFields);
  metaHeads_ = PreparedHeads(Tag(), "/api/registry/.meta", {}, kJSONFields);
  problemsHeads_ = PreparedHeads(Tag(), "/api/registry/problems", {"", ""}, kJSONFields);
}

// Types are found by address, so a type of another registry gives an empty span. The span points
// into all_ and lasts only as long as the view.
std::span<const RegObject* const> RegistryView::Objects(const RegType* type) const {
  auto it = parts_.find(type);
  if (it == parts_.end()) return {};
  return std::span(all_).subspan(it->second.first, it->second.second);
}

// An unknown type gives 0, the same as the first type, so callers make sure of the type
// beforehand.
uint32_t RegistryView::FirstId(const RegType* type) const {
  auto it = parts_.find(type);
  return it == parts_.end() ? 0 : it->second.first;
}

// The view without types is made once, so its serial stays the same from call to call.
std::shared_ptr<const RegistryView> CurrentRegistryView() {
  if (auto view = views().load()) return view;
  static const auto empty = std::make_shared<const RegistryView>(nullptr);
  return empty;
}

void PublishRegistryView(std::shared_ptr<const RegistryView> view) {
  views().publish(std::move(view));
}

}  // namespace morvane
