/*
 * Reads and writes DNS messages held in byte strings. ParseQuery walks a query from front to back,
 * each section starting at the offset where the one before ended, and fills a Query; the helpers
 * report a message that ends early as none or false, which becomes FormErr. Writer goes the other
 * way, appending names and records to a caller's buffer and replacing name endings already written
 * with pointers.
 */
#include "dnsserver/wire.hpp"

#include "platform/text.hpp"

namespace morvane::dnswire {

namespace {

// Counts the length bytes and the ending zero as well as the text.
constexpr size_t kMaxName = 255;

bool hostByte(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '\\' && c != '.';
}

// Skips `count` resource records from `at`; the offset after them, or none.
std::optional<size_t> skipRecords(std::string_view msg, size_t at, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    auto end = SkipName(msg, at);
    // The ten bytes are type, class, TTL and data length; they must be present before the length
    // at offset 8 is read.
    if (!end || *end + 10 > msg.size()) return std::nullopt;
    size_t rdlen = Get16(msg.data() + *end + 8);
    at = *end + 10 + rdlen;
    // An offset equal to the size is fine: the last record may end exactly where the message does.
    if (at > msg.size()) return std::nullopt;
  }
  return at;
}

// The authority section of an IXFR request: one SOA whose serial the client holds.
std::optional<uint32_t> soaSerial(std::string_view msg, size_t at) {
  auto end = SkipName(msg, at);
  if (!end || *end + 10 > msg.size()) return std::nullopt;
  if (Get16(msg.data() + *end) != kSOA) return std::nullopt;
  size_t rd = *end + 10;
  auto mname = SkipName(msg, rd);
  if (!mname) return std::nullopt;
  auto rname = SkipName(msg, *mname);
  // The serial is the first 32-bit number after the two names of the SOA data.
  if (!rname || *rname + 4 > msg.size()) return std::nullopt;
  return Get32(msg.data() + *rname);
}

// The additional section: an OPT record anywhere, a TSIG record only last.
bool readAdditional(std::string_view msg, size_t at, unsigned count, Query& q) {
  for (unsigned i = 0; i < count; ++i) {
    const size_t start = at;
    auto end = SkipName(msg, at);
    if (!end || *end + 10 > msg.size()) return false;
    const char* p = msg.data() + *end;
    const uint16_t type = Get16(p);
    at = *end + 10 + Get16(p + 8);
    if (at > msg.size()) return false;
    if (type == kOPT) {
      // The root is a single zero byte, so its end must be one past the start; a pointer to a root
      // would end two past it and is refused.
      if (q.edns || *end != start + 1) return false;  // twice, or an owner other than the root
      q.edns = true;
      // OPT reuses the fixed fields: the class holds the client's UDP size, and the second byte of
      // the TTL the EDNS version.
      q.udpSize = Get16(p + 2);
      q.ednsVersion = static_cast<uint8_t>(p[5]);
    } else if (type == kTSIG) {
      // A second TSIG record is refused here too, as the first would then not be the last.
      if (i + 1 != count) return false;
      // The offset of the owner name, not of the type, so that the bytes before it are the message
      // without the record.
      q.tsigAt = start;
    }
  }
  return true;
}

}  // namespace

void Append16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void Append32(std::string& out, uint32_t v) {
  Append16(out, static_cast<uint16_t>(v >> 16));
  Append16(out, static_cast<uint16_t>(v));
}

std::optional<std::string> NameFromText(std::string_view text) {
  // Drops one closing dot, which turns "." into the empty text and so into the root; ".." still
  // leaves an empty label and fails.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    size_t dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<char>(label.size()));
    for (char c : label) {
      if (!hostByte(static_cast<unsigned char>(c))) return std::nullopt;
      out.push_back(LowerAscii(c));
    }
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return std::nullopt;  // "a..": an empty label at the end
  }
  out.push_back('\0');
  if (out.size() > kMaxName) return std::nullopt;
  return out;
}

std::string NameToText(std::string_view wire) {
  std::string out;
  size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    size_t n = static_cast<uint8_t>(wire[at]);
    out.append(wire.substr(at + 1, n)).push_back('.');
    at += n + 1;
  }
  return out.empty() ? "." : out;
}

void LowerName(char* name, size_t size) {
  // Length bytes can be passed through as well: they are at most 63, below 'A' (65), so they never
  // change.
  for (size_t i = 0; i < size; ++i) name[i] = LowerAscii(name[i]);
}

// For "\4kyvo\0" the walk goes from 0 to 5 and the result is 6, with the ending zero counted. The
// name must have that zero, or the result lies past the end of `wire`.
size_t NameLength(std::string_view wire) {
  size_t at = 0;
  while (at < wire.size() && wire[at] != 0) at += static_cast<uint8_t>(wire[at]) + 1;
  return at + 1;
}

std::optional<size_t> SkipName(std::string_view msg, size_t at) {
  while (at < msg.size()) {
    const auto len = static_cast<uint8_t>(msg[at]);
    if (len == 0) return at + 1;
    // A pointer ends the name where it stands, so its two bytes are skipped and its target is not
    // looked at.
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > msg.size()) return std::nullopt;
      return at + 2;
    }
    // The top bits 01 and 10 mark no known label type.
    if (len & 0xc0) return std::nullopt;
    at += len + 1;
  }
  return std::nullopt;
}

