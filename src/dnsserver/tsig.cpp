/*
 * Turns key file text into a TSIGKey, checks a request's MAC against it, and signs answer messages
 * with the same key. VerifyRequest returns a TSIGState, which SignAnswer then takes and updates
 * for each message in sending order, since each MAC covers the one before it. Both sides build the
 * hashed bytes with appendVariables and hmac, so the field order there must match what the peer
 * hashes.
 */
#include "dnsserver/tsig.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "dnsserver/wire.hpp"

namespace morvane::dnsserver {

namespace {

using dnswire::Append16;
using dnswire::Append32;
using dnswire::Get16;

constexpr uint16_t kFudge = 300;
constexpr size_t kMACSize = 32;
// The algorithm name in wire form, 13 bytes: the length 11, the text and the ending zero, which is
// added apart because it is also hashed and compared.
const std::string kAlgorithm = std::string("\x0bhmac-sha256", 12) + std::string(1, '\0');

// Each character adds 6 bits to `acc`, and a byte leaves once 8 are held: "TW" gives 19 and 22, 12
// bits, so 'M' (77) comes out and 4 bits stay. Bits shifted out at the top of `acc` were already
// written. Decoding ends at the first '='; line breaks or blanks inside the text make it fail.
std::optional<std::string> base64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The text between the quotes after `word` in `text`, or after `word` up to the next ';'.
std::string_view valueAfter(std::string_view text, std::string_view word) {
  size_t at = text.find(word);
  if (at == std::string_view::npos) return {};
  at += word.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
  if (at < text.size() && text[at] == '"') {
    size_t end = text.find('"', at + 1);
    if (end == std::string_view::npos) return {};
    return text.substr(at + 1, end - at - 1);
  }
  size_t end = text.find(';', at);
  if (end == std::string_view::npos) return {};
  return text.substr(at, end - at);
}

// The signing time is a 48-bit field: the high 16 bits go first, then the low 32.
void append48(std::string& out, uint64_t v) {
  Append16(out, static_cast<uint16_t>(v >> 32));
  Append32(out, static_cast<uint32_t>(v));
}

std::string hmac(const TSIGKey& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.secret.data(), static_cast<int>(key.secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The TSIG variables that a first message's MAC covers after the message itself.
void appendVariables(std::string& out, const TSIGKey& key, uint64_t time, uint16_t error,
                     std::string_view other) {
  out.append(key.name);
  Append16(out, dnswire::kClassANY);
  Append32(out, 0);
  out.append(kAlgorithm);
  append48(out, time);
  Append16(out, kFudge);
  Append16(out, error);
  Append16(out, static_cast<uint16_t>(other.size()));
  out.append(other);
}

}  // namespace

std::optional<TSIGKey> ParseTSIGKey(std::string_view text, std::string& error) {
  std::string_view name = valueAfter(text, "key");
  std::string_view algorithm = valueAfter(text, "algorithm");
  std::string_view secret = valueAfter(text, "secret");
  // A missing word, an open quote and an empty value all come back from valueAfter as an empty
  // view, so one test covers them.
  if (name.empty() || secret.empty()) {
    error = "no key \"NAME\" { ...; secret \"...\"; } in the file";
    return std::nullopt;
  }
  if (algorithm != "hmac-sha256") {
    error = "the algorithm must be hmac-sha256";
    return std::nullopt;
  }
  auto wire = dnswire::NameFromText(name);
  auto bytes = base64(secret);
  if (!wire || !bytes || bytes->empty()) {
    error = wire ? "the secret is not base64" : "the key name is not a name";
    return std::nullopt;
  }
  return TSIGKey{*wire, *bytes};
}

TSIGState VerifyRequest(const TSIGKey& key, std::string_view msg, size_t tsigAt, uint64_t now) {
  TSIGState st;
  auto owner = dnswire::ReadName(msg, tsigAt);
  auto end = dnswire::SkipName(msg, tsigAt);
  // The error is set ahead of the checks it belongs to, so each early return carries the right
  // code: kBadKey until key and algorithm match, then kBadSig until the MAC does.
  st.error = kBadKey;
  if (!owner || !end || *owner != key.name || *end + 10 > msg.size()) return st;
  // Ten fixed bytes follow the owner name: type, class, TTL and, at offset 8, the length of the
  // record data.
  const size_t rd = *end + 10;
  const size_t rdEnd = rd + Get16(msg.data() + *end + 8);
  auto algorithm = dnswire::ReadName(msg, rd);
  auto afterAlgorithm = dnswire::SkipName(msg, rd);
  if (!algorithm || *algorithm != kAlgorithm || !afterAlgorithm) return st;
  size_t at = *afterAlgorithm;
  st.error = kBadSig;
  // The time (6 bytes), fudge (2) and MAC size (2) must lie inside the record data, and that
  // inside the message, before they are read.
  if (at + 10 > rdEnd || rdEnd > msg.size()) return st;
  const uint64_t time =
      (static_cast<uint64_t>(Get16(msg.data() + at)) << 32) | dnswire::Get32(msg.data() + at + 2);
  const uint16_t fudge = Get16(msg.data() + at + 6);
  const size_t macSize = Get16(msg.data() + at + 8);
  at += 10;
  // Six bytes follow the MAC: original ID, error and the length of the other data. A MAC cut to as
  // few as 16 of its 32 bytes is accepted.
  if (at + macSize + 6 > rdEnd || macSize < kMACSize / 2 || macSize > kMACSize) return st;
  std::string_view mac = msg.substr(at, macSize);
  const uint16_t originalID = Get16(msg.data() + at + macSize);
  const uint16_t otherLen = Get16(msg.data() + at + macSize + 4);
  if (at + macSize + 6 + otherLen > rdEnd) return st;

  // The client hashed its message before the TSIG record was added, so that state is rebuilt: the
  // record cut off, the original ID put back in case a forwarder changed it, and ARCOUNT lowered
  // by one.
  std::string data(msg.substr(0, tsigAt));
  dnswire::Put16(data.data(), originalID);
  dnswire::Put16(data.data() + 10, static_cast<uint16_t>(Get16(data.data() + 10) - 1));
  appendVariables(data, key, time, Get16(msg.data() + at + macSize + 2),
                  msg.substr(at + macSize + 6, otherLen));
  std::string expect = hmac(key, data);
  // Compares in constant time, so that timing does not show how many bytes matched, and over the
  // length sent, which is never above the 32 bytes computed.
  if (CRYPTO_memcmp(expect.data(), mac.data(), mac.size()) != 0) return st;
  // Kept at the length received, since SignAnswer hashes that length and those bytes into the
  // first answer.
  st.mac = std::string(mac);
  st.timeSigned = time;
  // The smaller time is taken from the larger because the values are unsigned. With a fudge of
  // 300, a skew of 300 passes and 301 gives kBadTime. The clock is judged after the MAC, so a
  // kBadTime answer can still be signed.
  const uint64_t skew = now > time ? now - time : time - now;
  st.error = skew > fudge ? kBadTime : kTSIGOk;
  return st;
}

void SignAnswer(const TSIGKey& key, TSIGState& st, std::string& msg, uint64_t now) {
  const bool sign = st.error == kTSIGOk || st.error == kBadTime;
  std::string other;
  // With kBadTime the other data carries the server's clock, so that the client can see how far
  // off it is.
  if (st.error == kBadTime) append48(other, now);
  std::string mac;
  if (sign) {
    std::string data;
    // The previous MAC goes in front with its length, then the message as it stands, still without
    // its TSIG record.
    Append16(data, static_cast<uint16_t>(st.mac.size()));
    data.append(st.mac).append(msg);
    if (st.first) {
      appendVariables(data, key, now, st.error, other);
    } else {
      append48(data, now);
      Append16(data, kFudge);
    }
    mac = hmac(key, data);
    st.mac = mac;
  }
  st.first = false;
  // Read before anything is appended; it becomes the original ID field of the record.
  const uint16_t id = Get16(msg.data());
  msg.append(key.name);
  Append16(msg, dnswire::kTSIG);
  Append16(msg, dnswire::kClassANY);
  Append32(msg, 0);
  // The 16 are the fixed fields: time 6, and 2 each for fudge, MAC size, original ID, error and
  // other length. A signed answer without other data has 13 + 16 + 32 = 61.
  Append16(msg, static_cast<uint16_t>(kAlgorithm.size() + 16 + mac.size() + other.size()));
  msg.append(kAlgorithm);
  append48(msg, now);
  Append16(msg, kFudge);
  Append16(msg, static_cast<uint16_t>(mac.size()));
  msg.append(mac);
  Append16(msg, id);
  Append16(msg, st.error);
  Append16(msg, static_cast<uint16_t>(other.size()));
  msg.append(other);
  // Raised after the MAC is computed, because the MAC covers the count without this record;
  // VerifyRequest undoes the same step on requests.
  dnswire::Put16(msg.data() + 10, static_cast<uint16_t>(Get16(msg.data() + 10) + 1));
}

}  // namespace morvane::dnsserver
