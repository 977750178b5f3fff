// The object file format: key lines with the value at column 20, continuation lines and "+"
// lines, read with one read per file and parsed without a copy per line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/log.hpp"
#include "registry/sync.hpp"

namespace morvane {

namespace {

constexpr size_t kValueColumn = 20;
constexpr size_t kMaxLine = 65535;

// Collects the attributes of one file. The pieces of the attribute being read are kept as
// views into the file and joined once, when the attribute is complete, so a value costs one
// allocation however many lines it spans.
class AttributeBuilder {
 public:
  AttributeBuilder(Arena& arena, std::vector<RegAttribute>& out,
                   std::vector<std::string_view>& parts)
      : arena_(arena), out_(out), parts_(parts) {
    out_.clear();
    parts_.clear();
  }

  void Start(std::string_view key, std::string_view first) {
    Finish();
    key_ = arena_.Intern(key);
    parts_.push_back(first);
    open_ = true;
  }
  // Appends a line feed and `text` to the attribute being read.
  void Continue(std::string_view text) {
    // A continuation before the first key line would otherwise be lost: it becomes an
    // attribute with an empty key, like a key line whose key is empty.
    if (!open_) return Start({}, text);
    parts_.push_back(text);
  }
  void Finish() {
    if (!open_) return;
    out_.push_back({.Key = key_, .Value = {}, .RawValue = join()});
    parts_.clear();
    open_ = false;
  }

 private:
  std::string_view join() {
    if (parts_.size() == 1) return arena_.Copy(parts_[0]);
    size_t size = parts_.size() - 1;
    for (auto p : parts_) size += p.size();
    char* buf = arena_.Allocate(size);
    char* at = buf;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) *at++ = '\n';
      // The piece of a "+" line is an empty view without data, which memcpy may not take.
      if (parts_[i].empty()) continue;
      std::memcpy(at, parts_[i].data(), parts_[i].size());
      at += parts_[i].size();
    }
    return {buf, size};
  }

  Arena& arena_;
  std::vector<RegAttribute>& out_;
  std::vector<std::string_view>& parts_;
  std::string_view key_;
  bool open_ = false;
};

// Whole-file buffer of the loading thread, reused from file to file.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  char* Reserve(size_t n) {
    if (n > capacity) {
      capacity = std::max(n, capacity * 2);
      data = std::make_unique_for_overwrite<char[]>(capacity);
    }
    return data.get();
  }
};

// Reads up to the size fstat reports: a file that grows meanwhile is read as it was, and a
// device or pipe reached through a link cannot make the load read without end.
std::string_view readWhole(int fd, ReadBuffer& buffer) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  size_t size = static_cast<size_t>(st.st_size);
  char* data = buffer.Reserve(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the file where it stands, like its end
    got += static_cast<size_t>(n);
  }
  return {data, got};
}

}  // namespace

std::vector<RegAttribute> parseAttributes(std::string_view bytes, std::string_view path,
                                          Arena& arena) {
  thread_local std::vector<RegAttribute> attributes;
  thread_local std::vector<std::string_view> parts;
  AttributeBuilder builder(arena, attributes, parts);

  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    if (line.size() > kMaxLine) break;
    pos = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // An empty line holds nothing, so skipping it loses nothing; a value keeps a blank line
    // of its own only through a "+" line.
    if (line.empty()) continue;
    std::string_view value = line.size() > kValueColumn ? line.substr(kValueColumn) : "";
    if (line[0] == '+') {
      builder.Continue({});
      continue;
    }
    const void* colon = std::memchr(line.data(), ':', std::min(line.size(), kValueColumn));
    if (colon != nullptr) {
      builder.Start(line.substr(0, static_cast<const char*>(colon) - line.data()), value);
      continue;
    }
    if (line.size() <= kValueColumn) {
      log::Warn("Short line detected", {{"length", line.size()}, {"path", path}, {"line", line}});
      continue;
    }
    builder.Continue(value);
  }
  builder.Finish();
  return {attributes.begin(), attributes.end()};
}

std::vector<RegAttribute> loadAttributes(const std::string& path, Arena& arena) {
  // Non-blocking, so that a named pipe in the registry cannot stall the load at open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    log::Error("Failed to read attributes from file",
               {{"error", std::strerror(err)}, {"path", path}});
    return {};
  }
  thread_local ReadBuffer buffer;
  std::string_view bytes = readWhole(fd, buffer);
  close(fd);
  return parseAttributes(bytes, path, arena);
}

}  // namespace morvane
