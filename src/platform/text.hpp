// Small text helpers: white space in outside input, the names a value lists, the one ASCII
// case-folding family (every module folds letter case through these, so names compare alike
// everywhere), and decimal numbers appended to an answer being written. Unicode case mapping
// is in platform/lower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// Byte length of the white-space character at s[i]: the ASCII ones (space, tab, line feed,
// vertical tab, form feed, carriage return) and the other Unicode white-space characters in
// UTF-8 (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000);
// 0 for anything else.
size_t SpaceAt(std::string_view s, size_t i);

// `s` without the blanks and tabs around it (the optional white space of an HTTP field value,
// of a whois query argument).
std::string_view TrimBlanks(std::string_view s);

// `c` in lower case when it is an ASCII capital letter; any other byte as it is.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Sets `out` to `s` with its ASCII letters in lower case. `out` is a caller's buffer, reused.
void LowerAscii(std::string_view s, std::string& out);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `s` begins with `prefix`, ASCII letters compared without case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// The byte order of the ASCII lower-case forms of `a` and `b`: negative, 0 or positive.
int CompareFold(std::string_view a, std::string_view b);

// Appends `n` in decimal to `out`.
void AppendNumber(std::string& out, uint64_t n);

// The names in a value that lists several: split at commas and white space.
template <typename F>
void ForEachListed(std::string_view value, F&& f) {
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ',' || value[i] == ' ' || value[i] == '\t' ||
                                value[i] == '\n' || value[i] == '\r'))
      ++i;
    size_t start = i;
    while (i < value.size() && !(value[i] == ',' || value[i] == ' ' || value[i] == '\t' ||
                                 value[i] == '\n' || value[i] == '\r'))
      ++i;
    if (i > start) f(value.substr(start, i - start));
  }
}

}  // namespace morvane
