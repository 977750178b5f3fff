// The DNS wire format, as far as a primary of one unsigned zone needs it: names in wire form,
// the parse of a query (header, one question, EDNS, the place of a TSIG record, the SOA serial
// of an IXFR request), and a message writer with name compression that records where it wrote
// pointers, so that an answer prepared for one owner name can be moved behind a longer question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvane::dnswire {

enum Type : uint16_t {
  kA = 1,
  kNS = 2,
  kSOA = 6,
  kAAAA = 28,
  kOPT = 41,
  kDS = 43,
  kTSIG = 250,
  kIXFR = 251,
  kAXFR = 252,
  kANY = 255,
};
constexpr uint16_t kClassIN = 1, kClassANY = 255;
enum Rcode : uint8_t {
  kNoError = 0,
  kFormErr = 1,
  kServFail = 2,
  kNXDomain = 3,
  kNotImp = 4,
  kRefused = 5,
  kNotAuth = 9,
};
enum Opcode : uint8_t { kQuery = 0, kNotify = 4 };
// Header flags in the second 16-bit word.
constexpr uint16_t kQR = 0x8000, kAA = 0x0400, kTC = 0x0200, kRD = 0x0100, kCD = 0x0010;
constexpr size_t kHeader = 12;

inline uint16_t Get16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
inline uint32_t Get32(const char* p) {
  return (static_cast<uint32_t>(Get16(p)) << 16) | Get16(p + 2);
}
inline void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Append16(std::string& out, uint16_t v);
void Append32(std::string& out, uint32_t v);

// "kyvo", "kyvo." or "a.b.kyvo." as a lower-case wire name ("\4kyvo\0"); "." and "" are the
// root. None for an empty label, a label over 63 bytes, a name over 255 bytes, or a byte that
// a host name cannot hold (blanks, controls, backslash).
std::optional<std::string> NameFromText(std::string_view text);
// "kyvo." for "\4kyvo\0", "." for the root; for logs and tests.
std::string NameToText(std::string_view wire);
// Lower-cases ASCII letters of a wire name in place.
void LowerName(char* name, size_t size);

// A query as it arrived, with views into the message.
struct Query {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint8_t opcode = 0;
  std::string_view qname;  // wire form as sent, case kept
  uint16_t qtype = 0, qclass = 0;
  size_t questionEnd = 0;  // offset just after the question
  bool edns = false;
  uint16_t udpSize = 512;
  uint8_t ednsVersion = 0;
  // Offset of a TSIG record, which must be the last record; 0 without one.
  size_t tsigAt = 0;
  // The serial of the SOA in the authority section of an IXFR request.
  std::optional<uint32_t> ixfrSerial;
};

enum class Parsed {
  Ok,
  Drop,     // too short for a header, or a response: not answered at all
  FormErr,  // answered with FORMERR and no question
};
// Parses a query; with FormErr, `q.id`, `q.flags` and `q.opcode` are still set.
Parsed ParseQuery(std::string_view msg, Query& q);

// Skips a name at `at` (labels or a compression pointer); the offset after it, or none when
// the message ends first or a label type is unknown.
std::optional<size_t> SkipName(std::string_view msg, size_t at);
// Reads the name at `at` following pointers, as a lower-case uncompressed wire name; none on
// a loop, a bad label or a name over 255 bytes.
std::optional<std::string> ReadName(std::string_view msg, size_t at);

// Builds one message. Names are compressed against the names written before; every pointer
// written is recorded, so that a later shift of the whole message body can fix them up.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // A name in uncompressed lower-case wire form.
  void Name(std::string_view wire);
  // A resource record: owner, type, class IN, ttl and rdata whose names (NS host, SOA names)
  // are compressed.
  void Record(std::string_view owner, uint16_t type, uint32_t ttl, std::string_view rdata);
  // Forgets the names seen, for the next message in the same buffer.
  void Reset(size_t base);
  const std::vector<uint16_t>& Pointers() const { return pointers_; }
  std::string& Out() { return out_; }

 private:
  std::string& out_;
  size_t base_ = 0;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // Each name suffix written, at its offset from base_.
  std::unordered_map<std::string, uint16_t, Hash, std::equal_to<>> names_;
  std::vector<uint16_t> pointers_;  // offsets from base_
};

// The byte length of the uncompressed wire name at the start of `wire`.
size_t NameLength(std::string_view wire);

}  // namespace morvane::dnswire
