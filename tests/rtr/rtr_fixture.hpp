// Small RTR states for the session and transport tests.
#pragma once

#include <string>
#include <vector>

#include "rtr/history.hpp"
#include "rtr/pdu.hpp"
#include "rtr/rtr_client.hpp"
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

// A history whose serials 5, 6 and 7 hold one, two and three triples.
inline History ThreeSerials() {
  History h(5, 8);
  h.Update({V4(1, 1)});
  h.Update({V4(1, 1), V4(2, 2)});
  h.Update({V4(1, 1), V4(2, 2), V4(3, 3)});
  return h;
}

}  // namespace morvane::rtr::test
