// Compressed posting lists: ascending 32-bit ids stored as the varint-coded gaps between them,
// in blocks of 128, with a table of where each block after the first begins, so that a search
// for one id decodes one block instead of the list. The pattern indexes keep every list this
// way; raw ids would take about three times the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane::postings {

inline constexpr uint32_t kBlock = 128;

// Appends the list `ids[0 .. n)`, ascending and without repeats, to `out`. A reader needs the
// offset where it began and `n`.
void Append(const uint32_t* ids, uint32_t n, std::vector<uint8_t>& out);

// Appends the ids of the list of `n` ids at `list` to `out`.
void Decode(const uint8_t* list, uint32_t n, std::vector<uint32_t>& out);

// Appends `n` and the gaps of `ids[0 .. n)`, ascending and without repeats, to `out`, without a
// block table: for short lists that are only ever read whole, one after another, so that a
// reader needs to know where only some of them begin and counts its way to the others.
void AppendCounted(const uint32_t* ids, uint32_t n, std::vector<uint8_t>& out);
// Where the counted list after the one at `list` begins.
const uint8_t* SkipCounted(const uint8_t* list);
// Appends the ids of the counted list at `list` to `out`; returns where the next list begins.
const uint8_t* DecodeCounted(const uint8_t* list, std::vector<uint32_t>& out);

// Reads one list forward.
class Cursor {
 public:
  Cursor(const uint8_t* list, uint32_t n);

  // Moves to the first id at or past `id`; false when the list holds none. Each call starts
  // where the last one ended, so `id` must not go down from call to call.
  bool Seek(uint32_t id);
  // The id reached by the last successful Seek.
  uint32_t Value() const { return value_; }

 private:
  // Decodes the next id; false at the end of the list.
  bool next();
  // Where block `b` (from 1) begins: the id before it and the offset of its first gap.
  void skipEntry(uint32_t b, uint32_t& before, uint32_t& offset) const;

  const uint8_t* skips_;
  const uint8_t* data_;
  const uint8_t* at_;
  uint32_t n_, blocks_, read_ = 0, value_ = 0;
};

}  // namespace morvane::postings
