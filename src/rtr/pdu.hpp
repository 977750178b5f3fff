// RPKI-to-Router protocol data units: the bytes of every PDU this cache sends, and the
// decoding of what a router sends, with the Error Report code that each fault earns.
// Versions 0 (the original protocol), 1 and 2 share these layouts; version 0's End of Data has
// no intervals.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::rtr {

inline constexpr uint8_t kMaxVersion = 2;
inline constexpr size_t kHeaderSize = 8;
// No router PDU is longer than an Error Report around a short text; anything above this is
// refused before its body is read.
inline constexpr uint32_t kMaxRouterPDU = 64 * 1024;

enum PDUType : uint8_t {
  SerialNotify = 0,
  SerialQuery = 1,
  ResetQuery = 2,
  CacheResponse = 3,
  IPv4Prefix = 4,
  IPv6Prefix = 6,
  EndOfData = 7,
  CacheReset = 8,
  RouterKey = 9,
  ErrorReport = 10,
  ASPA = 11,
};

enum class ErrorCode : uint16_t {
  CorruptData = 0,
  InternalError = 1,
  NoDataAvailable = 2,
  InvalidRequest = 3,
  UnsupportedProtocolVersion = 4,
  UnsupportedPDUType = 5,
  WithdrawalOfUnknownRecord = 6,
  DuplicateAnnouncement = 7,
  UnexpectedProtocolVersion = 8,
};

struct Intervals {
  uint32_t Refresh = 3600;
  uint32_t Retry = 600;
  uint32_t Expire = 7200;
};

struct Header {
  uint8_t Version = 0;
  uint8_t Type = 0;
  uint16_t Field = 0;  // session id, error code or zero, by type
  uint32_t Length = 0;
};

Header DecodeHeader(std::string_view bytes);  // at least kHeaderSize bytes

// Encoders append one PDU to `out`.
void AppendSerialNotify(std::string& out, uint8_t version, uint16_t session, uint32_t serial);
void AppendCacheResponse(std::string& out, uint8_t version, uint16_t session);
// `addr` holds 4 (IPv4) or 16 (IPv6) bytes; flags 1 announces, 0 withdraws.
void AppendPrefix(std::string& out, uint8_t version, bool announce, bool v6, const uint8_t* addr,
                  uint8_t length, uint8_t maxLength, uint32_t asn);
void AppendEndOfData(std::string& out, uint8_t version, uint16_t session, uint32_t serial,
                     const Intervals& intervals);
void AppendCacheReset(std::string& out, uint8_t version);
// `pdu` is the offending PDU (or as much of it as makes sense), `text` the diagnostic.
void AppendErrorReport(std::string& out, uint8_t version, ErrorCode code, std::string_view pdu,
                       std::string_view text);

// What a router's PDU asks for, or why it is refused.
struct RouterPDU {
  enum Kind { Incomplete, Reset, Serial, Error, Refused } kind = Incomplete;
  Header header;
  uint32_t serial = 0;  // Serial Query
  // Refused: the code, a diagnostic, and whether the session must end. The Error Report goes
  // out in `replyVersion`.
  ErrorCode code = ErrorCode::CorruptData;
  std::string_view reason;
  bool fatal = true;
  uint8_t replyVersion = 0;
  size_t size = 0;  // bytes taken from the input: the whole PDU, or 0 while incomplete
};

// Decodes the PDU at the start of `in`. `negotiated` is the session's version, or none before
// its first query. A header whose length is absurd is refused at once, without its body.
RouterPDU DecodeRouterPDU(std::string_view in, std::optional<uint8_t> negotiated);

}  // namespace morvane::rtr
