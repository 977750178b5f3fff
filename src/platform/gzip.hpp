// gzip content coding (RFC 1952) over zlib's deflate. An answer rendered once is kept as
// segments: raw deflate blocks of one part of the answer, compressed without reference to
// what comes before and ending on a byte boundary, so that a request sends them one after
// another, with small per-request bytes between them as stored blocks, framed by a constant
// header and an end of ten bytes whose checksum is combined from the segments'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::gzip {

// The ten bytes that start every gzip stream made here (no name, no time, unknown system).
inline constexpr std::string_view kHeader{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10};

struct Segment {
  std::string deflated;  // non-final deflate blocks, ending on a byte boundary
  uint32_t crc = 0;      // CRC-32 of the plain bytes
  uint64_t size = 0;     // number of plain bytes
  // What a stream's CRC is multiplied by to have the segment appended (zlib's
  // crc32_combine_gen of its size), made once so that appending costs one multiplication;
  // 0 when not made.
  uint32_t shift = 0;
};

// Levels: answers made per request take the fastest; prepared answers are compressed once per
// load at zlib's default, whose ratio on the ROA answers is that of level 9 at a third of the
// time (bench/query/gzip_bench.cpp).
inline constexpr int kPreparedLevel = 6;
inline constexpr int kRequestLevel = 1;

// The segment of `plain`. An empty `plain` gives an empty segment.
Segment Deflate(std::string_view plain, int level = kPreparedLevel);

// The same for a large `plain`, in parts of at least kSideBySideMin bytes compressed side by
// side (platform/parallel.hpp), each without reference to the one before: megabytes compressed
// in a fraction of the time, a little larger.
inline constexpr size_t kSideBySideMin = 1 << 20;
Segment DeflateSideBySide(std::string_view plain, int level = kPreparedLevel);
// The segment of the plain bytes of `parts` one after another.
Segment Join(const std::vector<Segment>& parts);

// Bytes a stored block adds to the data it carries.
inline constexpr size_t kStoredOverhead = 5;
// The largest data a stored block carries.
inline constexpr size_t kStoredMax = 65535;

// Builds the end of a stream part by part, in the order the parts are sent.
class Stream {
 public:
  void Add(const Segment& s);
  // Appends `plain` (at most kStoredMax bytes) as a stored block to `out`: the per-request
  // bytes between segments.
  void AddStored(std::string_view plain, std::string& out);
  // The final empty block and the trailer (CRC-32 and size of everything added).
  std::string_view End();

 private:
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  char end_[10];
};

// A whole gzip stream of `plain`.
std::string Compress(std::string_view plain, int level = kRequestLevel);

// One gzip stream of an answer made in parts: each part is compressed with what came before
// it as context and flushed, so that it can be sent before the next part is made.
class Deflater {
 public:
  explicit Deflater(int level = kRequestLevel);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // Appends the compressed bytes of `plain` to `out`, the header before the first part; with
  // `last`, the end of the stream after them.
  void Add(std::string_view plain, bool last, std::string& out);

 private:
  struct Zlib;
  std::unique_ptr<Zlib> z_;  // none when zlib could not be set up: stored blocks then
  bool started_ = false;
  Stream stream_;
};

}  // namespace morvane::gzip
