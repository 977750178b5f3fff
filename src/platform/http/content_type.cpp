/*
 * Finds a content type either from a file name or from content, with no state between calls. A
 * name's extension is folded to lower case and looked up in a constant table; content goes through
 * an ordered series of checks, from markup and signatures to plain text and a binary fallback. The
 * views returned point at string literals, so they stay valid for the whole run.
 */
#include "platform/http/content_type.hpp"

#include <array>
#include <utility>

#include "platform/text.hpp"

namespace morvane::http {

namespace {

// Keys must be lower case and at most 16 characters, because the lookup folds only the name and
// refuses longer extensions.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
    {"avif", "image/avif"},
    {"css", "text/css; charset=utf-8"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
}};

// HTML is recognised by a leading tag followed by a blank or ">".
bool looksLikeHTML(std::string_view s) {
  static constexpr std::string_view tags[] = {"<!DOCTYPE HTML",
                                              "<HTML",
                                              "<HEAD",
                                              "<SCRIPT",
                                              "<IFRAME",
                                              "<H1",
                                              "<DIV",
                                              "<FONT",
                                              "<TABLE",
                                              "<A",
                                              "<STYLE",
                                              "<TITLE",
                                              "<B",
                                              "<BODY",
                                              "<BR",
                                              "<P",
                                              "<!--"};
  for (auto tag : tags) {
    // A sample that ends right after the tag does not count, which also keeps the index below in
    // range.
    if (!HasPrefixFold(s, tag) || s.size() == tag.size()) continue;
    char next = s[tag.size()];
    // A mismatch goes on to later tags, since one may be the prefix of another: "<body>" fails at
    // "<B" on the "o" and matches at "<BODY".
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below 0x20
// that text may hold.
bool isBinaryControl(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Valid UTF-8 without binary control bytes; a sequence cut by `truncated` counts as valid.
bool isText(std::string_view s, bool truncated) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (isBinaryControl(c)) return false;
      ++i;
      continue;
    }
    size_t len;
    unsigned min;
    if (c >= 0xC2 && c <= 0xDF) {
      // `min` is the smallest code point that needs this length; anything below it is an overlong
      // form.
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) {
      if (!truncated) return false;
      // The bytes present must still be continuation bytes, but the unfinished code point is not
      // range-checked.
      for (size_t k = i + 1; k < s.size(); ++k) {
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
      }
      return true;
    }
    // Keeps the payload bits of the lead byte: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    unsigned cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the
    // Unicode range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot followed by a slash belongs to a directory, so "a.d/file" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string_view ext = name.substr(dot + 1);
  // The upper limit is the size of `buf`, which the loop below fills without further checks.
  if (ext.empty() || ext.size() > 16) return {};
  char buf[16];
  for (size_t i = 0; i < ext.size(); ++i) buf[i] = LowerAscii(ext[i]);
  std::string_view key(buf, ext.size());
  for (const auto& [e, type] : kTypes) {
    if (e == key) return type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view sample, bool truncated) {
  if (sample.size() > kSniffLength) {
    sample = sample.substr(0, kSniffLength);
    truncated = true;
  }
  // Leading blanks are skipped for the markup checks alone; the binary signatures must stand at
  // the very start of the sample.
  std::string_view body = sample;
  while (!body.empty() && (body[0] == ' ' || body[0] == '\t' || body[0] == '\n' ||
                           body[0] == '\r' || body[0] == '\f')) {
    body.remove_prefix(1);
  }
  if (looksLikeHTML(body)) return "text/html; charset=utf-8";
  if (body.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (sample.starts_with("%PDF-")) return "application/pdf";
  if (sample.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (sample.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (sample.starts_with("GIF87a") || sample.starts_with("GIF89a")) return "image/gif";
  if (sample.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (sample.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  // Comes after the signatures because some, such as "%PDF-", are valid text themselves. An empty
  // sample ends up here as plain text.
  if (isText(sample, truncated)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool IsCompressible(std::string_view type) {
  return type.starts_with("text/") || type == "application/json" ||
         type == "application/manifest+json" || type == "image/svg+xml";
}

}  // namespace morvane::http
