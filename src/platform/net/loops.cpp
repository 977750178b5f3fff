/*
 * Runs a set of event loops with one thread each and spreads accepted connections over them. The
 * listener accepts on loop 0, takes the next loop in turn, adopts the descriptor there and posts
 * the socket with its ticket, so the open callback runs on the thread that owns the socket.
 * Binding comes before the threads start, so when it fails no loop is running.
 */
#include "platform/net/loops.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>

#include "platform/cores.hpp"
#include "platform/log.hpp"

namespace morvane::net {

EventLoops::EventLoops(unsigned threads, unsigned most, std::string failure)
    : failure_(std::move(failure)) {
  // With 0 threads, 16 usable cores and a most of 4 give 4 loops. There is at least one loop in
  // every case, which the modulus in Next needs.
  unsigned n = threads ? threads : std::clamp(UsableCores(), 1u, std::max(most, 1u));
  for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() {
  Stop();
}

void EventLoops::Start() {
  for (auto& l : loops_) {
    Loop* loop = l.get();
    loop->guard.emplace(loop->ctx.get_executor());
    loop->thread = std::thread([loop, this] {
      // After an exception run() can be called again without a restart, and goes on with the
      // handlers still queued; a normal return means that the work ran out or the loop was
      // stopped.
      for (;;) {
        try {
          loop->ctx.run();
          return;
        } catch (const std::exception& e) {
          log::Error(failure_, {{"error", e.what()}});
        }
      }
    });
  }
}

void EventLoops::Finish() {
  for (auto& l : loops_) l->guard.reset();
  join();
}

void EventLoops::Stop() {
  for (auto& l : loops_) {
    l->guard.reset();
    l->ctx.stop();
  }
  join();
}

void EventLoops::join() {
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
}

LoopServer::LoopServer(unsigned threads, unsigned most, std::string failure,
                       ListenerOptions options)
    : loops_(threads, most, std::move(failure)), listener_(loops_[0], std::move(options)) {}

LoopServer::~LoopServer() {
  loops_.Stop();
}

std::string LoopServer::Start(Open open, Listener::Failed failed) {
  std::string err = listener_.Bind();
  if (!err.empty()) return err;
  open_ = std::move(open);
  listener_.Start(
      [this](int fd, Ticket ticket) {
        size_t i = loops_.Next();
        auto socket = listener_.Adopt(loops_[i], fd);
        if (!socket) return;
        boost::asio::post(loops_[i],
                          [this, i, s = std::move(*socket), t = std::move(ticket)]() mutable {
                            open_(i, std::move(s), std::move(t));
                          });
      },
      std::move(failed));
  loops_.Start();
  return "";
}

}  // namespace morvane::net
