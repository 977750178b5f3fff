// The RTR state that sessions read: session id, serial, and every answer rendered to bytes
// once per serial and protocol version, published as one immutable snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/published.hpp"
#include "rtr/history.hpp"
#include "rtr/pdu.hpp"

namespace morvane::rtr {

struct State {
  uint16_t SessionID = 0;
  uint32_t Serial = 0;
  bool HasData = false;  // false until the first ROA set: queries get No Data Available
  size_t IPv4 = 0, IPv6 = 0;

  // Per version: Cache Response, every prefix, End of Data.
  std::string Reset[kMaxVersion + 1];
  std::string Notify[kMaxVersion + 1];
  std::string CacheReset[kMaxVersion + 1];
  struct Answer {
    uint32_t From;
    std::string Bytes[kMaxVersion + 1];  // Cache Response, withdrawals, announcements, End of Data
  };
  // From the current serial (no change) and from each kept earlier serial.
  std::vector<Answer> Deltas;

  // The answer to a Serial Query for `serial`; none means Cache Reset.
  const std::string* SerialAnswer(uint32_t serial, uint8_t version) const;
};

std::shared_ptr<State> BuildState(uint16_t session, const History& history, const Intervals& iv);

}  // namespace morvane::rtr