std::optional<std::string> ReadName(std::string_view msg, size_t at) {
  std::string out;
  for (int jumps = 0; at < msg.size();) {
    const auto len = static_cast<uint8_t>(msg[at]);
    if (len == 0) {
      out.push_back('\0');
      return out.size() > kMaxName ? std::nullopt : std::optional(out);
    }
    if ((len & 0xc0) == 0xc0) {
      // The cap of 64 jumps ends pointer loops, including those that add no label and so never
      // reach the length limit.
      if (at + 2 > msg.size() || ++jumps > 64) return std::nullopt;
      // The low 14 bits are an offset from the start of the message; one beyond its end stops the
      // loop and gives none.
      at = Get16(msg.data() + at) & 0x3fff;
      continue;
    }
    if ((len & 0xc0) || at + 1 + len > msg.size()) return std::nullopt;
    out.push_back(static_cast<char>(len));
    for (size_t i = 0; i < len; ++i) out.push_back(LowerAscii(msg[at + 1 + i]));
    if (out.size() > kMaxName) return std::nullopt;
    at += len + 1;
  }
  return std::nullopt;
}

Parsed ParseQuery(std::string_view msg, Query& q) {
  if (msg.size() < kHeader) return Parsed::Drop;
  const char* h = msg.data();
  q.id = Get16(h);
  q.flags = Get16(h + 2);
  q.opcode = static_cast<uint8_t>((q.flags >> 11) & 0xf);
  // Responses are dropped, not answered with an error, so two servers cannot keep replying to each
  // other.
  if (q.flags & kQR) return Parsed::Drop;
  const uint16_t qd = Get16(h + 4), an = Get16(h + 6), ns = Get16(h + 8), ar = Get16(h + 10);
  if (qd != 1) return Parsed::FormErr;
  // The question's name is never compressed: there is nothing before it to point to.
  size_t at = kHeader;
  while (at < msg.size() && msg[at] != 0) {
    const auto len = static_cast<uint8_t>(msg[at]);
    if (len > 63) return Parsed::FormErr;
    at += len + 1;
  }
  // From the zero byte on, five bytes are needed: the zero, the type and the class. For "\4kyvo\0"
  // at offset 12, `at` is 17, the name is 6 bytes long and the question ends at 22.
  if (at >= msg.size() || at + 1 - kHeader > kMaxName || at + 5 > msg.size())
    return Parsed::FormErr;
  q.qname = msg.substr(kHeader, at + 1 - kHeader);
  q.qtype = Get16(h + at + 1);
  q.qclass = Get16(h + at + 3);
  q.questionEnd = at + 5;
  auto afterAnswers = skipRecords(msg, q.questionEnd, an);
  if (!afterAnswers) return Parsed::FormErr;
  // Reads the first authority record. If it is no readable SOA the serial stays unset, and the
  // query is not refused for that alone.
  if (q.qtype == kIXFR && ns >= 1) q.ixfrSerial = soaSerial(msg, *afterAnswers);
  auto afterAuthority = skipRecords(msg, *afterAnswers, ns);
  if (!afterAuthority || !readAdditional(msg, *afterAuthority, ar, q)) return Parsed::FormErr;
  return Parsed::Ok;
}

// `base` is where the next message starts in the buffer. The names must go, since their offsets
// count from the old start.
void Writer::Reset(size_t base) {
  base_ = base;
  names_.clear();
  pointers_.clear();
}

void Writer::Name(std::string_view wire) {
  size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    // Tries the longest ending first, so a match saves the most. With "\4kyvo\0" at offset 12,
    // "\1a\4kyvo\0" is written as "\1a" and the pointer 0xc00c.
    std::string_view suffix = wire.substr(at);
    if (auto found = names_.find(suffix); found != names_.end()) {
      // Noted before the pointer is appended, so that it is the pointer's own position, not its
      // target.
      pointers_.push_back(static_cast<uint16_t>(out_.size() - base_));
      Append16(out_, static_cast<uint16_t>(0xc000 | found->second));
      return;
    }
    const size_t here = out_.size() - base_;
    // A pointer has 14 bits for the offset, so names further on are written but not remembered as
    // targets.
    if (here < 0x3fff) names_.emplace(std::string(suffix), static_cast<uint16_t>(here));
    const size_t len = static_cast<uint8_t>(wire[at]);
    out_.append(wire.substr(at, len + 1));
    at += len + 1;
  }
  out_.push_back('\0');
}

void Writer::Record(std::string_view owner, uint16_t type, uint32_t ttl, std::string_view rdata) {
  Name(owner);
  Append16(out_, type);
  Append16(out_, kClassIN);
  Append32(out_, ttl);
  const size_t lenAt = out_.size();
  // A placeholder: compression makes the data length unknown until the data is written.
  Append16(out_, 0);
  if (type == kNS) {
    Name(rdata);
  } else if (type == kSOA) {
    // SOA data is two names and then fixed numbers. The names are measured to split them off for
    // compression, and the rest is copied unchanged.
    const size_t m = NameLength(rdata);
    const size_t r = NameLength(rdata.substr(m));
    Name(rdata.substr(0, m));
    Name(rdata.substr(m, r));
    out_.append(rdata.substr(m + r));
  } else {
    out_.append(rdata);
  }
  // The 2 takes off the length field itself: an address of 4 bytes leaves the buffer at lenAt + 6,
  // which gives 4. The place is kept as an offset because appending may move the buffer.
  Put16(out_.data() + lenAt, static_cast<uint16_t>(out_.size() - lenAt - 2));
}

}  // namespace morvane::dnswire
