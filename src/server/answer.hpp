// Validators and content coding of the API's answers. An answer is named by the data it was
// made from (the registry commit, a digest of further inputs such as the filter lists, and
// what in the request selects it), so every server on the same data gives the same ETag and
// Last-Modified; a client whose copy is current gets 304, and a client that accepts gzip gets
// it for answers large enough to gain from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gzip.hpp"
#include "platform/http/http.hpp"
#include "platform/sealed.hpp"

namespace morvane {

// Answers smaller than this go plain even to clients that accept gzip, unless they refuse
// identity: the coding's framing would eat most of the gain.
inline constexpr size_t kGzipMinSize = 1024;
// Answers made per request pay for their compression from the same size on: with a deflate
// state kept per thread, the fast level compresses 1 KB of JSON in about 17 µs and saves about
// 730 bytes, 44 bytes per µs, more than a 100 Mbit/s link carries in that time (12.5 per µs);
// below it the gain shrinks to a few hundred bytes (bench/query/gzip_bench.cpp).
inline constexpr size_t kGzipMadeMinSize = 1024;

struct DataTag {
  std::string_view commit;
  int64_t commitTime = 0;  // the commit's committer date in Unix seconds; 0 when unknown
  uint64_t content = 0;    // a digest of inputs beyond the commit that select the answer
  // A digest of the registry data read (Registry::DataDigest): it names the data in place of
  // an empty commit (git could not say which commit was loaded), so that the tag still
  // changes with the data. Unused when there is a commit.
  uint64_t data = 0;
};

// A digest of bytes that is the same on every machine and in every process (FNV-1a, 64 bits).
uint64_t Digest(std::string_view bytes, uint64_t seed = 14695981039346656037ull);

// The weak entity-tag W/"<16 hex digits>" of an answer: the tag, the request's path and the
// request's `selectors` (query parameters that change the answer, as the handler names them).
std::string AnswerETag(const DataTag& tag, std::string_view path,
                       std::initializer_list<std::string_view> selectors);

// Sets ETag, Last-Modified (when the commit time is known) and Vary: Accept-Encoding. When the
// request's copy is current, also answers 304 with no body and returns true: the handler then
// writes nothing more.
bool AnswerNotModified(http::ResponseWriter& w, const http::Request& r, const DataTag& tag,
                       std::initializer_list<std::string_view> selectors = {});

// Prepared bytes from this size on are also kept in a sealed memory file (platform/sealed.hpp)
// and sent from there without a copy; below it, the copy costs less than the system call.
inline constexpr size_t kSealedMinSize = 32768;

// Where a prepared part's bytes lie in a sealed file: the plain bytes, and the deflated bytes of
// its gzip segment, each at an offset or not there (~0), and the same bytes read through the
// file's mapping.
struct SealedPart {
  static constexpr uint64_t kNone = ~uint64_t{0};
  int fd = -1;
  uint64_t plain = kNone, deflated = kNone;
  std::string_view plainBytes, deflatedBytes;

  // The part's plain bytes: from the file when it holds them, otherwise `kept`, the ones in
  // memory (which SealedParts::Take releases once they are in the file).
  std::string_view Plain(std::string_view kept) const { return plain == kNone ? kept : plainBytes; }
  std::string_view Deflated(std::string_view kept) const {
    return deflated == kNone ? kept : deflatedBytes;
  }
};

// The sealed copies of a data set's prepared parts, made with the data set: one file holding
// each part's plain and deflated bytes that reach kSealedMinSize. Without sealed files (or
// without any large part) every part reads as not copied, and answers copy as before.
class SealedParts {
 public:
  struct Source {
    std::string_view plain;
    const gzip::Segment* gzip = nullptr;
  };
  // A part whose memory is released once it is in the file.
  struct Owned {
    std::string* plain;
    gzip::Segment* gzip = nullptr;
  };
  SealedParts() = default;
  explicit SealedParts(std::initializer_list<Source> parts) : SealedParts(std::span(parts)) {}
  explicit SealedParts(std::span<const Source> parts);
  // Seals the parts as the constructor does, then frees the memory of the bytes that went into
  // the file, which are read from the file from then on: the prepared answers of a large
  // registry are held once, in the file, instead of twice. Where the answers read them,
  // SealedPart::Plain and Deflated find them.
  static SealedParts Take(std::initializer_list<Owned> parts);
  // The copies of part `i` of the list it was made from.
  const SealedPart* At(size_t i) const { return i < parts_.size() ? &parts_[i] : nullptr; }
  // Bytes in the file.
  uint64_t Bytes() const;

