#include "registry/loader.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/parallel.hpp"
#include "registry/decorate.hpp"
#include "registry/object_file.hpp"
#include "registry/schema.hpp"
#include "server/load_status.hpp"

namespace morvane {

namespace {

constexpr const char* kOutside = "link leads outside the registry directory";

// One entry per type a schema object names: capped per load, like the entries per object.
constinit log::CappedMessage unreadableDirectory{log::Level::Error,
                                                 "Failed to read registry type directory"};
constinit log::CappedMessage loadedType{log::Level::Debug, "Loaded registry type"};

// Set once at start-up, before the first load.
std::atomic<bool> keepFileDigests{false};

// Decoration leaves the copy of a link's raw value read from the file unused (the value is read
// from the link markup), about a third of the texts of a large registry: the values still
// read move into an arena of their own, and the old one goes. The schema type keeps its
// arena, which the schema and the type names refer to.
void compactValues(RegType& type) {
  Arena kept;
  // The attributes are the type's own (attributeStore), so they may be changed here.
  for (RegObject& object : type.storage->objectStore)
    for (const RegAttribute& a : object.Data)
      if (!a.IsLink()) const_cast<RegAttribute&>(a).MoveRawValue(kept.Copy(a.RawValue()));
  type.storage->values = std::move(kept);
}

// The digests of the types in name order: the same files give the same digest whichever
// thread read which type.
}  // namespace

uint64_t DataDigestOf(const Registry& registry) {
  std::vector<const RegType*> types;
  for (const auto& [name, type] : registry.Types) types.push_back(type.get());
  std::sort(types.begin(), types.end(),
            [](const RegType* a, const RegType* b) { return a->Ref < b->Ref; });
  uint64_t h = 0;
  for (const RegType* t : types) h = HashCombine(h, t->digest);
  return h;
}

namespace {

// Adds the object `name` of `type` with `data`, replacing one of the same name.
void addObject(RegType& type, std::string_view name, std::span<const RegAttribute> data) {
  RegObject& object = storeObject(type, name, data);
  type.Objects.insert_or_assign(object.Name, &object);
}

// Adds to `type` the object `name` read from `file` (a link when `link`) as loadObjects reads
// each file, findings to this thread's open scope; returns the digest of the file's bytes
// (0 when it could not be read).
uint64_t readObjectFile(RegType& type, const RegTypeSchema* schema, const std::string& file,
                        std::string_view name, bool link, const std::string& root) {
  uint64_t content = 0;
  std::vector<RegAttribute> data = readObjectData(type, schema, file, link, root, content);
  addObject(type, name, data);
  if (keepFileDigests.load(std::memory_order_relaxed))
    type.files.push_back({&type.storage->objectStore.back(), content});
  return content;
}

// A type's directory that is not read: the findings of a type are those of its last reading
// (the schema directory is read twice).
void unreadableType(RegType& type, std::string_view dir, std::string_view error) {
  type.problems.Clear();
  ProblemScope findings(type.problems, type.Ref);
  ReportProblem(unreadableDirectory, {{"error", error}, {"path", dir}, {"type", type.Ref}}, {},
                error);
}

// The findings of every type join those of the schema, by object path, each with its object.
void mergeProblems(Registry& registry) {
  ProblemList& all = registry.Problems;
  for (auto& [name, type] : registry.Types) all.Take(std::move(type->problems));
  all.SortByObject();
  for (RegProblem& p : all.Items()) p.Owner = registry.GetObject(p.Object);
}

}  // namespace

void addObjectBytes(RegType& type, const RegTypeSchema* schema, std::string_view name,
                    std::string_view bytes) {
  std::string path = RegistryMakePath(type.Ref, name);
  std::vector<RegAttribute> data = parseAttributes(bytes, path, type.storage->values, false);
  if (schema != nullptr) data = validate(*schema, std::move(data));
  addObject(type, name, data);
}

std::vector<RegAttribute> readObjectData(RegType& type, const RegTypeSchema* schema,
                                         const std::string& file, bool link,
                                         const std::string& root, uint64_t& content) {
  std::vector<RegAttribute> data;
  // A file that cannot be read counts by its name alone.
  content = 0;
  // A link that leads out of the working copy would publish a file of the host: the object
  // stays, like one whose file cannot be opened, and holds nothing.
  thread_local std::string resolved;
  if (link && !root.empty() && !InsideRoot(file, root, resolved)) {
    LogUnreadableFile(file, kOutside);
  } else {
    data = loadAttributes(file, type.storage->values, &content);
  }
  if (schema != nullptr) data = validate(*schema, std::move(data));
  return data;
}

RegObject& storeObject(RegType& type, std::string_view name, std::span<const RegAttribute> data) {
  const std::string_view typeRef = type.Ref;
  // The registry path and the name share one text: the name is the path's tail.
  char* ref = type.storage->arena.Allocate(typeRef.size() + 1 + name.size());
  std::memcpy(ref, typeRef.data(), typeRef.size());
  ref[typeRef.size()] = '/';
  std::memcpy(ref + typeRef.size() + 1, name.data(), name.size());
  RegObject& object = type.storage->objectStore.emplace_back();
  object.Ref = {ref, typeRef.size() + 1 + name.size()};
  object.Name = object.Ref.substr(typeRef.size() + 1);
  object.Data = type.storage->attributeStore.Copy(data);
  return object;
}

void KeepFileDigests(bool keep) {
  keepFileDigests.store(keep, std::memory_order_relaxed);
}

void loadObjects(RegType& type, const RegTypeSchema* schema, const std::string& path,
                 const std::string& root) {
  const std::string_view typeRef = type.Ref;
  std::string blob;
  std::vector<DirEntry> entries;
  int err = 0;
  if (!ListDirectory(path, blob, entries, err))
    return unreadableType(type, path, std::strerror(err));
  type.problems.Clear();
  type.files.clear();
  type.hasLinks = false;
  ProblemScope findings(type.problems, typeRef);
  // The objects are the entries that are not directories (a link counts as a file) and do not
  // begin with "."; in name order, so loads are repeatable.
  std::erase_if(entries, [](const DirEntry& e) {
    return e.kind == DirEntry::Kind::Directory || e.name.starts_with('.');
  });
  NoteFilesListed(entries.size());
  type.Objects.reserve(type.Objects.size() + entries.size());
  // Counted in batches: the directories are read side by side, and one shared counter per
  // file would be contended.
  constexpr uint64_t kCountEvery = 256;
  uint64_t uncounted = 0;
  std::string file = path + "/";
  const size_t dirLen = file.size();
  std::string ref = std::string(typeRef) + "/";
  const size_t typeLen = ref.size();
  uint64_t digest = HashBytes(typeRef);
  for (const auto& [name, kind] : entries) {
    const bool link = kind == DirEntry::Kind::Link;
    type.hasLinks |= link;
    file.resize(dirLen);
    file.append(name);
    // The findings of the file are about its object, by registry path.
    ref.resize(typeLen);
    ref.append(name);
    findings.SetObject(ref);
    const uint64_t content = readObjectFile(type, schema, file, name, link, root);
    digest = HashCombine(HashCombine(digest, HashBytes(name)), content);
    if (++uncounted == kCountEvery) {
      NoteFilesRead(uncounted);
      uncounted = 0;
    }
  }
  NoteFilesRead(uncounted);
  type.digest = digest;
  loadedType.Write({{"ref", typeRef}, {"path", path}, {"count", type.Objects.size()}});
}

void loadType(Registry& registry, std::string_view typeName, const std::string& path) {
  auto it = registry.Types.find(typeName);
  if (it == registry.Types.end()) return;
  const RegTypeSchema* schema = registry.FindSchema(typeName);
  const std::string& root = registry.DataRoot;
  // Objects of the type domain live in the directory dns.
  std::string dir = typeName == "domain" ? path + "/dns" : path + "/" + std::string(typeName);
  std::string resolved;
  // The data directory is checked as well as the type's: a data directory that leads out of
  // the working copy is not read at all, as though it were missing.
  if (!root.empty() && (!InsideRoot(path, root, resolved) || !InsideRoot(dir, root, resolved)))
    return unreadableType(*it->second, dir, kOutside);
  loadObjects(*it->second, schema, dir, root);
}

namespace {

// The registry with its schema type read and the schema parsed (every type it names made,
// empty).
std::shared_ptr<Registry> startRegistry(const std::string& path, const std::string& commit,
                                        const std::string& root) {
  log::Debug("Reloading registry");
  auto registry = std::make_shared<Registry>();
  registry->Commit = commit;
  registry->DataRoot = RealPath(root.empty() ? path : root);
  auto schemaType = std::make_unique<RegType>();
  schemaType->Ref = "schema";
  registry->Types.emplace(schemaType->Ref, std::move(schemaType));

  loadType(*registry, "schema", path);
  parseSchema(*registry);
  return registry;
}

// Decorates, sums up the digests and findings, and compacts the values, once every type is read.
void finishRegistry(Registry& registry) {
  NoteLoadStage("links");
  decorate(registry);
  registry.DataDigest = DataDigestOf(registry);
  mergeProblems(registry);
  std::vector<RegType*> compacted;
  for (const auto& [name, type] : registry.Types)
    if (name != "schema") compacted.push_back(type.get());
  RunSideBySide(compacted.size(), [&](size_t i) { compactValues(*compacted[i]); });
  for (const auto& [name, type] : registry.Types)
    registry.loadedBytes += StorageBytes(*type->storage);
  ReleaseFreedMemory();
}

}  // namespace

std::shared_ptr<Registry> LoadRegistry(const std::string& path, const std::string& commit,
                                       const std::string& root) {
  std::shared_ptr<Registry> registry = startRegistry(path, commit, root);
  // The schema directory is read a second time here, now validated when the schema type
  // describes itself; Schema stays as the first reading made it.
  // Reading files is mostly waiting for the kernel, and each type has its own storage, so
  // the types' directories are read side by side; Types and Schema are only read meanwhile.
  std::vector<std::string_view> names;
  for (const auto& [name, type] : registry->Types) names.push_back(name);
  RunSideBySide(names.size(), [&](size_t i) { loadType(*registry, names[i], path); });
  finishRegistry(*registry);
  return registry;
}

}  // namespace morvane
