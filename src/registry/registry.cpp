#include "registry/registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "registry/sync.hpp"

namespace morvane {

namespace {

// Large enough that a load of a million objects needs under a thousand chunks, small enough
// that the part-filled last chunk of each type's arena wastes little; texts longer than a
// quarter of it get a chunk of their own.
constexpr size_t kChunkSize = 256 << 10;

}  // namespace

char* Arena::Allocate(size_t n) {
  if (n == 0) return cur_;
  used_ += n;
  if (n > kChunkSize / 4) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    return chunks_.back().get();
  }
  if (n > left_) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
    cur_ = chunks_.back().get();
    left_ = kChunkSize;
  }
  char* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = Allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

std::string_view Arena::Intern(std::string_view s) {
  auto it = interned_.find(s);
  if (it != interned_.end()) return *it;
  std::string_view copy = Copy(s);
  interned_.insert(copy);
  return copy;
}

std::string RegistryMakePath(std::string_view t, std::string_view o) {
  std::string path;
  path.reserve(t.size() + 1 + o.size());
  path.append(t).append("/").append(o);
  return path;
}

std::pair<std::string_view, std::string_view> RegistrySplitPath(std::string_view p) {
  size_t slash = p.find('/');
  if (slash == std::string_view::npos || p.find('/', slash + 1) != std::string_view::npos)
    return {};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

const RegObject* Registry::GetObject(std::string_view path) const {
  auto [typeName, objectName] = RegistrySplitPath(path);
  const RegType* type = FindType(typeName);
  if (type == nullptr) return nullptr;
  auto it = type->Objects.find(objectName);
  return it == type->Objects.end() ? nullptr : it->second;
}

std::vector<const RegAttribute*> RegObject::GetKey(std::string_view key) const {
  std::vector<const RegAttribute*> found;
  for (const auto& a : Data)
    if (a.Key == key) found.push_back(&a);
  return found;
}

const RegAttribute* RegObject::GetSingleKey(std::string_view key) const {
  const RegAttribute* single = nullptr;
  size_t count = 0;
  for (const auto& a : Data) {
    if (a.Key != key) continue;
    single = &a;
    ++count;
  }
  if (count == 1) return single;
  log::Error("Unable to find unique key in object", {{"key", key}, {"object", Ref}});
  return nullptr;
}

void RegObject::addBacklink(const RegObject* ref) {
  if (std::find(Backlinks.begin(), Backlinks.end(), ref) != Backlinks.end()) return;
  Backlinks.push_back(ref);
}

std::vector<const RegAttribute*> RegKeyIndex::Attributes(const RegObject* object) const {
  std::vector<const RegAttribute*> found;
  ForEach(object, [&](const RegAttribute& a) { found.push_back(&a); });
  return found;
}

}  // namespace morvane
