// One whois connection's conversation, apart from the network: received bytes go in, answers
// come out one query at a time, and the session says when to close. A RIPE-style query is
// answered and the connection closed, unless -k keeps it open; an IRRd-style command likewise,
// unless "!!" has switched to multiple-command mode. A line longer than the limit, a line with
// bytes that no query holds, and an answer over the size cap get an error answer, not a
// silently dropped connection. A long answer comes out in parts (Step), and the session says
// which steps may take long (Heavy), so that the transport can run those on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lookup/engine.hpp"
#include "whois/answer.hpp"

namespace morvane::whois {

struct Limits {
  size_t maxLine = 4096;                   // bytes of one query line, line end excluded
  size_t maxAnswer = 16u << 20;            // bytes of one answer
  std::chrono::milliseconds idle{60000};   // without a complete query
  std::chrono::milliseconds write{30000};  // to send one batch of answers
  unsigned maxConnections = 256;
};

using EngineSource = std::function<std::shared_ptr<const LookupEngine>()>;

class Session {
 public:
  Session(const Limits& limits, EngineSource engine)
      : limits_(limits), engine_(std::move(engine)) {}

  // Takes bytes received. The caller reads more only once Next has answered every complete
  // line, so the buffer holds at most one read beyond one line.
  void Received(std::string_view data) { pending_.append(data); }
  // The peer will send nothing more: a last line without a line end counts as complete.
  void EndOfInput() { ended_ = true; }
  // Answers the next complete line whole into `out`; false when there is none (or the session
  // is closing).
  bool Next(std::string& out) { return Step(out, SIZE_MAX, SIZE_MAX); }
  // The next step: the next part of the answer in progress, or the answer to the next complete
  // line. Of a long answer it appends about `room` bytes and measures about `scan` bytes
  // against the cap; false when there is nothing to do.
  bool Step(std::string& out, size_t room, size_t scan);
  // Whether an answer is in progress: Step gives more of it before the next line.
  bool Streaming() const { return !rest_.Empty(); }
  // Whether the next step may take long: the rest of an answer in progress, or a complete line
  // whose query may take a large part of the registry (MayRunLong).
  bool Heavy() const;
  // Whether the connection is to be closed once `out` has been sent.
  bool Closing() const { return closing_; }
  // The idle time-out that the client asked for with "!t", at most the limit.
  std::chrono::milliseconds Idle() const { return idle_ ? *idle_ : limits_.idle; }

  // The answer to a connection over the cap, sent before closing it.
  static std::string_view TooManyConnections();

 private:
  bool answerNext(std::string& out);
  void answer(std::string_view line, std::string& out);
  void goOn(std::string& out, size_t room, size_t scan);

  Limits limits_;
  EngineSource engine_;
  SessionState state_;
  std::string pending_;
  bool ended_ = false;
  bool closing_ = false;
  bool multi_ = false;      // "!!"
  bool keepAlive_ = false;  // -k
  std::optional<std::chrono::milliseconds> idle_;
  // The answer in progress: its long part, the engine its objects belong to, and whether a
  // blank line follows it (-k).
  Tail rest_;
  std::shared_ptr<const LookupEngine> held_;
  bool blankAfter_ = false;
};

}  // namespace morvane::whois
