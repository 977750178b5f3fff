#include "registry/registry.hpp"

#include "platform/log.hpp"

namespace morvane {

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

}  // namespace morvane
