// Transaction signatures with HMAC-SHA256 (the TSIG record): the key from a key file in the
// form that tsig-keygen writes, the check of a signed request, and the signature of each
// answer message, chained through a transfer as the protocol requires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::dnsserver {

struct TSIGKey {
  std::string name;    // wire form, lower case
  std::string secret;  // the decoded bytes
};

// Reads `key "NAME" { algorithm hmac-sha256; secret "BASE64"; };` from `text`; the problem
// as text in `error` when it is not such a key.
std::optional<TSIGKey> ParseTSIGKey(std::string_view text, std::string& error);

// TSIG error codes.
enum TSIGError : uint16_t { kTSIGOk = 0, kBadSig = 16, kBadKey = 17, kBadTime = 18 };

// The state of one signed exchange: the MAC that the next signature chains from.
struct TSIGState {
  uint16_t error = kTSIGOk;
  std::string mac;          // the request's, then each signed answer's
  uint64_t timeSigned = 0;  // of the request, echoed with BADTIME
  bool first = true;
};

// Checks the TSIG record at `tsigAt` of the request `msg` against `key` at the time `now`
// (Unix seconds). `state.error` says the outcome; with kTSIGOk or kBadTime the answers are
// signed, otherwise they carry an unsigned TSIG record with the error.
TSIGState VerifyRequest(const TSIGKey& key, std::string_view msg, size_t tsigAt, uint64_t now);

// Appends the TSIG record to the answer message `msg` (its ID set, its counts final) and
// adds it to ARCOUNT; the first message of an answer chains from the request's MAC, every
// later one from the message before it.
void SignAnswer(const TSIGKey& key, TSIGState& state, std::string& msg, uint64_t now);

}  // namespace morvane::dnsserver