 private:
  std::shared_ptr<const SealedFile> file_;
  std::vector<SealedPart> parts_;
};

// One part of an answer rendered once: its bytes and their gzip segment, and where a sealed
// file holds them (the bytes in memory may then have been released: the file's are sent). A
// part without a segment is small and made per request: it is copied, and sent as stored
// blocks in a gzip answer.
struct PreparedPart {
  std::string_view plain;
  const gzip::Segment* gzip = nullptr;
  const SealedPart* sealed = nullptr;
};

// Writes the parts one after another, plain or as one gzip stream as the request accepts;
// `owner` keeps the prepared bytes alive until they are sent. Headers other than
// Content-Encoding are the caller's.
void WritePrepared(http::ResponseWriter& w, const http::Request& r,
                   const std::shared_ptr<const void>& owner,
                   std::initializer_list<PreparedPart> parts);

// The heads of an answer prepared once per load, rendered beside its body for the one path it
// is asked by: 304 with the validators AnswerNotModified sets, and 200 plain and gzip with the
// fields of its content (Content-Type, ...) after them, as the handler would set them. A request
// by another path (one naming the same answer another way) takes the generic way to the same
// fields, so every answer stays as the generic way writes it.
class PreparedHeads {
 public:
  using Field = std::pair<std::string_view, std::string_view>;
  PreparedHeads() = default;  // serves no path: every answer takes the generic way
  PreparedHeads(const DataTag& tag, std::string path,
                std::initializer_list<std::string_view> selectors, std::span<const Field> content);

 private:
  friend bool AnswerNotModified(http::ResponseWriter& w, const http::Request& r,
                                const PreparedHeads& heads);
  friend void WritePrepared(http::ResponseWriter& w, const http::Request& r,
                            const std::shared_ptr<const void>& owner, const PreparedHeads& heads,
                            std::initializer_list<PreparedPart> parts);
  // Whether this request is answered from the prepared heads: it names their path.
  bool Serves(const http::Request& r) const;

  std::string path_;
  std::string commit_;
  DataTag tag_;  // its commit is commit_, read from there where the heads are used
  std::vector<std::string> selectors_;
  std::vector<std::pair<std::string, std::string>> content_;
  std::string etag_;
  std::optional<std::chrono::system_clock::time_point> lastModified_;
  http::PreparedHead notModified_, plain_, gzip_;
};

// AnswerNotModified for the answer of `heads`: the prepared 304 when the request's copy is
// current; otherwise nothing is written yet on the prepared way.
bool AnswerNotModified(http::ResponseWriter& w, const http::Request& r, const PreparedHeads& heads);
// WritePrepared under the prepared head of 200 (plain or gzip, as the request accepts), or on
// the generic way the content fields of `heads` and then the parts.
void WritePrepared(http::ResponseWriter& w, const http::Request& r,
                   const std::shared_ptr<const void>& owner, const PreparedHeads& heads,
                   std::initializer_list<PreparedPart> parts);

// Writes an answer made for this request, compressed with the fast level when the request
// accepts gzip and the answer is at least kGzipMadeMinSize bytes (or refuses identity).
void WriteMade(http::ResponseWriter& w, const http::Request& r,
               std::shared_ptr<const std::string> body);

// The same for an answer made in a buffer of the caller's, which is copied.
void WriteMade(http::ResponseWriter& w, const http::Request& r, std::string_view body);

// Writes an answer made in parts (ResponseWriter::WriteStream) as WriteMade does: to a request
// that accepts gzip, the first part is made here, and an answer of one part under
// kGzipMadeMinSize goes plain; any other goes as one gzip stream, compressed part by part.
void WriteMadeStream(http::ResponseWriter& w, const http::Request& r,
                     http::ResponseWriter::BodySource next);

// The answer of an endpoint whose data is not there yet (no registry loaded, no ROA set
// compiled), so that no client takes an empty answer for the real one: 503 with Retry-After,
// the plain-text `reason` and a line feed, "text/plain; charset=utf-8", "nosniff" and
// Access-Control-Allow-Origin "*" (pages on other origins may read why).
void WriteNotReady(http::ResponseWriter& w, std::string_view reason);
// The same for data that comes without a load (an index built after it): `retry` as Retry-After.
void WriteNotReady(http::ResponseWriter& w, std::string_view reason, std::chrono::seconds retry);
// The Retry-After of WriteNotReady: the refresh interval, since only a new load brings the data
// (60 seconds until set). Set at start-up, before the server answers.
void SetNotReadyRetry(std::chrono::seconds after);

}  // namespace morvane
