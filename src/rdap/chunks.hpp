// A sorted list held in chunks that successive versions share: a patch copies only the chunks
// its removals and additions fall into, and every other chunk is the previous version's, so a
// small change costs a few chunks however long the list is. Read by position, as one list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace morvane {

template <typename T>
class SortedChunks {
 public:
  // Elements per chunk as built; a patched chunk is split once it holds twice as many.
  static constexpr size_t kChunk = 1024;

  // The list of `sorted`, in chunks.
  void Assign(const std::vector<T>& sorted) {
    chunks_.clear();
    for (size_t at = 0; at < sorted.size(); at += kChunk) {
      const size_t end = std::min(sorted.size(), at + kChunk);
      chunks_.push_back(
          std::make_shared<const std::vector<T>>(sorted.begin() + at, sorted.begin() + end));
    }
    index();
  }

  size_t size() const { return starts_.empty() ? 0 : starts_.back(); }
  const T& operator[](size_t i) const {
    const size_t c = chunkOf(i);
    return (*chunks_[c])[i - starts_[c]];
  }

  // The position of the first element for which `pred` is false, `pred` being true for every
  // element before some position and false from there on.
  template <typename Pred>
  size_t PartitionPoint(Pred&& pred) const {
    // The first chunk whose last element fails, then the first element in it that fails.
    auto c = std::partition_point(chunks_.begin(), chunks_.end(),
                                  [&](const auto& chunk) { return pred(chunk->back()); });
    if (c == chunks_.end()) return size();
    auto in = std::partition_point((*c)->begin(), (*c)->end(), pred);
    const size_t at = static_cast<size_t>(c - chunks_.begin());
    return starts_[at] + static_cast<size_t>(in - (*c)->begin());
  }

  // Calls f(element) from position `from` on while it returns true.
  template <typename F>
  void ForEachFrom(size_t from, F&& f) const {
    if (from >= size()) return;
    size_t c = chunkOf(from);
    size_t in = from - starts_[c];
    for (; c < chunks_.size(); ++c, in = 0)
      for (; in < chunks_[c]->size(); ++in)
        if (!f((*chunks_[c])[in])) return;
  }

  // This list without the elements `remove` names (each equal to one of it) and with those of
  // `add`, both sorted by `less`, the order of the list; the chunks neither touches are shared.
  template <typename Less>
  SortedChunks Patched(std::span<const T> remove, std::span<const T> add, Less less) const {
    SortedChunks out;
    size_t r = 0, a = 0;
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const std::vector<T>& chunk = *chunks_[c];
      const bool last = c + 1 == chunks_.size();
      // Removals up to this chunk's last element, additions before the next chunk's first.
      size_t rEnd = r, aEnd = a;
      while (rEnd < remove.size() && (last || !less(chunk.back(), remove[rEnd]))) ++rEnd;
      while (aEnd < add.size() && (last || less(add[aEnd], chunks_[c + 1]->front()))) ++aEnd;
      if (rEnd == r && aEnd == a) {
        out.chunks_.push_back(chunks_[c]);
        continue;
      }
      out.split(merged(chunk, remove.subspan(r, rEnd - r), add.subspan(a, aEnd - a), less));
      r = rEnd;
      a = aEnd;
    }
    if (chunks_.empty() && !add.empty()) out.split({add.begin(), add.end()});
    out.index();
    return out;
  }

 private:
  template <typename Less>
  static std::vector<T> merged(const std::vector<T>& chunk, std::span<const T> remove,
                               std::span<const T> add, Less less) {
    std::vector<T> kept;
    kept.reserve(chunk.size() + add.size());
    size_t r = 0;
    for (const T& e : chunk) {
      if (r < remove.size() && e == remove[r]) {
        ++r;
        continue;
      }
      kept.push_back(e);
    }
    std::vector<T> out;
    out.reserve(kept.size() + add.size());
    std::merge(kept.begin(), kept.end(), add.begin(), add.end(), std::back_inserter(out), less);
    return out;
  }

  // Appends `elements` as chunks of at most 2 * kChunk, none empty.
  void split(std::vector<T> elements) {
    if (elements.empty()) return;
    const size_t parts = (elements.size() + 2 * kChunk - 1) / (2 * kChunk);
    if (parts == 1) {
      chunks_.push_back(std::make_shared<const std::vector<T>>(std::move(elements)));
      return;
    }
    const size_t each = (elements.size() + parts - 1) / parts;
    for (size_t at = 0; at < elements.size(); at += each) {
      const size_t end = std::min(elements.size(), at + each);
      chunks_.push_back(
          std::make_shared<const std::vector<T>>(elements.begin() + at, elements.begin() + end));
    }
  }

  void index() {
    starts_.assign(1, 0);
    for (const auto& c : chunks_) starts_.push_back(starts_.back() + c->size());
  }

  size_t chunkOf(size_t i) const {
    return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) -
                               starts_.begin()) -
           1;
  }

  std::vector<std::shared_ptr<const std::vector<T>>> chunks_;
  std::vector<size_t> starts_;  // each chunk's first position, and the size last
};

}  // namespace morvane
