/*
 * Reports the published ROA set as a JSON object and as gauges. Each of the two callbacks takes
 * its own snapshot through CurrentROA and has count derive the figures, so for the same set they
 * agree. Before the first set the JSON still appears, with a null commit and nothing else, while
 * the metrics give no sample at all.
 */
#include "roa/roa_status.hpp"

#include <algorithm>
#include <memory>

#include "roa/current.hpp"
#include "server/status.hpp"

namespace morvane {

namespace {

struct Counts {
  uint64_t ipv4 = 0, ipv6 = 0, filters = 0, leftOut = 0;
};

// Every BIRD table line is one entry that BIRD accepts.
Counts count(const ROA& set) {
  Counts c{.ipv4 = set.IPv4.size(), .ipv6 = set.IPv6.size(), .filters = set.Filters.size()};
  // The values are unsigned, so the min keeps the difference at zero instead of letting it wrap if
  // the tables ever counted more lines than entries. With 10 and 5 entries and 12 lines, 3 are
  // left out.
  c.leftOut = c.ipv4 + c.ipv6 - std::min(c.ipv4 + c.ipv6, set.BirdLines());
  return c;
}

void roaStatus(json::Writer& j) {
  auto doc = CurrentROA();
  auto set = doc ? doc->Set : nullptr;
  j.BeginObject();
  j.Key("commit");
  if (set)
    j.String(set->Commit);
  else
    j.Null();
  if (set) {
    Counts c = count(*set);
    j.Key("entries");
    j.BeginObject();
    j.Key("ipv4");
    j.Uint(c.ipv4);
    j.Key("ipv6");
    j.Uint(c.ipv6);
    j.EndObject();
    j.Key("filter_rules");
    j.Uint(c.filters);
    j.Key("generated");
    j.Time(set->CTime);
    j.Key("left_out_of_bird");
    j.Uint(c.leftOut);
  }
  j.EndObject();
}

void roaMetrics(MetricsText& m) {
  auto doc = CurrentROA();
  auto set = doc ? doc->Set : nullptr;
  if (!set) return;
  Counts c = count(*set);
  m.Family("morvane_roa_entries", "gauge", "Entries of the ROA set, by address family.");
  m.Sample("morvane_roa_entries", {{"family", "ipv4"}}, c.ipv4);
  m.Sample("morvane_roa_entries", {{"family", "ipv6"}}, c.ipv6);
  m.Gauge("morvane_roa_bird_left_out_entries",
          "ROA entries left out of the BIRD tables because BIRD would reject them.",
          static_cast<double>(c.leftOut));
  m.Gauge("morvane_roa_filter_rules", "Rules of the two prefix filter lists.",
          static_cast<double>(c.filters));
}

}  // namespace

void AddROAStatus() {
  AddStatusSource({.name = "roa", .status = roaStatus, .metrics = roaMetrics, .ready = {}});
}

}  // namespace morvane
