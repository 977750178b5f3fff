// One load: the schema directory, the schema, every type's directory, decoration.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "registry/sync.hpp"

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

void RegType::loadObjects(const RegTypeSchema* schema, const std::string& path,
                          const std::string& root) {
  std::string blob;
  std::vector<Entry> names;
  int err = 0;
  if (!listObjectNames(path, blob, names, err)) {
    log::Error("Failed to read registry type directory",
               {{"error", std::strerror(err)}, {"path", path}, {"type", Ref}});
    return;
  }
  Objects.reserve(Objects.size() + names.size());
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
    if (schema != nullptr) data = schema->validate(std::move(data));

    // The registry path and the name share one text: the name is the path's tail.
    char* ref = arena.Allocate(Ref.size() + 1 + name.size());
    std::memcpy(ref, Ref.data(), Ref.size());
    ref[Ref.size()] = '/';
    std::memcpy(ref + Ref.size() + 1, name.data(), name.size());
    RegObject& object = objectStore.emplace_back();
    object.Ref = {ref, Ref.size() + 1 + name.size()};
    object.Name = object.Ref.substr(Ref.size() + 1);
    object.Data = std::move(data);
    Objects.insert_or_assign(object.Name, &object);
  }
  log::Debug("Loaded registry type", {{"ref", Ref}, {"path", path}, {"count", Objects.size()}});
}

void Registry::loadType(std::string_view typeName, const std::string& path) {
  auto it = Types.find(typeName);
  if (it == Types.end()) return;
  const RegTypeSchema* schema = FindSchema(typeName);
  // Objects of the type domain live in the directory dns.
  std::string dir = typeName == "domain" ? path + "/dns" : path + "/" + std::string(typeName);
  std::string resolved;
  if (!DataRoot.empty() && !InsideRoot(dir, DataRoot, resolved)) {
    log::Error("Failed to read registry type directory",
               {{"error", kOutside}, {"path", dir}, {"type", typeName}});
    return;
  }
  it->second->loadObjects(schema, dir, DataRoot);
}

void RunSideBySide(size_t count, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) f(i);
  };
  // Past eight threads a load gets little faster, while each thread brings its own malloc
  // arena, whose slack stays resident beside the registry.
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t threads = std::min<size_t>({count, cores, 8});
  std::vector<std::thread> helpers;
  try {
    for (size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers, or none: the work is the same, only slower.
  }
  work();
  for (auto& t : helpers) t.join();
}

std::shared_ptr<Registry> LoadRegistry(const std::string& path, const std::string& commit) {
  log::Debug("Reloading registry");
  auto registry = std::make_shared<Registry>();
  registry->Commit = commit;
  registry->DataRoot = RealPath(path);
  auto schemaType = std::make_unique<RegType>();
  schemaType->Ref = "schema";
  registry->Types.emplace(schemaType->Ref, std::move(schemaType));

  registry->loadType("schema", path);
  registry->parseSchema();
  // The schema directory is read a second time here, now validated when the schema type
  // describes itself; Schema stays as the first reading made it.
  // Reading files is mostly waiting for the kernel, and each type has its own storage, so
  // the types' directories are read side by side; Types and Schema are only read meanwhile.
  std::vector<std::string_view> names;
  for (const auto& [name, type] : registry->Types) names.push_back(name);
  RunSideBySide(names.size(), [&](size_t i) { registry->loadType(names[i], path); });
  registry->decorate();
  ReleaseFreedMemory();
  return registry;
}

}  // namespace morvane
