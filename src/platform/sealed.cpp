/*
 * Copies byte ranges into an anonymous memory file, seals it and maps it read-only. Make takes
 * these steps in order and, at the first that fails, returns null with the descriptor closed. The
 * object it returns owns descriptor and mapping until its destructor releases both.
 */
#include "platform/sealed.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/log.hpp"

namespace morvane {

namespace {

std::atomic<bool> warned{false};

// Reads errno, so callers run it before close, which could overwrite the value.
void warnOnce(const char* step) {
  if (warned.exchange(true)) return;
  log::Warn("Sealed memory file unavailable, prepared answers are copied",
            {{"step", step}, {"error", std::strerror(errno)}});
}

// A write may take fewer bytes than offered, so the loop goes on with the rest; an empty part
// writes nothing and succeeds.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::shared_ptr<const SealedFile> SealedFile::Make(std::span<const std::string_view> parts) {
  int fd = ::memfd_create("morvane-prepared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    warnOnce("memfd_create");
    return nullptr;
  }
  // Parts of 3, 0 and 5 bytes give 0, 3, 3, 8: part i ends where entry i + 1 begins.
  std::vector<uint64_t> offsets;
  offsets.reserve(parts.size() + 1);
  uint64_t at = 0;
  for (std::string_view p : parts) {
    offsets.push_back(at);
    if (!writeAll(fd, p)) {
      warnOnce("write");
      ::close(fd);
      return nullptr;
    }
    at += p.size();
  }
  offsets.push_back(at);
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    warnOnce("seal");
    ::close(fd);
    return nullptr;
  }
  // An empty file has nothing to map; a mapping of one byte stands for it.
  void* map = ::mmap(nullptr, at > 0 ? at : 1, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    warnOnce("mmap");
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<const SealedFile>(
      new SealedFile(fd, static_cast<const char*>(map), std::move(offsets)));
}

SealedFile::~SealedFile() {
  ::munmap(const_cast<char*>(map_), Size() > 0 ? Size() : 1);
  ::close(fd_);
}

}  // namespace morvane
