// Bytes copied once into a sealed memory file, which the kernel hands to a socket page by page
// (sendfile) where a write would copy them out of the process on every answer. The file is
// sealed against writes, growth and shrinking, so that nothing can change bytes that an answer
// in flight still sends. The process reads the bytes, where it must, through a read-only
// mapping of the file, whose pages count in its resident size only once they are read: the
// bytes need no copy in the heap beside the file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace morvane {

class SealedFile {
 public:
  // A file of `parts` one after another; null when the system makes no sealed memory files or
  // the copy failed, which is logged once per process.
  static std::shared_ptr<const SealedFile> Make(std::span<const std::string_view> parts);
  ~SealedFile();
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  int Fd() const { return fd_; }
  // Where part `i` begins in the file.
  uint64_t Offset(size_t i) const { return offsets_[i]; }
  uint64_t Size() const { return offsets_.back(); }
  // The bytes of part `i`, read through the mapping.
  std::string_view Part(size_t i) const {
    return {map_ + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
  }

 private:
  SealedFile(int fd, const char* map, std::vector<uint64_t> offsets)
      : fd_(fd), map_(map), offsets_(std::move(offsets)) {}

  int fd_;
  const char* map_;                // the whole file, read-only
  std::vector<uint64_t> offsets_;  // one per part, and the file's size last
};

}  // namespace morvane
