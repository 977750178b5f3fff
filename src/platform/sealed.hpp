// Bytes copied once into a sealed memory file, which the kernel hands to a socket page by page
// (sendfile) where a write would copy them out of the process on every answer. The file is
// sealed against writes, growth and shrinking, so that nothing can change bytes that an answer
// in flight still sends.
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

 private:
  SealedFile(int fd, std::vector<uint64_t> offsets) : fd_(fd), offsets_(std::move(offsets)) {}

  int fd_;
  std::vector<uint64_t> offsets_;  // one per part, and the file's size last
};

}  // namespace morvane
