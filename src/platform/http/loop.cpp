#include "platform/http/loop.hpp"

#include <exception>

#include "platform/log.hpp"

namespace morvane::http::detail {

namespace {
thread_local Loop* current = nullptr;
}  // namespace

Loop::Loop(std::chrono::milliseconds tick) : tick_(tick) {
  guard_.emplace(ctx_.get_executor());
}

Loop::~Loop() {
  destroyed_ = true;
}

Loop::Entry Loop::Add(LoopConnection* c) {
  Entry e = conns_.insert(conns_.end(), c);
  if (!sweeping_) sweep();
  return e;
}

void Loop::Remove(Entry e) {
  conns_.erase(e);
  // The sweep would keep a stopping loop alive after its last connection.
  if (stopping_ && conns_.empty() && !destroyed_) sweepTimer_.cancel();
}

void Loop::Stop(std::chrono::milliseconds deadline) {
  stopping_ = true;
  stopDeadline_ = Clock::now() + deadline;
  guard_.reset();
  bool force = deadline.count() <= 0;
  for (auto it = conns_.begin(); it != conns_.end();) (*it++)->Stop(force);
}

void Loop::sweep() {
  auto now = Clock::now();
  bool force = stopping_ && now >= stopDeadline_;
  // Closing only cancels; connections leave the list later, from their own handlers.
  for (auto it = conns_.begin(); it != conns_.end();) {
    LoopConnection* c = *it++;
    if (force) {
      c->Stop(true);
    } else {
      c->Expire(now);
    }
  }
  sweeping_ = !conns_.empty();
  if (!sweeping_) return;
  sweepTimer_.expires_after(tick_);
  sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      sweeping_ = false;
      return;
    }
    sweep();
  });
}

void Loop::Run() {
  current = this;
  for (;;) {
    try {
      ctx_.run();
      break;
    } catch (const std::exception& e) {
      log::Error("HTTP event loop failed", {{"error", e.what()}});
    } catch (...) {
      log::Error("HTTP event loop failed", {{"error", "unknown exception"}});
    }
  }
  current = nullptr;
}

Loop* Loop::Current() {
  return current;
}

}  // namespace morvane::http::detail
