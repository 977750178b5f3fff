/*
 * Resolves paths for containment checks, reads regular files into a reusable buffer and lists
 * directories in sorted order. File contents and entry names are handed out as views into storage
 * the caller owns, so that buffer or string must outlive them unchanged. Failures come back as
 * return values, with errno saved before any cleanup call can overwrite it.
 */
#include "platform/fs.hpp"

#include <dirent.h>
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
  // Given a null buffer, realpath allocates the result with malloc, hence the free below.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  std::free(real);
  return out;
}

bool IsWithin(std::string_view real, std::string_view root) {
  // "/" needs its own case: it already ends in the separator, so the test below would look for a
  // second one.
  if (root == "/" || real == root) return true;
  // The separator check keeps "/database" from counting as inside "/data".
  return real.size() > root.size() && real.starts_with(root) && real[root.size()] == '/';
}

bool InsideRoot(const std::string& path, const std::string& root, std::string& resolved) {
  std::string real = RealPath(path);
  if (real.empty()) return true;
  resolved = std::move(real);
  return IsWithin(resolved, root);
}

char* ReadBuffer::Reserve(size_t n) {
  // Growing discards the old contents and invalidates earlier pointers and views. At least
  // doubling limits reallocations: with 1000 bytes held, a request for 1200 allocates 2000.
  if (n > capacity_) {
    capacity_ = std::max(n, capacity_ * 2);
    data_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  return data_.get();
}

void ReadBuffer::Trim(size_t keep) {
  if (capacity_ <= keep) return;
  data_.reset();
  capacity_ = 0;
}

std::string FileRead::Describe(std::string_view path) const {
  std::string text(status == Status::ReadFailed ? "read " : "open ");
  text.append(path).append(": ");
  // `error` stays 0 for NotRegular, as no call failed, so that status has its own text.
  text.append(status == Status::NotRegular ? "not a regular file" : std::strerror(error));
  return text;
}

FileRead ReadRegularFile(const std::string& path, ReadBuffer& buffer) {
  FileRead out;
  // O_NONBLOCK keeps the open from waiting for a writer on a named pipe, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.status = FileRead::Status::CannotOpen;
    out.error = errno;
    return out;
  }
  struct stat st {};
  // Checking the open descriptor rather than the path ties the type and size to the very file that
  // is read.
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
  // A read may return less than asked, so it repeats until `size` bytes have arrived.
  while (got < size) {
    ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = FileRead::Status::ReadFailed;
      out.error = errno;
    }
    // Zero means the file shrank after fstat; the status stays Read and `bytes` holds the shorter
    // content.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.bytes = {data, got};
  return out;
}

namespace {

// Reads `d` to its end and closes it. The names are gathered into one text first and viewed
// afterwards, so a directory of a million objects costs no allocation per entry.
bool readListing(DIR* d, std::string& names, std::vector<DirEntry>& entries, int& err) {
  names.clear();
  entries.clear();
  // Offsets rather than views, because `names` may move its storage while it grows.
  struct Span {
    size_t off, len;
    DirEntry::Kind kind;
  };
  std::vector<Span> spans;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type, so it is looked up without following links. If
    // that fails too, the entry counts as Other.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    DirEntry::Kind kind = type == DT_DIR   ? DirEntry::Kind::Directory
                          : type == DT_LNK ? DirEntry::Kind::Link
                                           : DirEntry::Kind::Other;
    spans.push_back({names.size(), name.size(), kind});
    names.append(name);
  }
  // Saved before closedir, which may change errno.
  err = errno;
  closedir(d);
  if (err != 0) return false;
  entries.reserve(spans.size());
  // `names` is complete now, so views into it hold as long as the caller leaves it unchanged.
  for (const Span& sp : spans) entries.push_back({{names.data() + sp.off, sp.len}, sp.kind});
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace

bool ListDirectory(const std::string& path, std::string& names, std::vector<DirEntry>& entries,
                   int& err) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    err = errno;
    return false;
  }
  return readListing(d, names, entries, err);
}

bool ListDirectory(int dirFd, std::string& names, std::vector<DirEntry>& entries, int& err) {
  // fdopendir takes the descriptor it is given; the caller keeps its own.
  int fd = ::dup(dirFd);
  // When dup fails, fdopendir is skipped and errno still describes the dup failure.
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    err = errno;
    if (fd >= 0) ::close(fd);
    return false;
  }
  // readListing closes `d` and the duplicate with it, on success and failure alike.
  return readListing(d, names, entries, err);
}

}  // namespace morvane
