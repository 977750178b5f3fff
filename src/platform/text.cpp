/*
 * Byte-level text helpers that consult no locale: they recognise UTF-8 white space, trim blanks,
 * fold and compare ASCII letters, and print decimals. The equality test rests on the prefix test,
 * and the comparisons fold byte by byte, so a byte from 0x80 up matches only itself. Nothing is
 * kept between calls.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <charconv>

namespace morvane {

size_t SpaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i >= s.size()) return 0;
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:
      // The length test comes before b(1), which is an unchecked read; a sequence cut off at the
      // end of `s` gives 0.
      return i + 1 < s.size() && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return i + 2 < s.size() && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (i + 2 >= s.size()) return 0;
      // U+2000-U+200A, U+2028, U+2029, U+202F; U+205F below.
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return i + 2 < s.size() && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void LowerAscii(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = LowerAscii(s[i]);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // With equal sizes the prefix test covers the whole of both texts.
  return a.size() == b.size() && HasPrefixFold(a, b);
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(s[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

int CompareFold(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
    auto x = static_cast<unsigned char>(LowerAscii(a[i]));
    auto y = static_cast<unsigned char>(LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void AppendNumber(std::string& out, uint64_t n) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and `ec` needs no test.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace morvane
