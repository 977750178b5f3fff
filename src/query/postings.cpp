/*
 * Stores ascending ids as varint gaps and reads them back. Append puts the block table ahead of
 * the gaps; its size follows from the count alone, so Decode and Cursor need the same `n` that
 * Append was given. Cursor searches that table and then decodes forward, while the counted form
 * carries its own length and is walked from the front.
 */
#include "query/postings.hpp"

#include <cstring>

namespace morvane::postings {

namespace {

// Bytes of one entry of the block table: the id before the block and its offset.
constexpr size_t kSkipBytes = 8;

// Rounds up: 0 ids give 0 blocks, 128 give 1, 129 give 2.
uint32_t blocksOf(uint32_t n) {
  return (n + kBlock - 1) / kBlock;
}

// Low seven bits first, the high bit marking that more follow: 300 becomes 0xAC 0x02.
void putVarint(uint32_t v, std::vector<uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t getVarint(const uint8_t*& p) {
  uint32_t v = *p & 0x7f;
  // The condition tests the byte just read and steps past it, so `p` ends on the byte after the
  // number.
  for (int shift = 7; *p++ & 0x80; shift += 7) v |= uint32_t{*p & 0x7fu} << shift;
  return v;
}

// Copied bytewise because a table can begin at any offset in the buffer.
void putWord(uint8_t* at, uint32_t v) {
  std::memcpy(at, &v, sizeof v);
}

uint32_t getWord(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

void Append(const uint32_t* ids, uint32_t n, std::vector<uint8_t>& out) {
  const uint32_t blocks = blocksOf(n);
  const size_t table = out.size();
  const size_t data = table + (blocks > 1 ? (blocks - 1) * kSkipBytes : 0);
  out.resize(data);
  uint32_t last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && i % kBlock == 0) {
      // Found anew for each block, since the pushes in between may move the buffer.
      uint8_t* entry = out.data() + table + (i / kBlock - 1) * kSkipBytes;
      putWord(entry, last);
      putWord(entry + 4, static_cast<uint32_t>(out.size() - data));
    }
    putVarint(ids[i] - last, out);
    last = ids[i];
  }
}

void Decode(const uint8_t* list, uint32_t n, std::vector<uint32_t>& out) {
  const uint32_t blocks = blocksOf(n);
  const uint8_t* p = list + (blocks > 1 ? (blocks - 1) * kSkipBytes : 0);
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) out.push_back(v += getVarint(p));
}

void AppendCounted(const uint32_t* ids, uint32_t n, std::vector<uint8_t>& out) {
  putVarint(n, out);
  uint32_t last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    putVarint(ids[i] - last, out);
    last = ids[i];
  }
}

const uint8_t* SkipCounted(const uint8_t* list) {
  // Each gap ends with the one byte of it that has the high bit clear.
  for (uint32_t n = getVarint(list); n > 0; n -= (*list++ & 0x80) == 0) {
  }
  return list;
}

const uint8_t* DecodeCounted(const uint8_t* list, std::vector<uint32_t>& out) {
  uint32_t v = 0;
  for (uint32_t n = getVarint(list); n > 0; --n) out.push_back(v += getVarint(list));
  return list;
}

Cursor::Cursor(const uint8_t* list, uint32_t n) : skips_(list), n_(n), blocks_(blocksOf(n)) {
  data_ = at_ = list + (blocks_ > 1 ? (blocks_ - 1) * kSkipBytes : 0);
}

void Cursor::skipEntry(uint32_t b, uint32_t& before, uint32_t& offset) const {
  const uint8_t* entry = skips_ + (b - 1) * kSkipBytes;
  before = getWord(entry);
  offset = getWord(entry + 4);
}

bool Cursor::next() {
  if (read_ == n_) return false;
  value_ += getVarint(at_);
  ++read_;
  return true;
}

bool Cursor::Seek(uint32_t id) {
  // Until something is read, `value_` is a plain 0 and not an id of the list.
  if (read_ > 0 && value_ >= id) return true;
  // The last block whose ids before it are all below `id` holds the answer, or ends before it.
  uint32_t lo = read_ / kBlock + 1, hi = blocks_;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2, before, offset;
    skipEntry(mid, before, offset);
    if (before < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Only a later block is worth a jump; within the current one, jumping would go back over ids
  // already read.
  if (uint32_t b = lo - 1; b > read_ / kBlock) {
    uint32_t before, offset;
    skipEntry(b, before, offset);
    read_ = b * kBlock;
    value_ = before;
    at_ = data_ + offset;
  }
  while (next())
    if (value_ >= id) return true;
  return false;
}

}  // namespace morvane::postings
