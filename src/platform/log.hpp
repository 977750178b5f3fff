// Process-wide levelled logger: one line per entry on standard error, a fixed message and named
// fields, written key=value with time, level and msg first and the fields sorted by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvane::log {

// Most severe first; an entry is written when its level is at most the logger's level.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view LevelName(Level level);
// Accepts "panic", "fatal", "error", "warn", "warning", "info", "debug", "trace" in any case.
std::optional<Level> ParseLevel(std::string_view word);

// One named field. The value is borrowed: it must outlive the call that writes the entry, which
// any temporary of the calling expression does.
struct Field {
  std::string_view key;
  std::string_view text;
  long long number = 0;
  bool isNumber = false;

  Field(std::string_view k, std::string_view v) : key(k), text(v) {}
  Field(std::string_view k, const std::string& v) : key(k), text(v) {}
  Field(std::string_view k, const char* v) : key(k), text(v) {}
  template <typename T,
            typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  Field(std::string_view k, T v) : key(k), number(static_cast<long long>(v)), isNumber(true) {}
  Field(std::string_view k, bool v) : key(k), text(v ? "true" : "false") {}
};

using Fields = std::initializer_list<Field>;

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level);

// Writes one entry. Fatal entries end the process with status 1 after writing; panic entries
// abort it.
void Write(Level level, std::string_view msg, Fields fields = {});

inline void Trace(std::string_view msg, Fields f = {}) {
  if (Enabled(Level::Trace)) Write(Level::Trace, msg, f);
}
inline void Debug(std::string_view msg, Fields f = {}) {
  if (Enabled(Level::Debug)) Write(Level::Debug, msg, f);
}
inline void Info(std::string_view msg, Fields f = {}) {
  if (Enabled(Level::Info)) Write(Level::Info, msg, f);
}
inline void Warn(std::string_view msg, Fields f = {}) {
  if (Enabled(Level::Warning)) Write(Level::Warning, msg, f);
}
inline void Error(std::string_view msg, Fields f = {}) {
  if (Enabled(Level::Error)) Write(Level::Error, msg, f);
}
[[noreturn]] void Fatal(std::string_view msg, Fields f = {});

// A message that a load may write once per object, attribute or line of the registry, so
// that one commit could fill the disk with it. While a CapPeriod is open (one load), the first
// kCappedEntries entries of the message are written as Write writes them and the rest are only
// counted; outside a period every entry is written. Defined once per message, at namespace
// scope (constinit), and shared by every place that writes the message.
inline constexpr uint64_t kCappedEntries = 1000;

class CappedMessage {
 public:
  constexpr CappedMessage(Level level, std::string_view msg) : level_(level), msg_(msg) {}
  CappedMessage(const CappedMessage&) = delete;
  CappedMessage& operator=(const CappedMessage&) = delete;

  void Write(Fields fields = {});
  std::string_view Message() const { return msg_; }

 private:
  friend class CapPeriod;
  const Level level_;
  const std::string_view msg_;
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> listed_{false};
  CappedMessage* next_ = nullptr;
};

// One load's period of capped messages: opening it starts every message's count from zero;
// closing it writes, for each message that went over the cap, one warning "Further log
// entries left out" with `message` (the message's text) and `left_out` (the entries not
// written). Loads never overlap, and neither may periods.
class CapPeriod {
 public:
  CapPeriod();
  ~CapPeriod();
  CapPeriod(const CapPeriod&) = delete;
  CapPeriod& operator=(const CapPeriod&) = delete;

  // The messages of `level` or a more severe one that were written so far in this period,
  // each with its count (the entries left out included), in the order of their first entry.
  std::vector<std::pair<std::string_view, uint64_t>> Counts(Level level) const;
};

// While one is open, the capped messages this thread writes are neither written nor counted:
// for data other than the registry being loaded (a commit read back from the history), whose
// findings were logged when that data was loaded and would read as the current load's.
class MuteCapped {
 public:
  MuteCapped();
  ~MuteCapped();
  MuteCapped(const MuteCapped&) = delete;
  MuteCapped& operator=(const MuteCapped&) = delete;
};

// Writes one entry whose fields are only known at run time (one per data set, say).
void WriteFields(Level level, std::string_view msg, std::span<const Field> fields);

// Formats one entry as the key=value line (with its line feed) that Write sends; `time` is the
// already formatted time text. Exposed for tests.
std::string FormatLine(std::string_view time, Level level, std::string_view msg, Fields fields);

// Appends `value` to `out`, double-quoted with escapes when it holds anything but letters,
// digits and - . _ / @ ^ +.
void AppendValue(std::string& out, std::string_view value);

// Tests capture the output instead of standard error. An empty function restores it.
void SetSink(std::function<void(std::string_view line)> sink);

namespace detail {
extern int currentLevel;
}
inline bool Enabled(Level level) {
  return static_cast<int>(level) <= detail::currentLevel;
}

}  // namespace morvane::log
