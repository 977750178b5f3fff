#include "history/git_log.hpp"

#include <cstring>

namespace morvane {

namespace {

// No field of the output is this long: a longer one means the output is not a log at all.
constexpr size_t kMaxToken = 1 << 16;

bool isHex(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool parseTime(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::vector<std::string> LogArguments(const std::string& range) {
  // -z ends every field with a NUL, so names, subjects and paths may hold any other byte;
  // --root lists the files of the first commit (of a shallow history too) as added, and merges
  // are compared with their first parent, as --first-parent implies.
  return {"log",
          "--first-parent",
          "--diff-merges=first-parent",
          "--raw",
          "-z",
          "--no-renames",
          "--no-abbrev",
          "--root",
          "--reverse",
          "--no-color",
          "--format=%x01%H %P%x00%ct%x00%an%x00%cn%x00%s",
          range,
          "--"};
}

bool LogParser::fail(std::string text) {
  error_ = std::move(text);
  return false;
}

bool LogParser::token(std::string_view t, const Emit& emit) {
  switch (want_) {
    case Want::Header: {
      if (t.empty() || t[0] != '\x01') return fail("git log: a commit header was expected");
      if (open_) emit(commit_);
      commit_ = LogCommit{};
      open_ = true;
      t.remove_prefix(1);
      size_t sp = t.find(' ');
      commit_.hash = std::string(t.substr(0, sp));
      if (!isHex(commit_.hash)) return fail("git log: not a commit hash");
      while (sp != std::string_view::npos) {
        t.remove_prefix(sp + 1);
        sp = t.find(' ');
        std::string_view p = t.substr(0, sp);
        if (!p.empty()) commit_.parents.emplace_back(p);
      }
      want_ = Want::Time;
      return true;
    }
    case Want::Time:
      if (!parseTime(t, commit_.time)) return fail("git log: not a commit time");
      want_ = Want::Author;
      return true;
    case Want::Author:
      commit_.author = t;
      want_ = Want::Committer;
      return true;
    case Want::Committer:
      commit_.committer = t;
      want_ = Want::Subject;
      return true;
    case Want::Subject:
      commit_.subject = t;
      want_ = Want::Entry;
      return true;
    case Want::Entry: {
      // The file list begins after a line feed; the next commit's header may follow at once.
      if (!t.empty() && t[0] == '\n') t.remove_prefix(1);
      if (t.empty()) return true;
      if (t[0] == '\x01') {
        want_ = Want::Header;
        return token(t, emit);
      }
      if (t[0] != ':') return fail("git log: a changed file was expected");
      // ":<old mode> <new mode> <old object> <new object> <status>"
      std::string_view f[5];
      for (auto& field : f) {
        size_t sp = t.find(' ');
        field = t.substr(0, sp);
        t.remove_prefix(sp == std::string_view::npos ? t.size() : sp + 1);
      }
      if (f[4].empty()) return fail("git log: a changed file was expected");
      status_ = f[4][0] == 'A' ? 'A' : f[4][0] == 'D' ? 'D' : 'M';
      blob_ = status_ == 'D' ? f[2] : f[3];
      if (!isHex(blob_)) return fail("git log: not an object name");
      want_ = Want::Path;
      return true;
    }
    case Want::Path:
      commit_.changes.push_back({status_, std::string(t), blob_});
      want_ = Want::Entry;
      return true;
  }
  return true;
}

bool LogParser::Feed(std::string_view bytes, const Emit& emit) {
  if (!error_.empty()) return false;
  while (!bytes.empty()) {
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    if (nul == nullptr) {
      if (partial_.size() + bytes.size() > kMaxToken) return fail("git log: a field is too long");
      partial_.append(bytes);
      return true;
    }
    size_t n = static_cast<const char*>(nul) - bytes.data();
    bool ok;
    if (partial_.empty()) {
      ok = token(bytes.substr(0, n), emit);
    } else {
      partial_.append(bytes.substr(0, n));
      ok = token(partial_, emit);
      partial_.clear();
    }
    if (!ok) return false;
    bytes.remove_prefix(n + 1);
  }
  return true;
}

bool LogParser::Finish(const Emit& emit) {
  if (!error_.empty()) return false;
  // The subject of a commit without files is the last field, ended by the output's end.
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (!token(last, emit)) return false;
  }
  if (want_ == Want::Path || (open_ && want_ != Want::Entry))
    return fail("git log: output cut short");
  if (open_) emit(commit_);
  open_ = false;
  want_ = Want::Header;
  return true;
}

}  // namespace morvane
