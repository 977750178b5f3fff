// Small text helpers: white space in outside input, ASCII case-insensitive comparison, and
// decimal numbers appended to an answer being written.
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

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// Appends `n` in decimal to `out`.
void AppendNumber(std::string& out, uint64_t n);

}  // namespace morvane
