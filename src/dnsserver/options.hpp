// The DNS listener's options, read and checked at start: everything the listener needs to
// know from the command line, the TSIG key read from its file.
#pragma once

#include <string>
#include <vector>

#include "dnsserver/handler.hpp"
#include "dnsserver/notify.hpp"
#include "dnsserver/records.hpp"
#include "platform/cli.hpp"

namespace morvane::dnsserver {

struct Options {
  std::string address;  // empty: no listener
  ZoneSettings zone;
  Policy policy;
  std::vector<NotifyTarget> notify;
  size_t history = 16;
};

// Reads the options (defined with the server's others); the first problem as (option, value,
// error), with `error` empty on success.
struct OptionProblem {
  std::string option, value, error;
};
OptionProblem ReadOptions(const cli::Parser& p, Options& out);

}  // namespace morvane::dnsserver
