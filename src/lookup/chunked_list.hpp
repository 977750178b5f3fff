// A sorted list kept in chunks of a few thousand elements, for the look-up indexes that an
// incremental reload patches instead of building them again: a patched list shares every chunk
// the patch left alone with the list it was made from, so that a patch costs the chunks it
// touches and not the whole list. A list built whole keeps its elements in one array whose
// parts its chunks are; a patch gives the chunks it makes arrays of their own. An array lives
// as long as a list holds a part of it: what a series of patches keeps alive beside the
// elements in use is the rest of the arrays of which a chunk is in use (the whole build's, and
// those of patches that made several chunks), until the list is built whole again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace morvane {

template <typename T>
class ChunkedList {
 public:
  static constexpr size_t kDefaultChunk = 512;

  ChunkedList() = default;
  // The elements of `sorted`, in chunks of `chunk`.
  explicit ChunkedList(std::vector<T> sorted, size_t chunk = kDefaultChunk) : chunk_(chunk) {
    append(std::move(sorted), chunks_);
    size_ = count(chunks_);
  }

  size_t size() const { return size_; }
  size_t Chunks() const { return chunks_.size(); }
  // Bytes of the elements the list holds.
  size_t Bytes() const { return size_ * sizeof(T); }

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    Iterator() = default;
    const T& operator*() const { return list_->chunks_[c_].data[i_]; }
    const T* operator->() const { return &**this; }
    Iterator& operator++() {
      if (++i_ == list_->chunks_[c_].size) {
        ++c_;
        i_ = 0;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const Iterator& o) const { return c_ == o.c_ && i_ == o.i_; }

   private:
    friend class ChunkedList;
    Iterator(const ChunkedList* list, size_t c, size_t i) : list_(list), c_(c), i_(i) {}
    const ChunkedList* list_ = nullptr;
    size_t c_ = 0, i_ = 0;
  };
  Iterator begin() const { return {this, 0, 0}; }
  Iterator end() const { return {this, chunks_.size(), 0}; }

  // The first element for which `below` is false; `below` must hold for a first part of the
  // list and for nothing after it.
  template <typename Below>
  Iterator PartitionPoint(Below below) const {
    auto c = std::partition_point(chunks_.begin(), chunks_.end(),
                                  [&](const Chunk& k) { return below(k.data[k.size - 1]); });
    if (c == chunks_.end()) return end();
    const T* at = std::partition_point(c->data, c->data + c->size, below);
    return {this, static_cast<size_t>(c - chunks_.begin()), static_cast<size_t>(at - c->data)};
  }

  // The list with `removed` (elements of this list, compared with ==) taken out and `added` put
  // in, both sorted by `less`, the list's order: a strict order of the list's elements, under
  // which a removed element and the one that replaces it may be equal. None when a removed
  // element is not in the list.
  template <typename Less>
  std::optional<ChunkedList> Patched(std::span<const T> removed, std::span<const T> added,
                                     Less less) const {
    ChunkedList out;
    out.chunk_ = chunk_;
    out.chunks_.reserve(chunks_.size() + 1);
    std::vector<T> carry;
    size_t r = 0, a = 0;
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const Chunk& k = chunks_[c];
      const bool last = c + 1 == chunks_.size();
      // The edits up to the chunk's last element are the chunk's; the last takes the rest.
      auto mine = [&](std::span<const T> edits, size_t from) {
        while (from < edits.size() && (last || !less(k.data[k.size - 1], edits[from]))) ++from;
        return from;
      };
      const size_t rEnd = mine(removed, r), aEnd = mine(added, a);
      if (rEnd == r && aEnd == a && carry.empty()) {
        out.chunks_.push_back(k);
        continue;
      }
      std::vector<T> merged = std::move(carry);
      carry.clear();
      merged.reserve(merged.size() + k.size + (aEnd - a));
      // The elements between two edits are copied as they are; each edit's place is found by a
      // binary search, so that a patch compares few elements (each compare reads an object).
      const T* at = k.data;
      const T* const end = k.data + k.size;
      while (r < rEnd || a < aEnd) {
        // Of a removed element and the one that replaces it, the removal comes first.
        const bool removal = r < rEnd && (a == aEnd || !less(added[a], removed[r]));
        const T& x = removal ? removed[r] : added[a];
        const T* p = std::partition_point(at, end, [&](const T& e) { return less(e, x); });
        merged.insert(merged.end(), at, p);
        at = p;
        if (!removal) {
          merged.push_back(added[a++]);
          continue;
        }
        if (at == end || !(*at == x)) return std::nullopt;
        ++at;
        ++r;
      }
      merged.insert(merged.end(), at, end);
      // A chunk that shrank to a quarter is joined with the next, so that chunks stay large.
      if (merged.size() < chunk_ / 4 && !last)
        carry = std::move(merged);
      else
        out.append(std::move(merged), out.chunks_);
    }
    if (chunks_.empty()) {
      if (!removed.empty()) return std::nullopt;
      out.append(std::vector<T>(added.begin(), added.end()), out.chunks_);
    }
    out.size_ = count(out.chunks_);
    return out;
  }

 private:
  struct Chunk {
    std::shared_ptr<const std::vector<T>> owner;
    const T* data;
    size_t size;
  };

  // Adds `elements` as chunks of about chunk_ elements that share one array.
  void append(std::vector<T> elements, std::vector<Chunk>& to) const {
    if (elements.empty()) return;
    auto owner = std::make_shared<const std::vector<T>>(std::move(elements));
    const size_t n = owner->size();
    const size_t pieces = std::max<size_t>(1, n / std::max<size_t>(chunk_, 1));
    for (size_t p = 0; p < pieces; ++p) {
      const size_t b = n * p / pieces, e = n * (p + 1) / pieces;
      to.push_back({owner, owner->data() + b, e - b});
    }
  }
  static size_t count(const std::vector<Chunk>& chunks) {
    size_t n = 0;
    for (const Chunk& k : chunks) n += k.size;
    return n;
  }

  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t chunk_ = kDefaultChunk;
};

}  // namespace morvane
