/*
 * Fills the DNS listener's settings from the command line, stopping at the first option that does
 * not parse. Each failure leaves through one lambda that pairs the option's name and given text
 * with the reason. Fields read before the failure are already written to the output, so a caller
 * may use it only when the returned error is empty.
 */
#include "dnsserver/options.hpp"

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace morvane::dnsserver {

OptionProblem ReadOptions(const cli::Parser& p, Options& o) {
  o.address = p.Text("DNSAddress");
  auto problem = [&](const char* option, std::string error) {
    return OptionProblem{option, p.Text(option), std::move(error)};
  };
  auto ttl = ParseCount(p.Text("DNSTTL"), 0x7fffffff);
  if (!ttl) return problem("DNSTTL", "a number of seconds");
  // Set before the apex is parsed, since ParseApexNS copies this TTL into the glue records it
  // makes.
  o.zone.ttl = *ttl;
  if (auto e = ParseSOA(p.Text("DNSSOA"), o.zone); !e.empty()) return problem("DNSSOA", e);
  if (auto e = ParseApexNS(p.Text("DNSApexNS"), o.zone); !e.empty()) return problem("DNSApexNS", e);

  // Serves both lists below: it keeps the first bad item while the walk goes on, and the return
  // after DNSNotify means it is still empty when DNSAllowTransfer starts.
  std::string bad;
  ForEachListed(p.Text("DNSNotify"), [&](std::string_view item) {
    auto t = ParseNotifyTarget(item);
    if (!t && bad.empty()) bad = "not an address: " + std::string(item);
    if (t) o.notify.push_back(*t);
  });
  if (!bad.empty()) return problem("DNSNotify", bad);
  ForEachListed(p.Text("DNSAllowTransfer"), [&](std::string_view item) {
    auto c = ParseCIDR(item);
    if (!c && bad.empty()) bad = "not a network: " + std::string(item);
    if (c) o.policy.allowTransfer.push_back(c->Net);
  });
  if (!bad.empty()) return problem("DNSAllowTransfer", bad);

  if (const std::string& file = p.Text("DNSTSIGKeyFile"); !file.empty()) {
    ReadBuffer buffer;
    FileRead read = ReadRegularFile(file, buffer);
    if (read.status != FileRead::Status::Read)
      return problem("DNSTSIGKeyFile", read.Describe(file));
    std::string error;
    o.policy.key = ParseTSIGKey(read.bytes, error);
    if (!o.policy.key) return problem("DNSTSIGKeyFile", error);
  }
  // RateLimiter multiplies its rate by 1000 in 32 bits; at this cap that is 100000000, which fits.
  auto rate = ParseCount(p.Text("DNSRateLimit"), 100000);
  if (!rate) return problem("DNSRateLimit", "a number of answers up to 100000");
  auto slip = ParseCount(p.Text("DNSRateSlip"), 100);
  if (!slip) return problem("DNSRateSlip", "a number up to 100");
  auto history = ParseCount(p.Text("DNSHistory"), 1000);
  if (!history) return problem("DNSHistory", "a number of serials up to 1000");
  o.policy.ratePerSecond = *rate;
  o.policy.slip = *slip;
  o.history = *history;
  return {};
}

}  // namespace morvane::dnsserver
