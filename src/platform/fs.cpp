#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace morvane {

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  std::free(real);
  return out;
}

bool IsWithin(std::string_view real, std::string_view root) {
  if (root == "/" || real == root) return true;
  return real.size() > root.size() && real.starts_with(root) && real[root.size()] == '/';
}

bool InsideRoot(const std::string& path, const std::string& root, std::string& resolved) {
  std::string real = RealPath(path);
  if (real.empty()) return true;
  resolved = std::move(real);
  return IsWithin(resolved, root);
}

char* ReadBuffer::Reserve(size_t n) {
  if (n > capacity_) {
    capacity_ = std::max(n, capacity_ * 2);
    data_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  return data_.get();
}

std::string FileRead::Describe(std::string_view path) const {
  std::string text(status == Status::ReadFailed ? "read " : "open ");
  text.append(path).append(": ");
  text.append(status == Status::NotRegular ? "not a regular file" : std::strerror(error));
  return text;
}

FileRead ReadRegularFile(const std::string& path, ReadBuffer& buffer) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.status = FileRead::Status::CannotOpen;
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.status = FileRead::Status::CannotOpen;
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.status = FileRead::Status::NotRegular;
  }
  if (out.status != FileRead::Status::Read) {
    ::close(fd);
    return out;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char* data = buffer.Reserve(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = FileRead::Status::ReadFailed;
      out.error = errno;
    }
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.bytes = {data, got};
  return out;
}

}  // namespace morvane
