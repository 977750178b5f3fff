// Static file server over a directory: files with content type, Last-Modified, conditional and
// single-range requests; index.html or a generated listing for directories; redirects for
// directory paths without their slash and for .../index.html; nothing outside the directory
// is ever served, whatever the path or the links inside the directory.
#pragma once

#include <string>

#include "platform/http/http.hpp"

namespace morvane::http {

// Serves the request's path (`Request::path`, decoded, taken relative to `root`).
Handler FileServer(std::string root);

}  // namespace morvane::http
