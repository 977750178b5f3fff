// Small RTR states and PDU helpers for the session and transport tests.
#pragma once

#include <string>
#include <vector>

#include "rtr/history.hpp"
#include "rtr/pdu.hpp"
#include "rtr/state.hpp"

namespace morvane::rtr::test {

inline Triple V4(uint8_t third, uint32_t asn) {
  Triple t;
  t.Addr = {172, 20, third};
  t.Length = 24;
  t.MaxLength = 24;
  t.ASN = asn;
  return t;
}

inline std::string Reset(uint8_t version) {
  std::string q{static_cast<char>(version), ResetQuery, 0, 0, 0, 0, 0, 8};
  return q;
}

inline std::string Serial(uint8_t version, uint16_t session, uint32_t serial) {
  std::string q{static_cast<char>(version), SerialQuery, static_cast<char>(session >> 8),
                static_cast<char>(session & 0xff), 0, 0, 0, 12};
  for (int s = 24; s >= 0; s -= 8) q += static_cast<char>(serial >> s & 0xff);
  return q;
}

// The PDUs in `bytes`, each as its header.
inline std::vector<Header> Split(std::string_view bytes) {
  std::vector<Header> out;
  while (bytes.size() >= kHeaderSize) {
    Header h = DecodeHeader(bytes);
    if (h.Length < kHeaderSize || h.Length > bytes.size()) break;
    out.push_back(h);
    bytes.remove_prefix(h.Length);
  }
  return out;
}

// A history whose serials 5, 6 and 7 hold one, two and three triples.
inline History ThreeSerials() {
  History h(5, 8);
  h.Update({V4(1, 1)});
  h.Update({V4(1, 1), V4(2, 2)});
  h.Update({V4(1, 1), V4(2, 2), V4(3, 3)});
  return h;
}

}  // namespace morvane::rtr::test
