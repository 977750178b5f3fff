// One router's RTR session, apart from the socket: version negotiation, the answers to its
// queries taken from the published state, Serial Notify, and the faults that end it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtr/pdu.hpp"
#include "rtr/state.hpp"

namespace morvane::rtr {

// Bytes to send, kept alive by their owner (a published state, or a PDU made for this session).
struct Chunk {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

class Session {
 public:
  // Handles the PDU at the start of `in` against `state` (none before the first one is
  // built) and appends what to send. Returns the bytes taken, 0 while the PDU is incomplete
  // or once the session is closing.
  size_t Step(std::string_view in, const std::shared_ptr<const State>& state,
              std::vector<Chunk>& out);

  // Once set, nothing more is read; the queued answers are sent and the connection closed.
  bool Closing() const { return closing_; }
  // Why the session ends or what was refused last, for the log; empty when nothing was.
  std::string_view Problem() const { return problem_; }
  std::optional<uint8_t> Version() const { return version_; }

  // The Serial Notify of `state` for this session; none before a version is agreed.
  std::optional<Chunk> Notify(const std::shared_ptr<const State>& state) const;

 private:
  void error(std::vector<Chunk>& out, uint8_t version, ErrorCode code, std::string_view pdu,
             std::string_view text);

  std::optional<uint8_t> version_;
  bool closing_ = false;
  std::string_view problem_;
};

}  // namespace morvane::rtr
