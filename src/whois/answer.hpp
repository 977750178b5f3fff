// Answers of the whois service: objects in RPSL text as the registry stores them, RIPE-style
// answers with "%" comment lines, and IRRd-style answers in A<length>/C/D/F framing. The same
// functions serve the TCP service and the /api/whois endpoint. An answer begins with what is
// made at once, in `out`; what may be long (objects, lists) is left in a Tail, which keeps the
// answer within its size cap and is written part by part.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/engine.hpp"
#include "whois/query.hpp"
#include "whois/rpsl.hpp"
#include "whois/tail.hpp"

namespace morvane::whois {

// What a connection keeps between queries.
struct SessionState {
  // Sources that IRRd-style queries select ("!s"), upper case; empty: every source.
  std::vector<std::string> sources;
};

// The answer to one RIPE-style query, comment lines and blank lines included. Holds at most
// `cap` bytes before the error that says that it was cut short. The Outcome is that of the
// answer whole once `rest` has been measured: Bad when the cap cut it (see Finish).
Outcome AnswerRipe(const LookupEngine& e, const RipeQuery& q, std::string& out, size_t cap,
                   Tail& rest);

// The answer to one IRRd-style command (not "!!" or "!q", which the session handles); data over
// `cap` bytes is refused.
Outcome AnswerIrr(const LookupEngine& e, const IrrQuery& q, SessionState& state, std::string& out,
                  size_t cap, Tail& rest);

// A one-line query of either dialect, as /api/whois takes it.
Outcome AnswerLine(const LookupEngine& e, std::string_view line, std::string& out, size_t cap,
                   Tail& rest);
// Measures `rest` and writes it whole to `out`; the answer's Outcome.
Outcome Finish(Outcome o, Tail& rest, std::string& out);
// A one-line query answered whole.
Outcome AnswerLine(const LookupEngine& e, std::string_view line, std::string& out, size_t cap);

}  // namespace morvane::whois
