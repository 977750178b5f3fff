#include "registry/loader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "platform/memory.hpp"
#include "registry/decorate.hpp"
#include "registry/object_file.hpp"
#include "registry/schema.hpp"

namespace morvane {

namespace {

// The names of one directory's entries that are objects: not directories (a link counts as a
// file) and not beginning with ".". Sorted by bytes, so loads are repeatable.
struct Entry {
  std::string_view name;
  bool link;
  bool operator<(const Entry& o) const { return name < o.name; }
};

bool listObjectNames(const std::string& dir, std::string& blob, std::vector<Entry>& names,
                     int& err) {
  blob.clear();
  names.clear();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    err = errno;
    return false;
  }
  struct Span {
    size_t off, len;
    bool link;
  };
  std::vector<Span> spans;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    bool isDir = e->d_type == DT_DIR;
    bool isLink = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        isDir = S_ISDIR(st.st_mode);
        isLink = S_ISLNK(st.st_mode);
      }
    }
    if (isDir) continue;
    size_t len = std::strlen(e->d_name);
    spans.push_back({blob.size(), len, isLink});
    blob.append(e->d_name, len);
  }
  err = errno;
  closedir(d);
  if (err != 0) return false;
  names.reserve(spans.size());
  for (const Span& sp : spans) names.push_back({{blob.data() + sp.off, sp.len}, sp.link});
  std::sort(names.begin(), names.end());
  return true;
}

constexpr const char* kOutside = "link leads outside the registry data directory";

}  // namespace

void loadObjects(RegType& type, const RegTypeSchema* schema, const std::string& path,
                 const std::string& root) {
  const std::string_view typeRef = type.Ref;
  Arena& arena = type.arena;
  std::string blob;
  std::vector<Entry> names;
  int err = 0;
  if (!listObjectNames(path, blob, names, err)) {
    log::Error("Failed to read registry type directory",
               {{"error", std::strerror(err)}, {"path", path}, {"type", typeRef}});
    return;
  }
  type.Objects.reserve(type.Objects.size() + names.size());
  std::string file = path + "/";
  const size_t dirLen = file.size();
  std::string resolved;
  for (const auto& [name, link] : names) {
    file.resize(dirLen);
    file.append(name);
    std::vector<RegAttribute> data;
    // A link that leads out of the working copy would publish a file of the host: the object
    // stays, like one whose file cannot be opened, and holds nothing.
    if (link && !root.empty() && !InsideRoot(file, root, resolved)) {
      log::Error("Failed to read attributes from file", {{"error", kOutside}, {"path", file}});
    } else {
      data = loadAttributes(file, arena);
    }
    if (schema != nullptr) data = validate(*schema, std::move(data));

    // The registry path and the name share one text: the name is the path's tail.
    char* ref = arena.Allocate(typeRef.size() + 1 + name.size());
    std::memcpy(ref, typeRef.data(), typeRef.size());
    ref[typeRef.size()] = '/';
    std::memcpy(ref + typeRef.size() + 1, name.data(), name.size());
    RegObject& object = type.objectStore.emplace_back();
    object.Ref = {ref, typeRef.size() + 1 + name.size()};
    object.Name = object.Ref.substr(typeRef.size() + 1);
    object.Data = std::move(data);
    type.Objects.insert_or_assign(object.Name, &object);
  }
  log::Debug("Loaded registry type",
             {{"ref", typeRef}, {"path", path}, {"count", type.Objects.size()}});
}

void loadType(Registry& registry, std::string_view typeName, const std::string& path) {
  auto it = registry.Types.find(typeName);
  if (it == registry.Types.end()) return;
  const RegTypeSchema* schema = registry.FindSchema(typeName);
  const std::string& root = registry.DataRoot;
  // Objects of the type domain live in the directory dns.
  std::string dir = typeName == "domain" ? path + "/dns" : path + "/" + std::string(typeName);
  std::string resolved;
  if (!root.empty() && !InsideRoot(dir, root, resolved)) {
    log::Error("Failed to read registry type directory",
               {{"error", kOutside}, {"path", dir}, {"type", typeName}});
    return;
  }
  loadObjects(*it->second, schema, dir, root);
}

std::shared_ptr<Registry> LoadRegistry(const std::string& path, const std::string& commit) {
  log::Debug("Reloading registry");
  auto registry = std::make_shared<Registry>();
  registry->Commit = commit;
  registry->DataRoot = RealPath(path);
  auto schemaType = std::make_unique<RegType>();
  schemaType->Ref = "schema";
  registry->Types.emplace(schemaType->Ref, std::move(schemaType));

  loadType(*registry, "schema", path);
  parseSchema(*registry);
  // The schema directory is read a second time here, now validated when the schema type
  // describes itself; Schema stays as the first reading made it.
  // Reading files is mostly waiting for the kernel, and each type has its own storage, so
  // the types' directories are read side by side; Types and Schema are only read meanwhile.
  std::vector<std::string_view> names;
  for (const auto& [name, type] : registry->Types) names.push_back(name);
  RunSideBySide(names.size(), [&](size_t i) { loadType(*registry, names[i], path); });
  decorate(*registry);
  ReleaseFreedMemory();
  return registry;
}

}  // namespace morvane
