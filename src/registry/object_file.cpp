#include "registry/object_file.hpp"

#include <cstring>

#include "platform/fs.hpp"
#include "platform/hash.hpp"
#include "platform/log.hpp"
#include "registry/problems.hpp"

namespace morvane {

namespace {

constexpr size_t kValueColumn = 20;
constexpr size_t kMaxLine = 65535;
// What each loading thread keeps between files: enough for every ordinary object file. A
// larger file or object (a hostile commit holds one of millions of attributes) has its
// buffers freed once it has been read, so its size does not stay resident after the load.
constexpr size_t kKeptFileBytes = 1 << 20;
constexpr size_t kKeptItems = 1 << 14;

// Empties `v`, and frees its storage when it has grown beyond kKeptItems.
template <typename T>
void trim(std::vector<T>& v) {
  if (v.capacity() > kKeptItems)
    std::vector<T>().swap(v);
  else
    v.clear();
}

// One entry per line or file of a commit: capped per load.
constinit log::CappedMessage shortLine{log::Level::Warning, "Short line detected"};
constinit log::CappedMessage unreadableFile{log::Level::Error, kUnreadableFileReason};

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
    key_ = key;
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
    out_.emplace_back(key_, join());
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

}  // namespace

std::vector<RegAttribute> parseAttributes(std::string_view bytes, std::string_view path,
                                          Arena& arena, bool logShortLines) {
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
      if (logShortLines)
        ReportProblem(shortLine, {{"length", line.size()}, {"path", path}, {"line", line}}, {},
                      line);
      continue;
    }
    builder.Continue(value);
  }
  builder.Finish();
  std::vector<RegAttribute> out(attributes.begin(), attributes.end());
  trim(attributes);
  trim(parts);
  return out;
}

std::vector<RegAttribute> loadAttributes(const std::string& path, Arena& arena, uint64_t* digest) {
  thread_local ReadBuffer buffer;
  FileRead file = ReadRegularFile(path, buffer);
  // A named pipe or a device in the registry holds nothing; a read error ends the file where
  // it stands, like its end.
  if (file.status == FileRead::Status::CannotOpen) {
    LogUnreadableFile(path, std::strerror(file.error));
    return {};
  }
  // Hashed while the bytes are at hand: the load's digest names the data when no commit does.
  if (digest != nullptr) *digest = HashBytes(file.bytes);
  std::vector<RegAttribute> attributes = parseAttributes(file.bytes, path, arena);
  buffer.Trim(kKeptFileBytes);
  return attributes;
}

void LogUnreadableFile(std::string_view path, std::string_view error) {
  ReportProblem(unreadableFile, {{"error", error}, {"path", path}}, {}, error);
}

}  // namespace morvane
