// Object files as the registry stores them, for tests that write registries: key lines with the
// value at column 20, whole objects and schema objects.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace morvane::test {

using Lines = std::vector<std::pair<std::string, std::string>>;

// One key line: the key, its colon, spaces up to column 20 (one at least), the value.
inline std::string KeyLine(const std::string& key, const std::string& value) {
  std::string line = key + ":";
  line.append(line.size() < 20 ? 20 - line.size() : 1, ' ');
  return line + value + "\n";
}

inline std::string ObjectText(const Lines& lines) {
  std::string text;
  for (const auto& [k, v] : lines) text += KeyLine(k, v);
  return text;
}

// A schema object describing `type` with one key line per entry of `keys`.
inline std::string SchemaText(const std::string& ref, const std::vector<std::string>& keys) {
  Lines lines{{"schema", ref + "-SCHEMA"}, {"ref", ref}};
  for (const auto& k : keys) lines.emplace_back("key", k);
  return ObjectText(lines);
}

}  // namespace morvane::test
