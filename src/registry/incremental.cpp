#include "registry/incremental.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "registry/decorate.hpp"
#include "registry/loader.hpp"
#include "registry/object_file.hpp"
#include "server/load_status.hpp"

namespace morvane {

namespace {

constexpr std::string_view kDataDir = "data/";
constexpr std::string_view kTypeDirChanged = "a type directory was added or removed";

// The directory of a type below the data directory: objects of the type domain live in dns.
std::string_view typeDirectory(std::string_view type) {
  return type == "domain" ? "dns" : type;
}

ChangeReading notUsable(std::string reason) {
  ChangeReading r;
  r.reason = std::move(reason);
  return r;
}

// One entry of the raw list: ":mode mode hash hash status", then one path (two for a rename
// or copy, which --no-renames leaves out but which read as a deletion and an addition).
struct RawEntry {
  std::string_view srcMode, dstMode;
  std::vector<std::string_view> paths;
};

bool nextField(std::string_view& diff, std::string_view& field) {
  size_t end = diff.find('\0');
  if (end == std::string_view::npos) return false;
  field = diff.substr(0, end);
  diff.remove_prefix(end + 1);
  return true;
}

bool readEntry(std::string_view& diff, RawEntry& e) {
  std::string_view head, path;
  if (!nextField(diff, head) || head.size() < 2 || head[0] != ':') return false;
  // ":100644 100644 <hash> <hash> M": the modes, then the status as the last word.
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1), last = head.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || last == sp2) return false;
  e.srcMode = head.substr(1, sp1 - 1);
  e.dstMode = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view status = head.substr(last + 1);
  if (status.empty()) return false;
  e.paths.clear();
  const int paths = status[0] == 'R' || status[0] == 'C' ? 2 : 1;
  for (int i = 0; i < paths; ++i) {
    if (!nextField(diff, path)) return false;
    e.paths.push_back(path);
  }
  return true;
}

// Links and submodules: what they stand for can change while they stay as they are.
bool plainFileMode(std::string_view mode) {
  return mode != "120000" && mode != "160000";
}

// Why a changed `path` keeps the change list from being used; empty when it names an object
// file of a type of `previous`, which is then added to `out`.
std::string classify(std::string_view path,
                     const std::unordered_map<std::string_view, std::string_view>& typeOfDir,
                     const Registry& previous, ChangedFiles& out) {
  if (!path.starts_with(kDataDir)) return "a file outside the object directories changed";
  path.remove_prefix(kDataDir.size());
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    if (path == "filter.txt" || path == "filter6.txt") return "a filter list changed";
    return "a file outside the object directories changed";
  }
  std::string_view dir = path.substr(0, slash), name = path.substr(slash + 1);
  if (dir == "schema") return "the schema changed";
  if (name.find('/') != std::string_view::npos)
    return "a file outside the object directories changed";
  auto type = typeOfDir.find(dir);
  if (type == typeOfDir.end()) return "a file outside the object directories changed";
  if (type->second.empty()) return "two types share a directory";
  // The loader reads no entry whose name begins with ".".
  if (name.starts_with('.')) return {};
  const RegType* t = previous.FindType(type->second);
  // A directory that the previous load could not read: one that comes now, say.
  if (t == nullptr || t->digest == 0) return std::string(kTypeDirChanged);
  out.byType[std::string(type->second)].emplace_back(name);
  ++out.files;
  return {};
}

}  // namespace

ChangeReading ReadChangedFiles(std::string_view diff, const Registry& previous) {
  std::unordered_map<std::string_view, std::string_view> typeOfDir;
  size_t total = 0;
  for (const auto& [name, type] : previous.Types) {
    total += type->Objects.size();
    if (type->hasLinks) return notUsable("the registry holds links");
    if (name == "schema") continue;
    // Two types in one directory (domain and dns) are marked by an empty name.
    auto [it, fresh] = typeOfDir.emplace(typeDirectory(name), name);
    if (!fresh) it->second = {};
  }
  ChangeReading r;
  RawEntry e;
  while (!diff.empty()) {
    if (!readEntry(diff, e)) return notUsable("the list of changes cannot be read");
    if (!plainFileMode(e.srcMode) || !plainFileMode(e.dstMode))
      return notUsable("a link or submodule changed");
    for (std::string_view path : e.paths)
      if (std::string why = classify(path, typeOfDir, previous, r.changes); !why.empty())
        return notUsable(std::move(why));
  }
  const auto limit = std::max(kMinChangedLimit,
                              static_cast<size_t>(kMaxChangedShare * static_cast<double>(total)));
  if (r.changes.files > limit) return notUsable("too many files changed");
  for (auto& [type, names] : r.changes.byType) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  r.usable = true;
  return r;
}

