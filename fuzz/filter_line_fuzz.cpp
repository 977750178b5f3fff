// Filter list lines from arbitrary bytes. Properties, beyond not crashing:
// - the fields are the non-blank, comment-free words of the line, in order;
// - a rule exists exactly when the line has five fields and its third one parses as CIDR, and
//   then keeps the action and prefix text as written, with the prefix's network;
// - a parsed network contains its own address and survives a round trip through its text;
// - an accepted number is the text itself, less its plus sign and leading zeros;
// - a whole text with a line over the limit yields no rules at all.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "roa/filter.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool hasSpaceOrHash(std::string_view f) {
  for (unsigned char c : f)
    if (c == '#' || c == ' ' || (c >= '\t' && c <= '\r')) return true;
  return false;
}

std::string normalised(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
  if (t == "0") return "0";
  return (negative ? "-" : "") + std::string(t);
}

void checkNetwork(std::string_view text) {
  std::string err;
  auto c = morvane::ParseCIDR(text, &err);
  if (!c) {
    check(!err.empty());
    return;
  }
  check(c->Net.Contains(c->Net.Addr));
  // A v4-mapped address under a network shorter than /96 stays an IPv6 address of that net.
  auto ip = morvane::ParseIP(morvane::FormatIP(c->IP));
  check(ip.has_value() && c->Net.Contains(c->IP) == (ip->Family == c->Net.Addr.Family));
  check(c->Net.Bits <= c->Net.Addr.Width());
  auto back = morvane::ParseIP(morvane::FormatIP(c->Net.Addr));
  check(back.has_value() && *back == c->Net.Addr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    morvane::log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view line = input.substr(0, input.find('\n'));
  std::string_view code = line.substr(0, line.find('#'));

  auto fields = morvane::FilterLineFields(line);
  size_t from = 0;
  if (fields) {
    for (std::string_view f : *fields) {
      check(!f.empty() && !hasSpaceOrHash(f));
      size_t at = code.find(f, from);
      check(at != std::string_view::npos);
      from = at + f.size();
    }
  }

  auto rule = morvane::ParseFilterLine(line, "fuzz", 4);
  check(rule.has_value() == (fields && morvane::ParseCIDR((*fields)[2]).has_value()));
  if (rule) {
    check(rule->Action == (*fields)[1] && rule->Prefix == (*fields)[2] && rule->IPType == 4);
    check(rule->Network.Addr == morvane::ParseCIDR(rule->Prefix)->Net.Addr);
    checkNetwork(rule->Prefix);
  }
  if (fields) {
    for (std::string_view f : *fields) {
      std::string err;
      if (auto v = morvane::ParseFilterNumber(f, &err))
        check(std::to_string(*v) == normalised(f));
      else
        check(!err.empty());
      checkNetwork(f);
    }
  }
  checkNetwork(line);

  bool tooLong = false;
  for (size_t pos = 0; pos < input.size();) {
    size_t nl = input.find('\n', pos);
    size_t end = nl == std::string_view::npos ? input.size() : nl;
    if (end - pos >= morvane::kFilterLineLimit) tooLong = true;
    pos = end + 1;
  }
  std::string err;
  auto rules = morvane::ParseFilterText(input, "fuzz", 6, &err);
  check(rules.has_value() != tooLong);
  return 0;
}
