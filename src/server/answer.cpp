/*
 * Names answers by their data and sends them in the coding a request accepts. A DataTag, the path
 * and the selectors are hashed into a weak ETag; a handler first asks AnswerNotModified, which may
 * end the request with 304, and otherwise writes the body. Bodies rendered once per load go
 * through WritePrepared, from shared memory or a sealed file, with their gzip segments joined into
 * one stream; bodies made per request go through WriteMade or WriteMadeStream. PreparedHeads must
 * be given to both steps, since on its own path the first sets no headers when it returns false.
 * The caches here are per thread and need no lock.
 */
#include "server/answer.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "platform/http/conditional.hpp"
#include "platform/log.hpp"
#include "platform/timetext.hpp"

namespace morvane {

namespace {

constexpr uint64_t kFNVPrime = 1099511628211ull;

// In seconds. The value stands alone and guards no other data, so relaxed loads and stores are
// enough.
std::atomic<int64_t> notReadyRetry{60};

// Each field ends with a separator byte (0x1f), so that the same bytes split differently between
// fields give another digest; a path holds it only when a client sends it percent-encoded.
uint64_t mix(uint64_t h, std::string_view bytes) {
  return Digest("\x1f", Digest(bytes, h));
}

// The Last-Modified text of `seconds`, formatted again only when the commit changes.
const std::string& httpDate(int64_t seconds) {
  // The returned reference is to this thread's text and changes with the next call for another
  // time. The start value 0 goes with an empty text, so callers pass only times above 0.
  thread_local int64_t formatted = 0;
  thread_local std::string text;
  if (seconds != formatted) {
    text = FormatHTTPDate(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
    formatted = seconds;
  }
  return text;
}

http::AcceptedCodings accepted(const http::Request& r) {
  if (!r.headers.Has("Accept-Encoding")) return {};
  return http::ParseAcceptEncoding(r.headers.Get("Accept-Encoding"));
}

// Whether this request gets gzip for an answer of `size` bytes, which pays from `minSize` on.
bool wantsGzip(const http::Request& r, size_t size, size_t minSize) {
  http::AcceptedCodings a = accepted(r);
  // A 500-byte answer stays plain for a client that merely accepts gzip, but is compressed for one
  // that refuses identity.
  return a.gzip && (size >= minSize || !a.identity);
}

}  // namespace

// The result can seed the next call: digesting "ab" equals digesting "b" seeded with the digest of
// "a". This chaining is why mix needs a separator between fields.
uint64_t Digest(std::string_view bytes, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFNVPrime;
  }
  return h;
}

namespace {

// The integers are laid out by shifts, lowest byte first, so the digest does not depend on the
// machine's byte order. Changing the layout or the order of fields changes every ETag that clients
// hold.
uint64_t tagDigest(const DataTag& tag) {
  uint64_t h = mix(Digest({}), tag.commit);
  char content[16];
  for (int i = 0; i < 8; ++i) content[i] = static_cast<char>(tag.content >> (8 * i));
  for (int i = 0; i < 8; ++i) content[8 + i] = static_cast<char>(tag.commitTime >> (8 * i));
  h = mix(h, std::string_view(content, sizeof content));
  if (!tag.commit.empty()) return h;
  char data[8];
  for (int i = 0; i < 8; ++i) data[i] = static_cast<char>(tag.data >> (8 * i));
  return mix(h, std::string_view(data, sizeof data));
}

// The digest of the data a request is answered from changes with a load, not per request: each
// thread keeps the last one.
uint64_t cachedTagDigest(const DataTag& tag) {
  thread_local std::string commit;
  thread_local int64_t commitTime = 0;
  thread_local uint64_t content = 0;
  thread_local uint64_t data = 0;
  // Matches the empty fields above, so a first call with an empty tag already finds the right
  // digest.
  thread_local uint64_t digest = tagDigest({});
  if (tag.commit != commit || tag.commitTime != commitTime || tag.content != content ||
      tag.data != data) {
    // A copy, because the tag only views its commit and that text may be gone by the next request.
    commit.assign(tag.commit);
    commitTime = tag.commitTime;
    content = tag.content;
    data = tag.data;
    digest = tagDigest(tag);
  }
  return digest;
}

}  // namespace

namespace {

std::string etagOf(const DataTag& tag, std::string_view path,
                   std::span<const std::string_view> selectors) {
  uint64_t h = mix(cachedTagDigest(tag), path);
  for (std::string_view s : selectors) h = mix(h, s);
  static constexpr char hex[] = "0123456789abcdef";
  std::string etag = "W/\"0000000000000000\"";
  // The highest four bits come first and the digits start after the three characters W/": a digest
  // of 0x1f gives W/"000000000000001f".
  for (int i = 0; i < 16; ++i) etag[3 + i] = hex[(h >> (60 - 4 * i)) & 15];
  return etag;
}

std::optional<std::chrono::system_clock::time_point> lastModifiedOf(const DataTag& tag) {
  if (tag.commitTime <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(tag.commitTime));
}

// ETag, Last-Modified (when the commit time is known) and Vary, in this order.
void setValidators(http::Headers& h, const std::string& etag, const DataTag& tag) {
  h.Set("ETag", etag);
  if (tag.commitTime > 0) h.Set("Last-Modified", httpDate(tag.commitTime));
  h.Set("Vary", "Accept-Encoding");
}

void logNotModified(const http::Request& r, std::string_view etag) {
  if (log::Enabled(log::Level::Debug))
    log::Debug("HTTP Not Modified", {{"URL", r.target}, {"ETag", etag}, {"Remote", r.remote}});
}

bool answerNotModified(http::ResponseWriter& w, const http::Request& r, const DataTag& tag,
                       std::span<const std::string_view> selectors) {
  std::string etag = etagOf(tag, r.path, selectors);
  // Set before the check, so that the 304 carries them and, when the copy is not current, they are
  // already in place for the answer the handler writes.
  setValidators(w.Header(), etag, tag);
  if (!http::NotModified(r.headers, etag, lastModifiedOf(tag))) return false;
  logNotModified(r, etag);
  w.WriteHeader(304);
  return true;
}

}  // namespace

std::string AnswerETag(const DataTag& tag, std::string_view path,
                       std::initializer_list<std::string_view> selectors) {
  return etagOf(tag, path, {selectors.begin(), selectors.size()});
}

bool AnswerNotModified(http::ResponseWriter& w, const http::Request& r, const DataTag& tag,
                       std::initializer_list<std::string_view> selectors) {
  return answerNotModified(w, r, tag, {selectors.begin(), selectors.size()});
}

// Works in two passes, since offsets are known only once the file is made. With parts of 40000
// plain and 5000 deflated bytes, then 200000 and 50000, the first pass numbers the first plain 0,
// the second plain 1 and its deflated 2; the 5000 bytes are below kSealedMinSize and keep kNone.
SealedParts::SealedParts(std::span<const Source> parts) {
  std::vector<std::string_view> bytes;
  parts_.resize(parts.size());
  size_t i = 0;
  for (const Source& p : parts) {
    SealedPart& s = parts_[i++];
    if (p.plain.size() >= kSealedMinSize) {
      s.plain = bytes.size();
      bytes.push_back(p.plain);
    }
    if (p.gzip && p.gzip->deflated.size() >= kSealedMinSize) {
      s.deflated = bytes.size();
      bytes.push_back(p.gzip->deflated);
    }
  }
  if (!bytes.empty()) file_ = SealedFile::Make(bytes);
  // Until now the places were numbers of the parts in the file; they become offsets.
  for (SealedPart& s : parts_) {
    // Without a file the numbers of the first pass must go, or they would be read as offsets.
    if (!file_) {
      s = SealedPart();
      continue;
    }
    s.fd = file_->Fd();
    if (s.plain != SealedPart::kNone) {
      // The bytes are fetched by number before the next line replaces that number with the offset.
      s.plainBytes = file_->Part(s.plain);
      s.plain = file_->Offset(s.plain);
    }
    if (s.deflated != SealedPart::kNone) {
      s.deflatedBytes = file_->Part(s.deflated);
      s.deflated = file_->Offset(s.deflated);
    }
  }
}

// The sources view the owners' strings, so the file is made before anything is freed. Only bytes
// that reached the file are released; a segment keeps its other fields, such as the size that
// preparedGzip compares.
SealedParts SealedParts::Take(std::initializer_list<Owned> parts) {
  std::vector<Source> sources;
  sources.reserve(parts.size());
  for (const Owned& p : parts) sources.push_back({*p.plain, p.gzip});
  SealedParts sealed(sources);
  size_t i = 0;
  for (const Owned& p : parts) {
    const SealedPart& s = sealed.parts_[i++];
    // Swapping with a new string gives the memory back, where clear() would keep the capacity.
    if (s.plain != SealedPart::kNone) std::string().swap(*p.plain);
    if (s.deflated != SealedPart::kNone) std::string().swap(p.gzip->deflated);
  }
  return sealed;
}

uint64_t SealedParts::Bytes() const {
  return file_ ? file_->Size() : 0;
}

namespace {

// Appends prepared bytes without a copy: from the sealed file when it holds them.
void writePreparedBytes(http::ResponseWriter& w, const std::shared_ptr<const void>& owner,
                        std::string_view bytes, const SealedPart* sealed,
                        uint64_t SealedPart::*at) {
  if (sealed && sealed->*at != SealedPart::kNone)
    return w.WriteFile(owner, bytes, sealed->fd, sealed->*at);
  w.WriteShared(owner, bytes);
}

// Sizes must be taken from here too: once Take has released a part, its bytes in memory are empty.
std::string_view plainOf(const PreparedPart& p) {
  return p.sealed ? p.sealed->Plain(p.plain) : p.plain;
}

// Whether the parts go as one gzip stream to this request: when each has its segment made
// whole or is made per request, and the request accepts gzip for their size.
bool preparedGzip(const http::Request& r, std::initializer_list<PreparedPart> parts) {
  size_t size = 0;
  for (const PreparedPart& p : parts) {
    const size_t plain = plainOf(p).size();
    size += plain;
    // A segment that does not cover the part's current bytes, such as one never filled, sends the
    // whole answer plain, because the parts share one coding.
    if (p.gzip && p.gzip->size != plain) return false;
  }
  return wantsGzip(r, size, kGzipMinSize);
}

void writePreparedBody(http::ResponseWriter& w, const std::shared_ptr<const void>& owner,
                       std::initializer_list<PreparedPart> parts, bool gz) {
  // A part without a segment is not covered by `owner`, so it is copied rather than shared.
  if (!gz) {
    for (const PreparedPart& p : parts) {
      if (p.gzip)
        writePreparedBytes(w, owner, plainOf(p), p.sealed, &SealedPart::plain);
      else
        w.Write(p.plain);
    }
    return;
  }
  // The gzip trailer holds a checksum and length over all plain bytes, so each part must be added
  // to the stream and written in the same order, with End last.
  w.Write(gzip::kHeader);
  gzip::Stream stream;
  std::string stored;
  for (const PreparedPart& p : parts) {
    if (p.gzip) {
      stream.Add(*p.gzip);
      std::string_view deflated =
          p.sealed ? p.sealed->Deflated(p.gzip->deflated) : std::string_view(p.gzip->deflated);
      if (!deflated.empty())
        writePreparedBytes(w, owner, deflated, p.sealed, &SealedPart::deflated);
      continue;
    }
    stored.clear();
    // A stored block has a limited length, so longer parts are cut: 2 * kStoredMax + 1 bytes
    // become three blocks. An empty part adds none.
    for (size_t pos = 0; pos < p.plain.size(); pos += gzip::kStoredMax)
      stream.AddStored(p.plain.substr(pos, gzip::kStoredMax), stored);
    w.Write(stored);
  }
  w.Write(stream.End());
}

}  // namespace

void WritePrepared(http::ResponseWriter& w, const http::Request& r,
                   const std::shared_ptr<const void>& owner,
                   std::initializer_list<PreparedPart> parts) {
  const bool gz = preparedGzip(r, parts);
  if (gz) w.Header().Set("Content-Encoding", "gzip");
  writePreparedBody(w, owner, parts, gz);
}

PreparedHeads::PreparedHeads(const DataTag& tag, std::string path,
                             std::initializer_list<std::string_view> selectors,
                             std::span<const Field> content)
    : path_(std::move(path)), commit_(tag.commit), tag_(tag) {
  // The copied tag still views the caller's commit; it is pointed at the own copy, which lives as
  // long as this object.
  tag_.commit = commit_;
  for (std::string_view s : selectors) selectors_.emplace_back(s);
  for (const Field& f : content) content_.emplace_back(f.first, f.second);
  etag_ = etagOf(tag_, path_, {selectors.begin(), selectors.size()});
  lastModified_ = lastModifiedOf(tag_);
  // The fields in the order the generic way sets them.
  http::Headers h;
  // One set of headers grows and is rendered at each stage, so the order matters: the 304 before
  // the content fields, the plain 200 before Content-Encoding.
  setValidators(h, etag_, tag_);
  notModified_ = http::PreparedHead(304, h);
  for (const auto& [name, value] : content_) h.Set(name, value);
  plain_ = http::PreparedHead(200, h);
  h.Set("Content-Encoding", "gzip");
  gzip_ = http::PreparedHead(200, h);
}

bool PreparedHeads::Serves(const http::Request& r) const {
  // The test for an empty path keeps default-made heads from serving a request whose path is empty
  // as well.
  return !path_.empty() && r.path == path_;
}

bool AnswerNotModified(http::ResponseWriter& w, const http::Request& r,
                       const PreparedHeads& heads) {
  // The path is part of the ETag, so a request by another path needs its own tag computed and
  // cannot use the prepared one.
  if (!heads.Serves(r)) {
    std::vector<std::string_view> selectors(heads.selectors_.begin(), heads.selectors_.end());
    // The commit from this object's own text: heads copied or moved keep the view of another's.
    DataTag tag = heads.tag_;
    tag.commit = heads.commit_;
    return answerNotModified(w, r, tag, selectors);
  }
  if (!http::NotModified(r.headers, heads.etag_, heads.lastModified_)) return false;
  logNotModified(r, heads.etag_);
  w.WritePreparedHead(heads.notModified_);
  return true;
}

void WritePrepared(http::ResponseWriter& w, const http::Request& r,
                   const std::shared_ptr<const void>& owner, const PreparedHeads& heads,
                   std::initializer_list<PreparedPart> parts) {
  if (!heads.Serves(r)) {
    // The validators are already in the writer's headers from AnswerNotModified, which took the
    // generic way for the same request.
    for (const auto& [name, value] : heads.content_) w.Header().Set(name, value);
    return WritePrepared(w, r, owner, parts);
  }
  const bool gz = preparedGzip(r, parts);
  w.WritePreparedHead(gz ? heads.gzip_ : heads.plain_);
  writePreparedBody(w, owner, parts, gz);
}

void WriteMade(http::ResponseWriter& w, const http::Request& r,
               std::shared_ptr<const std::string> body) {
  // A null body writes nothing. A plain one is shared with the writer, not copied.
  if (!body || !wantsGzip(r, body->size(), kGzipMadeMinSize)) {
    if (body) w.WriteShared(body);
    return;
  }
  w.Header().Set("Content-Encoding", "gzip");
  w.WriteShared(std::make_shared<const std::string>(gzip::Compress(*body)));
}

void WriteMade(http::ResponseWriter& w, const http::Request& r, std::string_view body) {
  if (!wantsGzip(r, body.size(), kGzipMadeMinSize)) return w.Write(body);
  w.Header().Set("Content-Encoding", "gzip");
  w.Write(gzip::Compress(body));
}

void WriteMadeStream(http::ResponseWriter& w, const http::Request& r,
                     http::ResponseWriter::BodySource next) {
  // Without gzip there is nothing to decide, so the source is passed on with no part made yet.
  if (!accepted(r).gzip) return w.WriteStream(std::move(next));
  auto first = std::make_shared<std::string>();
  // The coding must be settled before the headers go out, so one part is made early. A single part
  // of 300 bytes goes plain; 300 bytes with more to follow go as gzip, as the total is unknown.
  const bool more = next(*first);
  if (!more && !wantsGzip(r, first->size(), kGzipMadeMinSize)) {
    // Hands over the part already made and reports the end, so `next` is not called again.
    w.WriteStream([first](std::string& out) {
      out.swap(*first);
      return false;
    });
    return;
  }
  w.Header().Set("Content-Encoding", "gzip");
  auto z = std::make_shared<gzip::Deflater>();
  w.WriteStream(
      [first, more, next = std::move(next), z, part = std::string()](std::string& out) mutable {
        // The first call compresses the part made above and drops it; later calls ask the source.
        // The last part is flagged to the deflater, so a single large part finishes the stream in
        // this branch.
        if (first) {
          z->Add(*first, !more, out);
          first.reset();
          return more;
        }
        part.clear();
        const bool further = next(part);
        z->Add(part, !further, out);
        return further;
      });
}

void WriteNotReady(http::ResponseWriter& w, std::string_view reason) {
  WriteNotReady(w, reason, std::chrono::seconds(notReadyRetry.load(std::memory_order_relaxed)));
}

void WriteNotReady(http::ResponseWriter& w, std::string_view reason, std::chrono::seconds retry) {
  char seconds[24];
  // A 64-bit count takes at most 20 characters with its sign, so the buffer holds any value and
  // `ec` is not looked at.
  auto [end, ec] = std::to_chars(seconds, seconds + sizeof seconds, retry.count());
  w.Header().Set("Retry-After", std::string_view(seconds, static_cast<size_t>(end - seconds)));
  w.Header().Set("Access-Control-Allow-Origin", "*");
  http::Error(w, reason, 503);
}

void SetNotReadyRetry(std::chrono::seconds after) {
  // Zero and negative intervals become 1, so clients are not told to retry at once. The other
  // overload sends its `retry` as given.
  notReadyRetry.store(std::max<int64_t>(after.count(), 1), std::memory_order_relaxed);
}

}  // namespace morvane
