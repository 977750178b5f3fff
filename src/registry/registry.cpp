#include "registry/registry.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/log.hpp"

namespace morvane {

std::string_view attribute_keys::texts[attribute_keys::kCapacity];

namespace {

// Entries per attribute or object of a load: capped per load.
constinit log::CappedMessage tooManyKeys{log::Level::Error,
                                         "Too many distinct attribute keys, key read as empty"};
constinit log::CappedMessage noUniqueKey{log::Level::Error, "Unable to find unique key in object"};

// The attribute keys of the process, each stored once and never released: the keys of a
// registry are the few names its schema allows, and a reload meets the same ones again. Keys
// are read without a lock: a key's text is written before its number is handed out, and never
// changes. Number 0 is the empty key, which the table holds before anything is entered.
class KeyTable {
 public:
  static constexpr uint32_t kCapacity = attribute_keys::kCapacity;

  KeyTable() { enter({}); }

  std::string_view Text(uint32_t id) const { return RegAttribute::AttributeKeyText(id); }

  uint32_t Intern(std::string_view key) {
    // Each loading thread remembers the keys it has met, so the lock is taken once per
    // thread and key, not once per attribute.
    thread_local std::unordered_map<std::string_view, uint32_t> known;
    auto hit = known.find(key);
    if (hit != known.end()) return hit->second;
    std::lock_guard lock(mu_);
    auto it = ids_.find(key);
    uint32_t id;
    if (it != ids_.end()) {
      id = it->second;
    } else if (texts_.size() < kCapacity) {
      id = enter(key);
    } else {
      ReportProblem(tooManyKeys, {{"key", key}}, {}, key);
      return 0;
    }
    known.emplace(Text(id), id);
    return id;
  }

 private:
  uint32_t enter(std::string_view key) {
    auto id = static_cast<uint32_t>(texts_.size());
    const std::string& text = texts_.emplace_back(key);
    // Number 0 reads as empty already, and may be read meanwhile.
    if (id != 0) attribute_keys::texts[id] = text;
    ids_.emplace(text, id);
    return id;
  }

  std::mutex mu_;
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, uint32_t> ids_;
};

KeyTable& keyTable() {
  static KeyTable table;
  return table;
}

}  // namespace

uint32_t RegAttribute::InternKey(std::string_view key) {
  return keyTable().Intern(key);
}

RegAttribute::RegAttribute(std::string_view key, std::string_view raw)
    : raw_(raw.data()), size_(static_cast<uint32_t>(raw.size())), key_(InternKey(key)) {}

RegAttribute::RegAttribute(std::string_view key, std::string_view value, std::string_view raw)
    : RegAttribute(key, raw) {
  if (value != raw) SetLink(value);
}

bool RegAttribute::SetLink(std::string_view markup) {
  const size_t n = size_;
  if (markup.size() <= 2 * n || markup.size() - 2 * n >= (1u << 12) || markup[0] != '[' ||
      markup.substr(1, n) != RawValue())
    return false;
  raw_ = markup.data() + 1;
  link_ = static_cast<uint32_t>(markup.size() - 2 * n);
  return true;
}

uint64_t StorageBytes(const RegTypeStorage& s) {
  return s.objectStore.size() * sizeof(RegObject) + s.arena.BytesUsed() + s.values.BytesUsed() +
         s.attributeStore.ItemsStored() * sizeof(RegAttribute) +
         s.backlinkStore.capacity() * sizeof(const RegObject*) +
         s.backlinkRuns.ItemsStored() * sizeof(RegBacklinks::Run);
}

std::string RegistryMakePath(std::string_view t, std::string_view o) {
  std::string path;
  path.reserve(t.size() + 1 + o.size());
  path.append(t).append("/").append(o);
  return path;
}

bool RegistryTypeOrder(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (int c = a.substr(0, n).compare(b.substr(0, n)); c != 0) return c < 0;
  if (a.size() == b.size()) return false;
  // The shorter name is followed by "/" where the longer one goes on.
  return a.size() < b.size() ? '/' < b[n] : a[n] < '/';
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
    if (a.Key() == key) found.push_back(&a);
  return found;
}

const RegAttribute* RegObject::GetSingleKey(std::string_view key) const {
  const RegAttribute* single = nullptr;
  size_t count = 0;
  for (const auto& a : Data) {
    if (a.Key() != key) continue;
    single = &a;
    ++count;
  }
  if (count == 1) return single;
  ReportProblemOf(Ref, noUniqueKey, {{"key", key}, {"object", Ref}}, key);
  return nullptr;
}

}  // namespace morvane
