// A few event loops with a thread each, for the protocols whose connections need nothing more
// than a loop (RTR, whois): as many as the cores this process may run on, up to a limit, each
// run so that an exception escaping a handler is logged and the loop goes on. The HTTP server
// has loops of its own, with time-out sweeps and a placement by load.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace morvane::net
