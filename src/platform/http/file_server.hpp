// Static file server over a directory: files with content type, Last-Modified, an entity-tag
// from the file's identity, conditional and single-range requests, and gzip for text files to
// clients that take it; index.html or a generated listing for directories; redirects for
// directory paths without their slash and for .../index.html; nothing outside the directory
// is ever served, whatever the path or the links inside the directory.
#pragma once

#include <string>

#include "platform/http/http.hpp"

namespace morvane::http {

// Serves the request's path (`Request::path`, decoded, taken relative to `root`).
Handler FileServer(std::string root);

}  // namespace morvane::http