void LogIncrementalFallback(std::string_view reason, std::string_view error) {
  if (error.empty())
    log::Info("Incremental reload not possible", {{"reason", reason}});
  else
    log::Info("Incremental reload not possible", {{"reason", reason}, {"error", error}});
}

namespace {

// A changed file's name, and whether the working copy holds it as an object file now.
struct ChangedName {
  std::string_view name;
  bool present = false;
};

// What the load does with one type: take `old` over, reading again the files named in
// `changed`.
struct TypePlan {
  RegType* type = nullptr;
  const RegType* old = nullptr;
  const RegTypeSchema* schema = nullptr;
  std::string dir;
  std::vector<ChangedName> changed;
};

// Whether each changed name is an object file now, as the loader's listing would take it (a
// directory is no object, a name that is gone neither); a link, which the loader would follow,
// or an entry that cannot be examined makes the plan fail.
bool examine(TypePlan& plan, const std::vector<std::string>& names, const std::string& root,
             std::string& reason) {
  std::string resolved;
  struct stat st;
  if (!root.empty() && !InsideRoot(plan.dir, root, resolved))
    return reason = kTypeDirChanged, false;
  if (stat(plan.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return reason = kTypeDirChanged, false;
  std::string file = plan.dir + "/";
  const size_t dirLen = file.size();
  for (const std::string& name : names) {
    file.resize(dirLen);
    file.append(name);
    ChangedName& c = plan.changed.emplace_back();
    c.name = name;
    if (lstat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) return reason = "a changed file cannot be examined", false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) return reason = "a link changed", false;
    c.present = !S_ISDIR(st.st_mode);
  }
  return true;
}

// The findings a load kept about the object `ref` of the previous registry (sorted by object).
std::span<const RegProblem> findingsOf(const ProblemList& problems, std::string_view ref) {
  auto items = problems.Items();
  auto lo = std::lower_bound(items.begin(), items.end(), ref,
                             [](const RegProblem& p, std::string_view r) { return p.Object < r; });
  auto hi = lo;
  while (hi != items.end() && hi->Object == ref) ++hi;
  return {lo, hi};
}

// Takes the object over with the findings its file gave when it was read (decoration's are
// made again); false for one whose file could not be read then, which is read again.
bool takeOver(RegType& type, const RegObject& object, uint64_t content,
              const ProblemList& problems) {
  std::span<const RegProblem> found = findingsOf(problems, object.Ref);
  for (const RegProblem& p : found)
    if (p.Reason == kUnreadableFileReason) return false;
  for (const RegProblem& p : found)
    if (p.Reason != kDanglingLinkReason)
      type.problems.Add(p.Object, p.Attribute, p.Reason, p.Detail);
  copyObject(type, object, content);
  return true;
}

// One object of a type's new directory, in name order: taken over from `old` (its digest
// `content`), or read (no `old`).
struct Entry {
  std::string_view name;
  const RegObject* old = nullptr;
  uint64_t content = 0;
};

// The objects of the type after the commit: the previous ones the commit left alone, and the
// changed files that are there now.
std::vector<Entry> plannedEntries(const TypePlan& plan) {
  const RegType& old = *plan.old;
  const std::vector<ChangedName>& changed = plan.changed;
  std::vector<Entry> entries;
  entries.reserve(old.objectStore.size() + changed.size());
  size_t j = 0;
  auto changedUpTo = [&](std::string_view name) {
    for (; j < changed.size() && changed[j].name < name; ++j)
      if (changed[j].present) entries.push_back({changed[j].name});
  };
  for (size_t i = 0; i < old.objectStore.size(); ++i) {
    const RegObject& object = old.objectStore[i];
    changedUpTo(object.Name);
    if (j < changed.size() && changed[j].name == object.Name) {
      if (changed[j].present) entries.push_back({changed[j].name});
      ++j;
      continue;
    }
    entries.push_back({object.Name, &object, old.fileDigests[i]});
  }
  changedUpTo({});
  for (; j < changed.size(); ++j)
    if (changed[j].present) entries.push_back({changed[j].name});
  return entries;
}

// Whether the directory holds exactly the planned objects, as the loader's listing takes them:
// a file git does not know of (new, or ignored) would be read by a full load. A listing costs
// far less than git's search for such files, and is made side by side per type.
bool listedAsPlanned(const std::string& dir, const std::vector<Entry>& entries) {
  std::string blob;
  std::vector<DirEntry> listed;
  int err = 0;
  if (!ListDirectory(dir, blob, listed, err)) return false;
  size_t k = 0;
  for (const DirEntry& e : listed) {
    if (e.kind == DirEntry::Kind::Directory || e.name.starts_with('.')) continue;
    if (k == entries.size() || entries[k].name != e.name) return false;
    ++k;
  }
  return k == entries.size();
}

// One type as loadObjects would read its directory, in name order: the changed files read,
// the others taken over. False, having built nothing, when the directory does not hold what
// the change list says.
bool rebuildType(const TypePlan& plan, const ProblemList& problems, const std::string& root) {
  RegType& type = *plan.type;
  const std::vector<Entry> entries = plannedEntries(plan);
  if (!listedAsPlanned(plan.dir, entries)) return false;
  type.problems.Clear();
  ProblemScope findings(type.problems, type.Ref);
  NoteFilesListed(entries.size());
  type.Objects.reserve(entries.size());
  type.fileDigests.reserve(entries.size());
  std::string file = plan.dir + "/";
  const size_t dirLen = file.size();
  std::string ref = std::string(type.Ref) + "/";
  const size_t typeLen = ref.size();
  uint64_t digest = HashBytes(type.Ref);
  for (const Entry& e : entries) {
    uint64_t content = e.content;
    if (e.old == nullptr || !takeOver(type, *e.old, e.content, problems)) {
      file.resize(dirLen);
      file.append(e.name);
      ref.resize(typeLen);
      ref.append(e.name);
      findings.SetObject(ref);
      content = readObjectFile(type, plan.schema, file, e.name, false, root);
    }
    digest = HashCombine(HashCombine(digest, HashBytes(e.name)), content);
  }
  NoteFilesRead(entries.size());
  type.digest = digest;
  return true;
}

}  // namespace

std::shared_ptr<Registry> LoadRegistryIncrementally(const Registry& previous,
                                                    const ChangedFiles& changes,
                                                    const std::string& path,
                                                    const std::string& commit,
                                                    const std::string& root, std::string& reason) {
  if (previous.Problems.LeftOut() > 0) {
    reason = "the previous load found more than it kept";
    return nullptr;
  }
  std::shared_ptr<Registry> registry = startRegistry(path, commit, root);
  static const std::vector<std::string> none;
  std::vector<TypePlan> plans;
  std::vector<std::string_view> names;
  for (const auto& [name, type] : registry->Types) {
    if (name == "schema") {
      names.push_back(name);
      continue;
    }
    const RegType* old = previous.FindType(name);
    // The same schema makes the same types: anything else is a change the list did not show.
    if (old == nullptr || old->digest == 0) {
      reason = kTypeDirChanged;
      return nullptr;
    }
    if (old->fileDigests.size() != old->objectStore.size()) {
      reason = "the previous load kept no file digests";
      return nullptr;
    }
    TypePlan& plan = plans.emplace_back();
    plan.type = type.get();
    plan.old = old;
    plan.schema = registry->FindSchema(name);
    plan.dir = path + "/" + std::string(typeDirectory(name));
    auto found = changes.byType.find(std::string(name));
    if (found != changes.byType.end() && !examine(plan, found->second, root, reason))
      return nullptr;
  }
  if (registry->Types.size() != previous.Types.size()) {
    reason = kTypeDirChanged;
    return nullptr;
  }
  // The schema directory is read a second time, as a full load reads it.
  std::vector<char> listed(plans.size(), 1);
  RunSideBySide(plans.size() + names.size(), [&](size_t i) {
    if (i < names.size())
      loadType(*registry, names[i], path);
    else
      listed[i - names.size()] = rebuildType(plans[i - names.size()], previous.Problems, root);
  });
  if (std::find(listed.begin(), listed.end(), 0) != listed.end()) {
    reason = kUncommittedChanges;
    return nullptr;
  }
  finishRegistry(*registry);
  return registry;
}

}  // namespace morvane
