#include "platform/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/parallel.hpp"

namespace morvane::gzip {

namespace {

// Raw deflate with zlib's default memory, the largest window.
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;

void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Appends the deflate blocks of `plain` to `out`, ending with a sync flush: byte-aligned and
// not final.
void deflateChunk(z_stream& z, std::string_view plain, std::string& out) {
  const size_t start = out.size();
  // The bound is for a finished stream; a sync flush adds at most a few bytes more.
  out.resize(start + deflateBound(&z, static_cast<uLong>(plain.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  size_t produced = start;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = deflate(&z, Z_SYNC_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (z.avail_out != 0 && z.avail_in == 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(produced);
}

bool initDeflate(z_stream& z, int level) {
  return deflateInit2(&z, level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
}

// deflateChunk on a stream of its own. False when zlib could not be set up (out of memory).
bool deflateInto(std::string_view plain, int level, std::string& out) {
  z_stream z{};
  if (!initDeflate(z, level)) return false;
  deflateChunk(z, plain, out);
  deflateEnd(&z);
  return true;
}

void addStored(Stream& stream, std::string_view plain, std::string& out) {
  for (size_t pos = 0; pos < plain.size(); pos += kStoredMax)
    stream.AddStored(plain.substr(pos, kStoredMax), out);
}

uint32_t crcOf(std::string_view plain) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
}

}  // namespace

Segment Deflate(std::string_view plain, int level) {
  Segment s;
  if (plain.empty()) return s;
  s.crc = crcOf(plain);
  s.size = plain.size();
  s.shift = static_cast<uint32_t>(crc32_combine_gen64(static_cast<z_off64_t>(s.size)));
  // Without zlib's state the bytes go as stored blocks, which every decoder reads.
  if (!deflateInto(plain, level, s.deflated)) {
    s.deflated.clear();
    Stream stored;
    addStored(stored, plain, s.deflated);
  }
  // The output was sized for incompressible input: a segment is kept for a whole load, and
  // the slack would be most of it.
  s.deflated.shrink_to_fit();
  return s;
}

Segment Join(const std::vector<Segment>& parts) {
  Segment s;
  size_t bytes = 0;
  for (const Segment& p : parts) bytes += p.deflated.size();
  s.deflated.reserve(bytes);
  for (const Segment& p : parts) {
    if (p.size == 0) continue;
    s.crc = s.size == 0
                ? p.crc
                : static_cast<uint32_t>(crc32_combine(s.crc, p.crc, static_cast<z_off_t>(p.size)));
    s.size += p.size;
    s.deflated += p.deflated;
  }
  if (s.size > 0)
    s.shift = static_cast<uint32_t>(crc32_combine_gen64(static_cast<z_off64_t>(s.size)));
  return s;
}

Segment DeflateSideBySide(std::string_view plain, int level) {
  const size_t parts = std::min(SideBySideThreads(), plain.size() / kSideBySideMin + 1);
  if (parts <= 1) return Deflate(plain, level);
  std::vector<Segment> made(parts);
  const size_t each = (plain.size() + parts - 1) / parts;
  RunSideBySide(parts, [&](size_t i) { made[i] = Deflate(plain.substr(i * each, each), level); });
  return Join(made);
}

void Stream::Add(const Segment& s) {
  if (s.size == 0) return;
  if (size_ == 0)
    crc_ = s.crc;
  else if (s.shift != 0)
    crc_ = static_cast<uint32_t>(crc32_combine_op(crc_, s.crc, s.shift));
  else
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.size)));
  size_ += s.size;
}

void Stream::AddStored(std::string_view plain, std::string& out) {
  if (plain.empty()) return;
  const auto len = static_cast<uint16_t>(plain.size());
  const auto nlen = static_cast<uint16_t>(~len);
  const char block[kStoredOverhead] = {0, static_cast<char>(len & 0xff),
                                       static_cast<char>(len >> 8), static_cast<char>(nlen & 0xff),
                                       static_cast<char>(nlen >> 8)};
  out.append(block, kStoredOverhead);
  out.append(plain.data(), len);
  crc_ = static_cast<uint32_t>(
      crc32(crc_, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(len)));
  size_ += len;
}

std::string_view Stream::End() {
  // A final block with fixed codes holding only the end-of-block code.
  end_[0] = 0x03;
  end_[1] = 0x00;
  putLE32(end_ + 2, crc_);
  putLE32(end_ + 6, static_cast<uint32_t>(size_));
  return {end_, sizeof end_};
}

namespace {

// A deflate state per thread for whole answers compressed per request: setting one up and
// letting it go costs tens of microseconds in page faults, more than compressing a few
// kilobytes; a reset costs a few.
class ThreadDeflate {
 public:
  ~ThreadDeflate() {
    if (ready_) deflateEnd(&z_);
  }
  // The state, reset for a new stream at `level`; none when zlib could not be set up.
  z_stream* Take(int level) {
    if (ready_ && level != level_) {
      deflateEnd(&z_);
      ready_ = false;
    }
    if (!ready_) {
      z_ = z_stream{};
      ready_ = initDeflate(z_, level);
      level_ = level;
      return ready_ ? &z_ : nullptr;
    }
    deflateReset(&z_);
    return &z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  int level_ = 0;
};

}  // namespace

std::string Compress(std::string_view plain, int level) {
  std::string out(kHeader);
  Stream stream;
  Segment body;
  body.crc = crcOf(plain);
  body.size = plain.size();
  thread_local ThreadDeflate state;
  z_stream* z = plain.empty() ? nullptr : state.Take(level);
  if (z) deflateChunk(*z, plain, out);
  if (!plain.empty() && !z) {
    out.resize(kHeader.size());
    addStored(stream, plain, out);
  } else {
    stream.Add(body);
  }
  out.append(stream.End());
  return out;
}

struct Deflater::Zlib {
  z_stream z{};
};

Deflater::Deflater(int level) : z_(std::make_unique<Zlib>()) {
  if (!initDeflate(z_->z, level)) z_.reset();
}

Deflater::~Deflater() {
  if (z_) deflateEnd(&z_->z);
}

void Deflater::Add(std::string_view plain, bool last, std::string& out) {
  if (!started_) out.append(kHeader);
  started_ = true;
  if (!plain.empty()) {
    if (z_) {
      deflateChunk(z_->z, plain, out);
      Segment counted;
      counted.crc = crcOf(plain);
      counted.size = plain.size();
      stream_.Add(counted);
    } else {
      addStored(stream_, plain, out);
    }
  }
  if (last) out.append(stream_.End());
}

}  // namespace morvane::gzip
