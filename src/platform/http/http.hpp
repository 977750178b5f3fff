// The HTTP types that handlers see: Request, ResponseWriter and Handler. They do not depend on
// the transport library, so handlers, the router and their tests compile without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::http {

class Feed;

// Header names compare without regard to letter case; the order of insertion is kept.
class Headers {
 public:
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::span<const std::pair<std::string, std::string>> All() const {
    return {items_.data(), size_};
  }
  // Keeps the texts' storage, so that a connection's headers of one request after another
  // cost no allocation.
  void Clear() { size_ = 0; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;  // the first size_ are in use
  size_t size_ = 0;
};

// A status line and header fields rendered once, for answers that repeat them from one load to
// the next (the transport's own rendering, without its Date, framing and Connection): a writer
// that sends bytes takes them as they are, others take the status and fields.
class PreparedHead {
 public:
  PreparedHead() = default;
  PreparedHead(int status, const Headers& fields);  // in transport.cpp, beside the rendering
  int Status() const { return status_; }
  const Headers& Fields() const { return fields_; }
  // The status line and a line per field, each ending with CR LF.
  std::string_view Bytes() const { return bytes_; }
  // Whether the fields hold a Date, which the transport then does not add.
  bool HasDate() const { return hasDate_; }

 private:
  int status_ = 200;
  Headers fields_;
  std::string bytes_;
  bool hasDate_ = false;
};

struct Request {
  std::string method;    // "GET"
  std::string target;    // the request target as the client sent it: path and ?query
  std::string rawPath;   // the path part of the target, still percent-encoded
  std::string path;      // the path, percent-decoded
  std::string rawQuery;  // the text after the first "?", without it
  std::string remote;    // "127.0.0.1:50123" or "[::1]:50123"
  Headers headers;
  // Path variables set by the router for the matched route, in template order.
  std::vector<std::pair<std::string, std::string>> vars;

  std::string_view Var(std::string_view name) const;
  // Every value of the query parameter `name`, decoded, in order; empty when absent.
  std::vector<std::string> QueryValues(std::string_view name) const;
  // Whether the query holds a parameter named exactly `name`, with any value or none.
  bool HasQuery(std::string_view name) const;
};

// Collects one answer. Headers may be set until the first Write or WriteHeader; the status is
// 200 unless WriteHeader set another one first. The transport adds Date and Content-Length.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Only the first call has an effect.
  virtual void WriteHeader(int status) = 0;
  // Sets the status and the header fields of `head` as WriteHeader and Header().Set would, in
  // its order, before any other field; fields set afterwards follow them. A server sends its
  // bytes as they are.
  virtual void WritePreparedHead(const PreparedHead& head) {
    for (const auto& [name, value] : head.Fields().All()) Header().Set(name, value);
    WriteHeader(head.Status());
  }
  // Appends a copy of `data` to the body.
  virtual void Write(std::string_view data) = 0;
  // Appends `data` without copying; `owner` keeps it alive until the answer has been sent.
  virtual void WriteShared(std::shared_ptr<const void> owner, std::string_view data) = 0;
  void WriteShared(const std::shared_ptr<const std::string>& s) { WriteShared(s, *s); }
  // Appends `data`, whose bytes also lie in the file `fd` from `offset` on, without copying:
  // a server sends them from the file (sendfile), other writers take `data`. `owner` keeps
  // both alive until the answer has been sent.
  virtual void WriteFile(std::shared_ptr<const void> owner, std::string_view data, int fd,
                         uint64_t offset) {
    (void)fd;
    (void)offset;
    WriteShared(std::move(owner), data);
  }

  // Produces the body in parts: `next` appends the next part to its argument and returns
  // whether more parts follow. A server calls it as the client takes the answer, so that the
  // answer's memory stays bounded; writers that keep the whole body call it to the end at once.
  using BodySource = std::function<bool(std::string& part)>;
  virtual void WriteStream(BodySource next) {
    WriteHeader(200);
    std::string part;
    for (bool more = true; more;) {
      part.clear();
      more = next(part);
      Write(part);
    }
  }

  // Keeps the answer open after what was written so far and continues its body with the parts
  // of `feed` numbered above `after` as they are published (feed.hpp); it ends when the client
  // goes, is too slow, or the server stops. False after answering 503 with Retry-After when
  // the feed has as many followers as it takes. Writers that cannot keep an answer open end it
  // with what was written, as does a HEAD request or one over HTTP/1.0.
  virtual bool Follow(Feed& feed, uint64_t after) {
    (void)feed;
    (void)after;
    return true;
  }

  // Hands the answer to `work`, which may take long: the server runs it on a worker thread,
  // off the event loop, with a writer of its own, and sends the answer when it returns; the
  // request stays valid until then. When no worker can take it, the answer is 503 with
  // Retry-After and the result false. Writers without workers run `work` at once.
  virtual bool Defer(std::function<void(ResponseWriter&)> work) {
    work(*this);
    return true;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain-text error answer: `status`, "text/plain; charset=utf-8", "nosniff", and the
// message followed by a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);

// Percent-decoding of a path ("+" stays "+"); returns false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);
// Percent-decoding of a query component ("+" becomes a blank).
bool UnescapeQuery(std::string_view in, std::string& out);
// Percent-encoding of a decoded path for a Location header.
std::string EscapePath(std::string_view path);

}  // namespace morvane::http
