#include "lookup/inverse_index.hpp"

#include <algorithm>
#include <tuple>

namespace morvane {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view lowerCopy(std::string_view s, Arena& arena) {
  bool plain = std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (plain) return s;
  char* buf = arena.Allocate(s.size());
  for (size_t i = 0; i < s.size(); ++i) buf[i] = lower(s[i]);
  return {buf, s.size()};
}

bool byKey(const InverseIndex::Entry& a, const InverseIndex::Entry& b) {
  return std::tie(a.attribute, a.value, a.object->Ref) <
         std::tie(b.attribute, b.value, b.object->Ref);
}

}  // namespace

void AsciiLower(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = lower(s[i]);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void InverseIndex::Build(const Registry& reg, const std::vector<std::string_view>& attributes,
                         Arena& arena) {
  attributes_.clear();
  for (auto a : attributes) attributes_.push_back(arena.Copy(a));
  std::sort(attributes_.begin(), attributes_.end());
  entries_.clear();
  for (const auto& [name, schema] : reg.Schema) {
    for (std::string_view attribute : attributes_) {
      const RegKeyIndex* index = schema->FindIndex(attribute);
      if (!index) continue;
      for (const RegObject* o : index->ObjectList) {
        index->ForEach(o, [&](const RegAttribute& a) {
          ForEachListed(a.RawValue, [&](std::string_view v) {
            entries_.push_back({attribute, lowerCopy(v, arena), o});
          });
        });
      }
    }
  }
  std::sort(entries_.begin(), entries_.end(), byKey);
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) {
                               return a.attribute == b.attribute && a.value == b.value &&
                                      a.object == b.object;
                             }),
                 entries_.end());
  entries_.shrink_to_fit();
}

bool InverseIndex::Indexed(std::string_view attribute) const {
  return std::binary_search(attributes_.begin(), attributes_.end(), attribute);
}

std::span<const InverseIndex::Entry> InverseIndex::Find(std::string_view attribute,
                                                        std::string_view value) const {
  std::string buf;
  AsciiLower(value, buf);
  std::string_view low = buf;
  auto lo = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const Entry& e, int) {
    return std::tie(e.attribute, e.value) < std::tie(attribute, low);
  });
  auto hi = lo;
  while (hi != entries_.end() && hi->attribute == attribute && hi->value == low) ++hi;
  return {lo, hi};
}

}  // namespace morvane
