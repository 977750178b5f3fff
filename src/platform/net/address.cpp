/*
 * Splits a listening address into host and port without looking anything up, and joins a peer's
 * address and port into text. A parse returns at the first fault with only the error set, so a
 * caller must look at the error before using the host and port. The host is checked for its colons
 * alone; whether it is a real address is left to whoever resolves it.
 */
#include "platform/net/address.hpp"

#include "platform/text.hpp"

namespace morvane::net {

BindAddress ParseBindAddress(std::string_view address) {
  BindAddress b;
  std::string prefix = "listen tcp " + std::string(address) + ": ";
  if (address.empty()) {
    b.host = "::";
    b.port = 80;
    return b;
  }
  std::string_view host, port;
  if (address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) {
      b.error = prefix + "missing ']' in address";
      return b;
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      b.error = prefix + "missing port in address";
      return b;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (host.find(':') == std::string_view::npos) {
      b.error = prefix + "bracketed host is not an IPv6 address";
      return b;
    }
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      b.error = prefix + "missing port in address";
      return b;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      b.error = prefix + "too many colons in address";
      return b;
    }
  }
  unsigned long value = 0;
  for (char c : port) {
    // The range is tested before the next digit is added, so the value stays at or below 655359
    // and cannot overflow however long the text is. 70000 ends the loop with its last digit and is
    // caught by the test below; an empty port passes as 0.
    if (c < '0' || c > '9' || value > 65535) {
      b.error = prefix + "invalid port \"" + std::string(port) + "\"";
      return b;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) {
    b.error = prefix + "invalid port \"" + std::string(port) + "\"";
    return b;
  }
  b.host = host.empty() ? "::" : std::string(host);
  b.port = static_cast<unsigned short>(value);
  return b;
}

std::string FormatRemote(std::string_view address, bool v6, unsigned short port) {
  std::string out;
  out.reserve(address.size() + 8);
  if (v6) out.push_back('[');
  out.append(address);
  if (v6) out.push_back(']');
  out.push_back(':');
  AppendNumber(out, port);
  return out;
}

}  // namespace morvane::net
