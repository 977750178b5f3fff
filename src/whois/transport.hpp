// The whois service on TCP: its connections on the shared listener, each one Session. Off
// unless an address is given. Long answers are made on a worker pool, shared with the HTTP
// server when given, and sent a batch at a time as the client takes them.
#pragma once

#include <memory>
#include <string>

#include "whois/session.hpp"

namespace morvane::http {
class WorkPool;
}

namespace morvane::whois {

struct ServerOptions {
  std::string address;  // the forms of --BindAddress: "[::]:43", "127.0.0.1:4343", ":43"
  Limits limits;
  EngineSource engine;
  unsigned threads = 0;  // 0: one per core it may run on, at most four
  // Where long answers are made; it must outlive the server. Null: a pool of the server's own.
  http::WorkPool* pool = nullptr;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on threads of its own; the failure, or an empty text.
  std::string Start();
  // Closes the listener and every connection, and waits for the threads and for the jobs it
  // gave the pool.
  void Stop();
  // The port bound once started (useful after binding port 0); 0 before.
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::whois
