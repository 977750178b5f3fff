// The RTR service and its connections on a few event-loop threads: each connection is a
// Session fed from its socket, with a bounded queue of answers and a write time-out, so that a
// slow or stalled router costs only its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/published.hpp"
#include "rtr/state.hpp"

namespace morvane::rtr {

struct ServerOptions {
  std::string address;  // the forms of the HTTP bind address
  const Published<State>* state = nullptr;
  unsigned threads = 0;  // 0: one per core it may run on, at most four
  // A connection whose socket takes no bytes for this long is closed.
  std::chrono::milliseconds writeTimeout{60000};
  // Answers waiting to be sent before a connection stops reading further queries.
  size_t maxQueued = 8;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on background threads; the failure as text, empty on success.
  std::string Start();
  // Closes the listener and every connection, and joins the threads.
  void Stop();
  // Sends the current state's Serial Notify to every session that has agreed a version.
  void NotifyAll();

  int Port() const;  // the port bound, 0 before Start
  size_t Clients() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::rtr
