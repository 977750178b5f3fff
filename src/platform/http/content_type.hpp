// Content types of static files: by file-name extension, or sniffed from the first bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvane::http {

inline constexpr size_t kSniffLength = 512;

// The type for the extension of `name` (case-insensitive), "" when the table has none.
std::string_view TypeByExtension(std::string_view name);

// The type of content that begins with `sample` (at most kSniffLength bytes). `truncated`
// tells that the content goes on, so a multi-byte character cut at the end is no fault.
std::string_view SniffContentType(std::string_view sample, bool truncated);

// Whether content of `type` (one of the types above) is text that gzip makes much smaller:
// text/*, JSON and SVG. Images, fonts and archives are compressed already.
bool IsCompressible(std::string_view type);

}  // namespace morvane::http
