// Helpers of the registry tests: object files in the fixed-column format, small registries
// written into temporary directories, and a recorder of "RegistryUpdate" firings.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "support/support.hpp"

namespace morvane::test {

using Lines = std::vector<std::pair<std::string, std::string>>;

// One key line: the key, its colon, spaces up to column 20, the value.
inline std::string KeyLine(const std::string& key, const std::string& value) {
  std::string line = key + ":";
  if (line.size() < 20) line.append(20 - line.size(), ' ');
  return line + value + "\n";
}

inline std::string ObjectText(const Lines& lines) {
  std::string text;
  for (const auto& [k, v] : lines) text += KeyLine(k, v);
  return text;
}

// Key and RawValue of every attribute, in order.
inline Lines Pairs(std::span<const RegAttribute> attributes) {
  Lines out;
  for (const auto& a : attributes) out.emplace_back(a.Key(), a.RawValue());
  return out;
}

// A schema object describing `type` with one key line per entry of `keys`.
inline std::string SchemaText(const std::string& ref, const std::vector<std::string>& keys) {
  Lines lines{{"schema", ref + "-SCHEMA"}, {"ref", ref}};
  for (const auto& k : keys) lines.emplace_back("key", k);
  return ObjectText(lines);
}

}  // namespace morvane::test
