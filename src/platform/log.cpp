/*
 * Turns a message and its fields into one line of key=value text and hands it to a sink or to
 * standard error. Write, WriteFields and Fatal all end in writeLine, which checks the level,
 * builds the line, outputs it under one mutex and ends the process for the Fatal and Panic levels.
 * CappedMessage sits in front of Write: while a CapPeriod is open it counts its entries and passes
 * on only the first ones. The messages counted this way form one linked list, which CapPeriod
 * walks to reset, report and sum up the counts.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/text.hpp"
#include "platform/timetext.hpp"

namespace morvane::log {

namespace detail {
int currentLevel = static_cast<int>(Level::Info);
}

namespace {

// A static inside a function is made on first use, so logging also works while other files'
// globals are still being set up. The same goes for sink().
std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

// Read and replaced only with outputMutex() held; while empty, lines go to standard error.
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// One character outside this set, such as a blank, '=', a quote or any byte from 0x80 on, makes
// AppendValue quote the whole value.
bool plainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // The smallest code point that needs this length. It rejects overlong forms: C0 AF decodes to
  // 0x2F, which is below 0x80.
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. After a failure
    // cp may hold a partial value, so callers must look at the length first.
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Writes exactly `digits` digits, highest first, with leading zeros: 7 with two digits gives "07".
void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += hex[(v >> (4 * d)) & 0xF];
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

// Letter case does not matter, and "warn" is taken beside the name that LevelName gives. Any other
// word yields nullopt, leaving the choice of a default to the caller.
std::optional<Level> ParseLevel(std::string_view word) {
  std::string w(word);
  for (auto& c : w) c = LowerAscii(c);
  if (w == "panic") return Level::Panic;
  if (w == "fatal") return Level::Fatal;
  if (w == "error") return Level::Error;
  if (w == "warn" || w == "warning") return Level::Warning;
  if (w == "info") return Level::Info;
  if (w == "debug") return Level::Debug;
  if (w == "trace") return Level::Trace;
  return std::nullopt;
}

void SetLevel(Level level) {
  detail::currentLevel = static_cast<int>(level);
}
Level GetLevel() {
  return static_cast<Level>(detail::currentLevel);
}

void AppendValue(std::string& out, std::string_view v) {
  // An empty value counts as plain and adds nothing, so its field reads "key=" without quotes.
  bool plain = std::all_of(v.begin(), v.end(), [](char c) { return plainChar(c); });
  if (plain) {
    out += v;
    return;
  }
  // Quoted: printable UTF-8 as it is; quotes, backslashes, control and invisible characters
  // and invalid bytes escaped.
  out += '"';
  for (size_t i = 0; i < v.size();) {
    uint32_t cp = 0;
    size_t n = utf8Len(v, i, cp);
    if (n == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(v[i]), 2);
      // Skips one byte only, so that a valid character right after a broken sequence is kept: E2
      // 41 becomes \xe2 followed by A.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          appendHex(out, "\\x", cp, 2);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0xFEFF) {
          if (cp > 0xFFFF)
            appendHex(out, "\\U", cp, 8);
          else
            appendHex(out, "\\u", cp, 4);
        } else {
          out.append(v.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

namespace {

// Fields are ordered by key, so {b=1, a="x y"} ends the line as a="x y" b=1. Keys are written as
// they are, without the quoting that values get.
std::string formatLine(std::string_view time, Level level, std::string_view msg,
                       std::span<const Field> fields) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  AppendValue(line, time);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  // Sorting pointers leaves the caller's fields in place and uncopied; the stable sort keeps
  // fields with equal keys in the order given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    line += ' ';
    line += f->key;
    line += '=';
    if (f->isNumber)
      line += std::to_string(f->number);
    else
      AppendValue(line, f->text);
  }
  line += '\n';
  return line;
}

void writeLine(Level level, std::string_view msg, std::span<const Field> fields) {
  if (Enabled(level)) {
    // Built before the lock is taken, so threads wait for each other only during output.
    std::string line = formatLine(FormatRFC3339Seconds(WallTime::Now()), level, msg, fields);
    std::lock_guard<std::mutex> lock(outputMutex());
    if (sink()) {
      // Runs with the mutex held, so a sink must not log or call SetSink: either would lock the
      // same mutex again.
      sink()(line);
    } else {
      std::string_view rest = line;
      // One write may take only part of the line, so the rest is offered again; an error gives up
      // what is left.
      while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  }
  // Outside the level check on purpose of effect: a Fatal or Panic entry ends the process even
  // when its level is not written. _Exit runs no destructors and flushes no streams, hence the
  // flush of stdout first.
  if (level == Level::Fatal) {
    std::fflush(stdout);
    std::_Exit(1);
  }
  if (level == Level::Panic) std::abort();
}

}  // namespace

std::string FormatLine(std::string_view time, Level level, std::string_view msg, Fields fields) {
  return formatLine(time, level, msg, {fields.begin(), fields.size()});
}

void Write(Level level, std::string_view msg, Fields fields) {
  writeLine(level, msg, {fields.begin(), fields.size()});
}

void WriteFields(Level level, std::string_view msg, std::span<const Field> fields) {
  writeLine(level, msg, fields);
}

void Fatal(std::string_view msg, Fields f) {
  Write(Level::Fatal, msg, f);
  std::_Exit(1);
}

namespace {

std::atomic<bool> capping{false};
// Every message that has been written within a period, linked through next_; never shrinks.
std::atomic<CappedMessage*> cappedMessages{nullptr};

// MuteCapped scopes open on this thread.
thread_local int mutedCapped = 0;

}  // namespace

// A counter rather than a flag lets scopes nest: the end of an inner one does not unmute the
// outer. Each scope must end on the thread that opened it.
MuteCapped::MuteCapped() {
  ++mutedCapped;
}

MuteCapped::~MuteCapped() {
  --mutedCapped;
}

// A muted or disabled entry is neither written nor counted, and outside a period entries are
// written without counting. A message once linked stays in the list, so it must outlive every
// later period.
void CappedMessage::Write(Fields fields) {
  if (mutedCapped > 0 || !Enabled(level_)) return;
  if (!capping.load(std::memory_order_relaxed)) return log::Write(level_, msg_, fields);
  // Listed before its first count, so that the next period starts it from zero.
  if (!listed_.load(std::memory_order_acquire) && !listed_.exchange(true)) {
    // exchange lets a single thread through to link the message. A failed compare_exchange puts
    // the current head into next_, so the loop needs no body; release makes next_ visible to
    // walkers that load the head with acquire.
    next_ = cappedMessages.load(std::memory_order_relaxed);
    while (!cappedMessages.compare_exchange_weak(next_, this, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    }
  }
  // fetch_add returns the count before this entry: with a limit of 3, the entries that get 0, 1
  // and 2 are written and the fourth is only counted.
  if (count_.fetch_add(1, std::memory_order_relaxed) < kCappedEntries)
    log::Write(level_, msg_, fields);
}

// Periods must not overlap: the flag and counts are shared, so a second one would zero the first
// one's counts and its end would lift the cap for both.
CapPeriod::CapPeriod() {
  for (CappedMessage* m = cappedMessages.load(std::memory_order_acquire); m; m = m->next_)
    m->count_.store(0, std::memory_order_relaxed);
  capping.store(true, std::memory_order_release);
}

CapPeriod::~CapPeriod() {
  capping.store(false, std::memory_order_release);
  // In the order the messages were first written, oldest first.
  std::vector<const CappedMessage*> over;
  // A count equal to the limit means that everything was written, so only larger ones are
  // reported: 8 entries under a limit of 5 give left_out 3.
  for (CappedMessage* m = cappedMessages.load(std::memory_order_acquire); m; m = m->next_)
    if (m->count_.load(std::memory_order_relaxed) > kCappedEntries) over.push_back(m);
  for (auto it = over.rbegin(); it != over.rend(); ++it) {
    const CappedMessage& m = **it;
    Warn("Further log entries left out",
         {{"message", m.msg_},
          {"left_out", m.count_.load(std::memory_order_relaxed) - kCappedEntries}});
  }
}

// Counts include the entries left out. A zero belongs to a message linked in an earlier period and
// not seen since, so it is skipped.
std::vector<std::pair<std::string_view, uint64_t>> CapPeriod::Counts(Level level) const {
  std::vector<std::pair<std::string_view, uint64_t>> counts;
  for (CappedMessage* m = cappedMessages.load(std::memory_order_acquire); m; m = m->next_) {
    uint64_t n = m->count_.load(std::memory_order_relaxed);
    if (n > 0 && m->level_ <= level) counts.emplace_back(m->msg_, n);
  }
  // The list holds the newest first.
  std::reverse(counts.begin(), counts.end());
  return counts;
}

// Taking the mutex keeps the sink from changing in the middle of a line. An empty function brings
// back standard error.
void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(outputMutex());
  sink() = std::move(s);
}

}  // namespace morvane::log
