#include "platform/http/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/fs.hpp"
#include "platform/http/conditional.hpp"
#include "platform/http/content_type.hpp"
#include "platform/http/file_cache.hpp"
#include "platform/http/router.hpp"
#include "platform/timetext.hpp"

namespace morvane::http {

namespace {

constexpr std::string_view kIndex = "index.html";

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void errorFor(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    return Error(w, "404 page not found", 404);
  }
  if (err == EACCES || err == EPERM) return Error(w, "403 Forbidden", 403);
  Error(w, "500 Internal Server Error", 500);
}

// A redirect relative to the request's own URL, so that it holds whatever prefix a router
// removed before the request got here.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.rawQuery.empty()) target.append("?").append(r.rawQuery);
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A relative reference whose first segment holds ":" would read as a scheme.
std::string relativeRef(std::string_view name) {
  std::string ref = EscapePath(name);
  if (ref.find(':') != std::string::npos) ref.insert(0, "./");
  return ref;
}

// The real path of `full` when it lies within `rootReal`; errno-style failure otherwise.
std::optional<std::string> resolveBelow(const std::string& rootReal, const std::string& full,
                                        int& err) {
  char buf[PATH_MAX];
  if (!::realpath(full.c_str(), buf)) {
    err = errno;
    return std::nullopt;
  }
  std::string_view real(buf);
  if (!IsWithin(real, rootReal)) {
    // Whatever lies outside the root does not exist as far as clients can tell.
    err = ENOENT;
    return std::nullopt;
  }
  return std::string(real);
}

void appendHTML(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

void serveListing(ResponseWriter& w, int dirFd) {
  std::string blob;
  std::vector<DirEntry> listing;
  int err = 0;
  if (!ListDirectory(dirFd, blob, listing, err)) return errorFor(w, err);
  // In name order as listed, before the slash that marks a directory is added.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (const DirEntry& e : listing) {
    bool isDir = e.kind == DirEntry::Kind::Directory;
    if (e.kind == DirEntry::Kind::Link) {
      struct stat st {};
      isDir = ::fstatat(dirFd, std::string(e.name).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(e.name, isDir);
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& [name, isDir] : entries) names.push_back(std::move(name) + (isDir ? "/" : ""));
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    body.append("<a href=\"");
    appendHTML(body, relativeRef(name));
    body.append("\">");
    appendHTML(body, name);
    body.append("</a>\n");
  }
  body.append("</pre>\n");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

struct Range {
  long long start = 0;
  long long length = 0;
};

enum class RangeKind { Whole, Single, Unsatisfiable };

// One "bytes=" range; several ranges or a malformed header get the whole file.
RangeKind parseRange(std::string_view h, long long size, Range& out) {
  if (!h.starts_with("bytes=")) return RangeKind::Whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeKind::Whole;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeKind::Whole;
  auto number = [](std::string_view t, long long& v) {
    if (t.empty() || t.size() > 18) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  long long first = 0, last = 0;
  if (a.empty()) {
    // The last `b` bytes.
    if (!number(b, last)) return RangeKind::Whole;
    if (last == 0 || size == 0) return RangeKind::Unsatisfiable;
    out.length = std::min(last, size);
    out.start = size - out.length;
    return RangeKind::Single;
  }
  if (!number(a, first)) return RangeKind::Whole;
  if (b.empty()) {
    last = size - 1;
  } else if (!number(b, last) || last < first) {
    return RangeKind::Whole;
  }
  if (first >= size) return RangeKind::Unsatisfiable;
  last = std::min(last, size - 1);
  out.start = first;
  out.length = last - first + 1;
  return RangeKind::Single;
}

// Text files from this size on go out compressed to clients that take gzip; up to the
// largest, which is compressed once per version of the file on the thread that serves it.
constexpr long long kMinGzip = 256;
constexpr long long kMaxGzip = 1 << 20;

// The entity-tag of one version of a file: its identity (device, inode) and what changes with
// its bytes (size, modification time), with "-gz" for the gzip stream of it. Strong only once
// the file has settled: before, a rewrite within one tick of the file-system clock could keep
// the same tag for other bytes.
std::string entityTag(const struct stat& st, bool gzipped) {
  char tag[128];
  int n = std::snprintf(tag, sizeof tag, "%s\"%llx-%llx-%llx-%llx.%lx%s\"", Settled(st) ? "" : "W/",
                        static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino),
                        static_cast<unsigned long long>(st.st_size),
                        static_cast<unsigned long long>(st.st_mtim.tv_sec),
                        static_cast<long>(st.st_mtim.tv_nsec), gzipped ? "-gz" : "");
  return std::string(tag, static_cast<size_t>(std::max(n, 0)));
}

// Whether the If-Range validator `v` names the file as it is (a strong comparison): the
// file's strong entity-tag, or a date that is exactly Last-Modified when that is a strong
// validator, at least a second before now.
bool ifRangeMatches(std::string_view v, std::chrono::system_clock::time_point mtime,
                    std::string_view etag) {
  if (v.starts_with('"')) return v == etag;
  if (v.starts_with("W/")) return false;
  std::chrono::system_clock::time_point date;
  if (!ParseHTTPDate(std::string(v), date) || date != mtime) return false;
  return mtime + std::chrono::seconds(1) <= std::chrono::system_clock::now();
}

// Whether the answer to `r` for a file of `type` and `size` is its gzip stream.
bool sendsGzip(const Request& r, std::string_view type, long long size) {
  if (!IsCompressible(type) || size > kMaxGzip || !r.headers.Has("Accept-Encoding")) return false;
  AcceptedCodings a = ParseAcceptEncoding(r.headers.Get("Accept-Encoding"));
  return a.gzip && (size >= kMinGzip || !a.identity);
}

// The conditional headers: If-None-Match decides when it is there, If-Modified-Since otherwise.
bool notModified(const Request& r, std::string_view etag,
                 std::chrono::system_clock::time_point mtime) {
  if (r.headers.Has("If-None-Match")) return NoneMatchHits(r.headers.Get("If-None-Match"), etag);
  std::string_view ims = r.headers.Get("If-Modified-Since");
  std::chrono::system_clock::time_point since;
  return !ims.empty() && ParseHTTPDate(std::string(ims), since) && mtime <= since;
}

void serveFile(ResponseWriter& w, Request& r, int fd, const struct stat& st,
               std::string_view name) {
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
  long long size = st.st_size;
  std::string_view type = TypeByExtension(name);
  if (type.empty()) {
    FileBytes head;
    int err = 0;
    long long sample = std::min<long long>(size, kSniffLength);
    if (!ReadFileBytes(fd, st, 0, sample, head, err)) return errorFor(w, err);
    type = SniffContentType(head.data, static_cast<size_t>(size) > head.data.size());
  }
  const std::string plainTag = entityTag(st, false);
  Range range{0, size};
  RangeKind kind = RangeKind::Whole;
  std::string_view rangeHeader = r.headers.Get("Range"), ifRange = r.headers.Get("If-Range");
  if (!rangeHeader.empty() && (ifRange.empty() || ifRangeMatches(ifRange, mtime, plainTag)))
    kind = parseRange(rangeHeader, size, range);
  // A part of the file is a part of its plain bytes.
  const bool gzipped = kind == RangeKind::Whole && sendsGzip(r, type, size);
  const std::string etag = gzipped ? entityTag(st, true) : plainTag;
  Headers& h = w.Header();
  if (IsCompressible(type)) h.Set("Vary", "Accept-Encoding");
  h.Set("ETag", etag);
  h.Set("Last-Modified", FormatHTTPDate(mtime));
  if (notModified(r, etag, mtime)) return w.WriteHeader(304);
  h.Set("Accept-Ranges", "bytes");
  if (kind == RangeKind::Unsatisfiable) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    return Error(w, "416 Requested Range Not Satisfiable", 416);
  }
  FileBytes body;
  int err = 0;
  bool read = gzipped ? ReadFileGzip(fd, st, body, err)
                      : ReadFileBytes(fd, st, range.start, range.length, body, err);
  if (!read) {
    for (std::string_view k : {"Accept-Ranges", "Last-Modified", "ETag", "Vary"}) h.Del(k);
    return errorFor(w, err);
  }
  h.Set("Content-Type", type);
  if (gzipped) h.Set("Content-Encoding", "gzip");
  if (kind == RangeKind::Single) {
    long long end = range.start + static_cast<long long>(body.data.size()) - 1;
    h.Set("Content-Range", "bytes " + std::to_string(range.start) + "-" + std::to_string(end) +
                               "/" + std::to_string(size));
    w.WriteHeader(206);
  }
  w.WriteShared(std::move(body.owner), body.data);
}

// Opens what `full` names below the root, without blocking on FIFOs or devices.
int openBelow(const std::string& rootReal, const std::string& full, struct stat& st, int& err) {
  auto real = resolveBelow(rootReal, full, err);
  if (!real) return -1;
  int fd = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

void serve(const std::string& root, ResponseWriter& w, Request& r) {
  std::string url = r.path;
  if (url.empty() || url[0] != '/') url.insert(0, "/");
  if (url.find('\0') != std::string::npos) return Error(w, "404 page not found", 404);
  if (url.ends_with("/index.html")) return localRedirect(w, r, "./");

  char rootBuf[PATH_MAX];
  if (!::realpath(root.empty() ? "." : root.c_str(), rootBuf)) return errorFor(w, errno);
  std::string rootReal = rootBuf;
  std::string name = CleanPath(url);
  // The trailing slash decides about redirects below, not about what is opened.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  std::string full = rootReal + name;

  struct stat st {};
  int err = 0;
  Fd fd(openBelow(rootReal, full, st, err));
  if (fd.fd < 0) return errorFor(w, err);

  if (S_ISDIR(st.st_mode)) {
    if (url.back() != '/') return localRedirect(w, r, relativeRef(baseName(url)) + "/");
    struct stat ist {};
    int ierr = 0;
    Fd index(openBelow(rootReal, full + "/" + std::string(kIndex), ist, ierr));
    if (index.fd >= 0 && S_ISREG(ist.st_mode)) return serveFile(w, r, index.fd, ist, kIndex);
    return serveListing(w, fd.fd);
  }
  if (!S_ISREG(st.st_mode)) return Error(w, "403 Forbidden", 403);
  if (url.back() == '/') return localRedirect(w, r, "../" + relativeRef(baseName(url)));
  serveFile(w, r, fd.fd, st, baseName(name));
}

}  // namespace

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) { serve(root, w, r); };
}

}  // namespace morvane::http
