// HTTP/1.1 server over TCP: one event-loop thread per core, keep-alive, read, write and idle
// time-outs, graceful shutdown under a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/options.hpp"

namespace morvane::http {

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();

  // Listens and serves until Shutdown. Returns an empty text after a shutdown and the failure
  // otherwise (address unparseable or in use, listening refused, accepting failed for good).
  std::string ListenAndServe();
  // Closes the listener and idle connections, lets requests in progress finish until the
  // deadline, then closes whatever remains. Safe to call from any thread; waits for the end of
  // serving (at most the deadline and a second) unless called from a handler.
  void Shutdown(std::chrono::milliseconds deadline);

  // The port bound, once listening (useful after binding port 0); 0 before.
  int Port() const;
  // The address bound, once listening: "127.0.0.1:34567", "[::]:8042"; empty before.
  std::string Address() const;
  // Waits until the server listens or has given up; returns Port(), 0 on failure or time-out.
  int WaitUntilListening(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::http
