// The text forms of TCP addresses: the listening address as options give it, and a peer's
// address as the logs write it.
#pragma once

#include <string>
#include <string_view>

namespace morvane::net {

struct BindAddress {
  std::string host;  // "" or "::": every address
  unsigned short port = 0;
  std::string error;  // set when the text is not an address
};

// "[::]:8042", "127.0.0.1:9000", "[::1]:x", ":8080", "" (every address, port 80).
// An empty host becomes "::".
BindAddress ParseBindAddress(std::string_view address);

// "192.0.2.1:5000" or "[2001:db8::1]:5000".
std::string FormatRemote(std::string_view address, bool v6, unsigned short port);

}  // namespace morvane::net
