// Small text helpers shared by the parsers of outside input.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvane {

// Byte length of the white-space character at s[i]: the ASCII ones (space, tab, line feed,
// vertical tab, form feed, carriage return) and the other Unicode white-space characters in
// UTF-8 (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000);
// 0 for anything else.
size_t SpaceAt(std::string_view s, size_t i);

}  // namespace morvane
