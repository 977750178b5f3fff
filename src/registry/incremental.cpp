#include "registry/incremental.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "registry/decorate.hpp"
#include "registry/dir_stamp.hpp"
#include "registry/loader.hpp"
#include "registry/object_file.hpp"
#include "registry/share.hpp"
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
// `names`.
struct TypePlan {
  const RegType* old = nullptr;
  const RegTypeSchema* schema = nullptr;
  std::string dir;
  std::vector<std::string> names;  // changed, sorted, each once
  std::vector<ChangedName> changed;
  // Whether the directory was listed, and how it was seen for the next load.
  bool listed = false;
  DirStamp stamp;
};

// Whether each changed name is an object file now, as the loader's listing would take it (a
// directory is no object, a name that is gone neither); a link, which the loader would follow,
// or an entry that cannot be examined makes the plan fail.
bool examine(TypePlan& plan, const std::vector<std::string>& names, const std::string& root,
             std::string& reason) {
  std::string resolved;
  struct stat st;
  if (names.empty()) return true;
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

// The names of the type's objects after the commit, in order: the previous ones the commit
// left alone, and the changed files that are there now.
std::vector<std::string_view> plannedNames(const TypePlan& plan) {
  const std::vector<RegType::File>& old = plan.old->files;
  const std::vector<ChangedName>& changed = plan.changed;
  std::vector<std::string_view> names;
  names.reserve(old.size() + changed.size());
  size_t j = 0;
  for (const RegType::File& f : old) {
    const std::string_view name = f.object->Name;
    for (; j < changed.size() && changed[j].name < name; ++j)
      if (changed[j].present) names.push_back(changed[j].name);
    if (j < changed.size() && changed[j].name == name) {
      if (changed[j].present) names.push_back(name);
      ++j;
      continue;
    }
    names.push_back(name);
  }
  for (; j < changed.size(); ++j)
    if (changed[j].present) names.push_back(changed[j].name);
  return names;
}

// Whether the commit leaves the type with the names it had: no changed file came or went.
bool keepsNames(const TypePlan& plan) {
  const std::vector<RegType::File>& old = plan.old->files;
  for (const ChangedName& c : plan.changed) {
    auto at = std::lower_bound(
        old.begin(), old.end(), c.name,
        [](const RegType::File& f, std::string_view n) { return f.object->Name < n; });
    if (c.present != (at != old.end() && at->object->Name == c.name)) return false;
  }
  return true;
}

// Whether the directory holds exactly the planned objects, as the loader's listing takes them:
// a file git does not know of (new, or ignored) would be read by a full load. A listing costs
// far less than git's search for such files, and is made side by side per type. It is left out
// when the directory is as `before`, seen before the previous load's listing, and the commit
// kept the type's names: no entry has come or gone since (registry/dir_stamp.hpp). `plan.stamp`
// receives what the next load may compare with.
bool listedAsPlanned(TypePlan& plan, const std::vector<std::string_view>& entries,
                     const DirStamp& before) {
  timespec seen{};
  clock_gettime(CLOCK_REALTIME, &seen);
  // Seen before the listing: an entry that comes while it runs changes what the next load sees.
  const DirStamp now = StampDirectory(plan.dir);
  plan.listed = !SameStamp(now, before) || !keepsNames(plan);
  if (!plan.listed) {
    plan.stamp = before;
    return true;
  }
  std::string blob;
  std::vector<DirEntry> found;
  int err = 0;
  if (!ListDirectory(plan.dir, blob, found, err)) return false;
  size_t k = 0;
  for (const DirEntry& e : found) {
    if (e.kind == DirEntry::Kind::Directory || e.name.starts_with('.')) continue;
    if (k == entries.size() || entries[k] != e.name) return false;
    ++k;
  }
  if (k != entries.size()) return false;
  plan.stamp = SettledStamp(now, seen);
  return true;
}

// The changed files of one type read as loadObjects reads them, into a new version of the
// type. False, having read nothing, when the directory does not hold what the change list says.
bool readType(TypePlan& plan, const DirStamp& before, ReadType& read, const std::string& root) {
  const std::vector<std::string_view> names = plannedNames(plan);
  if (!listedAsPlanned(plan, names, before)) return false;
  NoteFilesListed(names.size());
  NoteFilesRead(names.size());
  if (plan.changed.empty()) return true;
  read.old = plan.old;
  read.type = std::make_shared<RegType>();
  RegType& type = *read.type;
  type.Ref = plan.old->Ref;
  ProblemScope findings(type.problems, type.Ref);
  std::string file = plan.dir + "/";
  const size_t dirLen = file.size();
  std::string ref = std::string(type.Ref) + "/";
  const size_t typeLen = ref.size();
  for (const ChangedName& c : plan.changed) {
    ChangedObject& out = read.changed.emplace_back();
    out.name = c.name;
    if (!c.present) continue;
    file.resize(dirLen);
    file.append(c.name);
    ref.resize(typeLen);
    ref.append(c.name);
    findings.SetObject(ref);
    std::vector<RegAttribute> data =
        readObjectData(type, plan.schema, file, false, root, out.digest);
    out.object = &storeObject(type, c.name, data);
  }
  return true;
}

// The files to read again beside those the commit changed: those that could not be read, by
// type, which a full load would try again.
std::unordered_map<std::string_view, std::vector<std::string>> unreadFiles(
    const Registry& previous) {
  std::unordered_map<std::string_view, std::vector<std::string>> out;
  for (const RegProblem& p : previous.Problems.Items()) {
    if (p.Reason != kUnreadableFileReason) continue;
    auto [type, name] = RegistrySplitPath(p.Object);
    if (!name.empty()) out[type].emplace_back(name);
  }
  return out;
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
  if (previous.addedBytes > kMinAddedBytes &&
      static_cast<double>(previous.addedBytes) >
          kMaxAddedShare * static_cast<double>(previous.loadedBytes)) {
    reason = "the replaced objects kept alive have grown too large";
    return nullptr;
  }
  for (const auto& [name, names] : changes.byType)
    if (previous.FindType(name) == nullptr) {
      reason = kTypeDirChanged;
      return nullptr;
    }
  auto unread = unreadFiles(previous);
  // The schema is the previous one: a schema file read now would change it.
  if (unread.contains("schema")) {
    reason = "a schema file could not be read";
    return nullptr;
  }
  std::vector<TypePlan> plans;
  plans.reserve(previous.Types.size());
  std::vector<std::string> names;
  for (const auto& [name, old] : previous.Types) {
    if (old->digest == 0) {
      reason = kTypeDirChanged;
      return nullptr;
    }
    if (old->files.size() != old->Objects.size()) {
      reason = "the previous load kept no file digests";
      return nullptr;
    }
    TypePlan& plan = plans.emplace_back();
    plan.old = old.get();
    plan.schema = previous.FindSchema(name);
    plan.dir = path + "/" + std::string(typeDirectory(name));
    names.clear();
    if (auto found = changes.byType.find(std::string(name)); found != changes.byType.end())
      names = found->second;
    if (auto found = unread.find(name); found != unread.end())
      names.insert(names.end(), found->second.begin(), found->second.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    plan.names = std::move(names);
    names = {};
    if (!examine(plan, plan.names, root, reason)) return nullptr;
  }
  std::vector<ReadType> read(plans.size());
  std::vector<char> asPlanned(plans.size(), 1);
  RunSideBySide(plans.size(), [&](size_t i) {
    auto before = previous.listedDirs.find(std::string(plans[i].old->Ref));
    asPlanned[i] = readType(
        plans[i], before == previous.listedDirs.end() ? DirStamp{} : before->second, read[i], root);
  });
  if (std::find(asPlanned.begin(), asPlanned.end(), 0) != asPlanned.end()) {
    reason = kUncommittedChanges;
    return nullptr;
  }
  const auto dirsListed =
      std::count_if(plans.begin(), plans.end(), [](const TypePlan& p) { return p.listed; });
  log::Debug("Type directories listed",
             {{"listed", dirsListed}, {"unchanged", plans.size() - dirsListed}});
  std::unordered_map<std::string_view, ReadType> byType;
  for (ReadType& r : read)
    if (r.type) byType.emplace(r.type->Ref, std::move(r));
  std::shared_ptr<Registry> registry = ShareRegistry(previous, byType, reason);
  if (!registry) return nullptr;
  registry->Commit = commit;
  registry->DataRoot = RealPath(root.empty() ? path : root);
  for (const TypePlan& plan : plans)
    if (plan.stamp.known) registry->listedDirs.emplace(plan.old->Ref, plan.stamp);
  return registry;
}

}  // namespace morvane
