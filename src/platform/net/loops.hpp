// A few event loops with a thread each, for the protocols whose connections need nothing more
// than a loop (RTR, whois): as many as the cores this process may run on, up to a limit, each
// run so that an exception escaping a handler is logged and the loop goes on; and a listener
// that places its connections on them in turn. The HTTP server has loops of its own, with
// time-out sweeps and a placement by load.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/listener.hpp"

namespace morvane::net {

class EventLoops {
 public:
  // `threads` 0: one per usable core, at most `most`. `failure` is the log message of an
  // exception that escaped a handler.
  EventLoops(unsigned threads, unsigned most, std::string failure);
  ~EventLoops();  // Stop
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  size_t Size() const { return loops_.size(); }
  boost::asio::io_context& operator[](size_t i) { return loops_[i]->ctx; }
  // Where the next connection goes: the loops in turn. Called from the accepting loop only.
  size_t Next() { return next_++ % loops_.size(); }

  // Runs every loop on its thread; they keep running while idle.
  void Start();
  // Lets each loop end once the work it has is done, and waits for the threads.
  void Finish();
  // Ends every loop at once, dropping the work it still has, and waits for the threads.
  void Stop();

 private:
  struct Loop {
    boost::asio::io_context ctx{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  void join();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::string failure_;
  size_t next_ = 0;
};

// A listener on the first of its loops whose connections go to the loops in turn.
class LoopServer {
 public:
  // Runs on the thread of loop `loop`, which the socket belongs to.
  using Open = std::function<void(size_t loop, boost::asio::ip::tcp::socket socket, Ticket ticket)>;

  // `threads`, `most` and `failure` as for EventLoops.
  LoopServer(unsigned threads, unsigned most, std::string failure, ListenerOptions options);
  ~LoopServer();  // stops the loops first: the listener may be busy on the first
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // Binds, then accepts and runs the loops; the failure of binding, empty on success. `failed`
  // is told why accepting stopped for good.
  std::string Start(Open open, Listener::Failed failed);
  EventLoops& Loops() { return loops_; }
  Listener& Listening() { return listener_; }
  const Listener& Listening() const { return listener_; }

 private:
  // In this order: the listener goes before the loop it accepts on.
  EventLoops loops_;
  Listener listener_;
  Open open_;
};

}  // namespace morvane::net
