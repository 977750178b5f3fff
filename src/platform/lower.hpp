// Lower-case conversion by the Unicode simple case mapping, for the case-insensitive query
// patterns. Registry text is mostly ASCII, so ASCII runs take a fast path; bytes that are not
// part of a valid UTF-8 sequence are kept as they are, so any byte string can be converted.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

// The simple lower-case mapping of one code point; the code point itself when it has none.
char32_t LowerRune(char32_t c);

// Sets `out` to `in` lower-cased. `out` is a caller's buffer, reused to avoid allocations.
void ToLower(std::string_view in, std::string& out);

// True when `s` holds only ASCII bytes that are not letters. Lower-casing makes such bytes
// only out of themselves, so a text contains `s` exactly when its lower-cased form does, and
// a search for `s` needs no conversion.
bool CaseFree(std::string_view s);

}  // namespace morvane
