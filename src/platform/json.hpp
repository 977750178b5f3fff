// JSON writer with the encoding rules of every answer of the API: compact, map keys in
// ascending byte order (the caller sorts; SortedKeys helps), record members in field order,
// strings escaped with <, >, &, U+2028 and U+2029 as \u escapes and invalid UTF-8 as U+FFFD.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/timetext.hpp"

namespace morvane::json {

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

// Streaming writer into a string. Commas and colons are placed by the writer: call Key before
// each member value inside an object.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view k) {
    separate();
    AppendString(out_, k);
    out_ += ':';
    afterKey_ = true;
  }
  void String(std::string_view s) {
    separate();
    AppendString(out_, s);
  }
  void Int(int64_t v) {
    separate();
    out_ += std::to_string(v);
  }
  void Uint(uint64_t v) {
    separate();
    out_ += std::to_string(v);
  }
  void Bool(bool v) {
    separate();
    out_ += v ? "true" : "false";
  }
  void Null() {
    separate();
    out_ += "null";
  }
  // RFC 3339 in local time with up to nine fraction digits.
  void Time(const WallTime& t) { String(FormatRFC3339Nano(t)); }
  // A value that is already valid JSON text.
  void Raw(std::string_view json) {
    separate();
    out_ += json;
  }
  // A pair of texts: an array of two strings.
  void Pair(std::string_view a, std::string_view b) {
    BeginArray();
    String(a);
    String(b);
    EndArray();
  }

  std::string& Out() { return out_; }

 private:
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void open(char c) {
    separate();
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    out_ += c;
    first_.pop_back();
  }

  std::string& out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

// The keys of a map, sorted in ascending byte order.
template <typename Map>
std::vector<std::string_view> SortedKeys(const Map& m) {
  std::vector<std::string_view> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.emplace_back(kv.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace morvane::json
