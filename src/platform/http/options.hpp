// What a server is told: where to listen, the handler, the time-outs and how many threads
// serve; shared by the listener and its connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/http/http.hpp"

namespace morvane::http {

class WorkPool;

struct ServerOptions {
  // "[::]:8042" (every IPv6 and IPv4 address), "127.0.0.1:9000", ":8080" (every address),
  // "" (every address, port 80).
  std::string address;
  Handler handler;
  std::chrono::milliseconds readTimeout{15000};   // whole request, headers included
  std::chrono::milliseconds writeTimeout{15000};  // from the end of the request to the answer sent
  std::chrono::milliseconds idleTimeout{60000};   // between requests on a kept-alive connection
  unsigned threads = 0;                           // 0: one per core it may run on
  unsigned workers = 0;  // threads for deferred (long) answers; 0: one per core, at least 2
  size_t workQueue = 0;  // deferred answers waiting beyond those running; 0: 8 per worker
  // A pool shared with other listeners, which outlives the server; workers and workQueue then
  // do not apply. Null: the server makes its own.
  WorkPool* pool = nullptr;
  // How long a loop keeps polling after its last event before it sleeps; no polling on fewer
  // than three loops, where it would take the time of the workers and other processes. None by
  // default: the time polled is the server's CPU time, about a fifth more per small prepared
  // answer under load (bench/frame/cpu_wrk.sh), for a sixth more requests/s from a client that
  // then needs not wake the loop.
  std::chrono::microseconds spin{0};
};

}  // namespace morvane::http
