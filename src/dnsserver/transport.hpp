// The listener's sockets: TCP on the one listener of the platform, with a connection per
// object that reads length-prefixed messages one at a time and streams transfers message by
// message (a client that stops reading is closed after the write time-out, and holds no more
// than one message), and UDP on as many threads beside it, on the same port.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "dnsserver/handler.hpp"

namespace morvane::dnsserver {

struct TransportOptions {
  std::string address;   // the forms of --BindAddress
  unsigned threads = 1;  // UDP threads and TCP loops alike
  size_t maxConnections = 512;
  std::chrono::milliseconds idleTimeout{10000};   // for the next query on a connection
  std::chrono::milliseconds writeTimeout{30000};  // for a client to take a message
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds TCP, then UDP on the port TCP got, and serves with `handler`, which must outlive
  // the transport; the failure as text, empty on success.
  std::string Start(Handler& handler);
  // Closes both sockets and every connection, and joins the threads.
  void Stop();

  int Port() const;
  size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::dnsserver
