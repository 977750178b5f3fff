/*
 * Writes and reads RTR PDUs as big-endian bytes. The Append functions put a header whose length
 * counts the whole PDU, then the body, so the length is worked out before anything is written.
 * DecodeRouterPDU checks length, Error Report, version and type in that order, and returns what
 * the PDU asks for with the number of input bytes it takes.
 */
#include "rtr/pdu.hpp"

namespace morvane::rtr {

namespace {

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

// The caller must have checked that four bytes follow `at`. The cast through uint8_t matters where
// char is signed: 0x80 would otherwise widen to 0xffffff80 and spoil the higher bytes.
uint32_t get32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

void putHeader(std::string& out, uint8_t version, uint8_t type, uint16_t field, uint32_t length) {
  out += static_cast<char>(version);
  out += static_cast<char>(type);
  put16(out, field);
  put32(out, length);
}

// Types that exist in `version` but only ever travel from a cache to a router.
bool cacheToRouter(uint8_t type, uint8_t version) {
  switch (type) {
    case SerialNotify:
    case CacheResponse:
    case IPv4Prefix:
    case IPv6Prefix:
    case EndOfData:
    case CacheReset:
      return true;
    // A type newer than the PDU's version falls outside this set, so a Router Key in version 0 is
    // reported as an unknown type, not as an invalid request.
    case RouterKey:
      return version >= 1;
    case ASPA:
      return version >= 2;
    default:
      return false;
  }
}

// Takes a copy of `p`, so the header, replyVersion and size already set there survive into the
// refusal. `reason` is kept as a view; the callers here pass literals, which outlive it.
RouterPDU refuse(RouterPDU p, ErrorCode code, std::string_view reason, bool fatal = true) {
  p.kind = RouterPDU::Refused;
  p.code = code;
  p.reason = reason;
  p.fatal = fatal;
  return p;
}

}  // namespace

Header DecodeHeader(std::string_view b) {
  Header h;
  h.Version = static_cast<uint8_t>(b[0]);
  h.Type = static_cast<uint8_t>(b[1]);
  h.Field = static_cast<uint16_t>(static_cast<uint8_t>(b[2]) << 8 | static_cast<uint8_t>(b[3]));
  h.Length = get32(b, 4);
  return h;
}

void AppendSerialNotify(std::string& out, uint8_t version, uint16_t session, uint32_t serial) {
  putHeader(out, version, SerialNotify, session, 12);
  put32(out, serial);
}

void AppendCacheResponse(std::string& out, uint8_t version, uint16_t session) {
  putHeader(out, version, CacheResponse, session, 8);
}

void AppendPrefix(std::string& out, uint8_t version, bool announce, bool v6, const uint8_t* addr,
                  uint8_t length, uint8_t maxLength, uint32_t asn) {
  const size_t width = v6 ? 16 : 4;
  // The fixed part is 16 bytes: header 8, flags and lengths 4, ASN 4. That makes 20 for IPv4 and
  // 32 for IPv6.
  putHeader(out, version, v6 ? IPv6Prefix : IPv4Prefix, 0, static_cast<uint32_t>(16 + width));
  out += static_cast<char>(announce ? 1 : 0);
  out += static_cast<char>(length);
  out += static_cast<char>(maxLength);
  // A zero byte fills the fourth place, so the address starts at offset 12.
  out += '\0';
  out.append(reinterpret_cast<const char*>(addr), width);
  put32(out, asn);
}

void AppendEndOfData(std::string& out, uint8_t version, uint16_t session, uint32_t serial,
                     const Intervals& iv) {
  // Header and serial make 12 bytes; the three intervals add 12 more from version 1 on.
  putHeader(out, version, EndOfData, session, version == 0 ? 12 : 24);
  put32(out, serial);
  if (version == 0) return;
  put32(out, iv.Refresh);
  put32(out, iv.Retry);
  put32(out, iv.Expire);
}

void AppendCacheReset(std::string& out, uint8_t version) {
  putHeader(out, version, CacheReset, 0, 8);
}

void AppendErrorReport(std::string& out, uint8_t version, ErrorCode code, std::string_view pdu,
                       std::string_view text) {
  // The 16 bytes are the header and two 4-byte length fields: an 8-byte PDU with a 10-byte text
  // gives 34.
  const auto length = static_cast<uint32_t>(16 + pdu.size() + text.size());
  putHeader(out, version, ErrorReport, static_cast<uint16_t>(code), length);
  put32(out, static_cast<uint32_t>(pdu.size()));
  out += pdu;
  put32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

RouterPDU DecodeRouterPDU(std::string_view in, std::optional<uint8_t> negotiated) {
  RouterPDU p;
  if (in.size() < kHeaderSize) return p;
  const Header h = DecodeHeader(in);
  p.header = h;
  // Before a version is agreed, a header with version 5 is answered in version 2, and one with
  // version 1 in version 1.
  p.replyVersion = negotiated ? *negotiated : std::min(h.Version, kMaxVersion);
  const bool complete = in.size() >= h.Length;
  if (h.Length < kHeaderSize || h.Length > kMaxRouterPDU) {
    // The stated length cannot tell where the next PDU begins, so the whole input is taken.
    p.size = in.size();
    return refuse(p, ErrorCode::CorruptData, "PDU length out of range");
  }
  // A router reports its own trouble; there is nothing to answer, only the session to end.
  if (h.Type == ErrorReport && h.Length >= 16) {
    // This branch stands before the version checks, so an Error Report in a differing version is
    // not answered with another one.
    if (!complete) return p;
    p.kind = RouterPDU::Error;
    p.size = h.Length;
    return p;
  }
  if (negotiated && h.Version != *negotiated) {
    p.size = complete ? h.Length : in.size();
    return refuse(p, ErrorCode::UnexpectedProtocolVersion,
                  "PDU version differs from the session's version");
  }
  if (h.Version > kMaxVersion) {
    // The router may fall back to a lower version on this same connection: skip this PDU.
    if (!complete) return p;
    // Being the one refusal that is not fatal, this needs the exact length: the next PDU is read
    // from right behind it.
    p.size = h.Length;
    return refuse(p, ErrorCode::UnsupportedProtocolVersion, "protocol version not supported",
                  false);
  }
  p.size = complete ? h.Length : in.size();
  switch (h.Type) {
    case ResetQuery:
      if (h.Length != 8) return refuse(p, ErrorCode::CorruptData, "Reset Query length is not 8");
      p.kind = RouterPDU::Reset;
      return p;
    case SerialQuery:
      if (h.Length != 12) return refuse(p, ErrorCode::CorruptData, "Serial Query length is not 12");
      // A fresh result is returned because p.size already holds the partial input's size, and an
      // incomplete PDU must take 0 bytes.
      if (!complete) return RouterPDU{};
      p.kind = RouterPDU::Serial;
      p.serial = get32(in, 8);
      return p;
    case ErrorReport:
      return refuse(p, ErrorCode::CorruptData, "Error Report shorter than 16 bytes");
    default:
      if (cacheToRouter(h.Type, h.Version))
        return refuse(p, ErrorCode::InvalidRequest, "PDU type is not sent by routers");
      return refuse(p, ErrorCode::UnsupportedPDUType, "PDU type unknown");
  }
}

}  // namespace morvane::rtr
