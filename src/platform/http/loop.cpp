#include "platform/http/loop.hpp"

#include <exception>

#include "platform/http/feed.hpp"
#include "platform/log.hpp"

namespace morvane::http::detail {

namespace {
thread_local Loop* current = nullptr;
}  // namespace

Loop::Loop(std::chrono::milliseconds tick, std::chrono::microseconds spin)
    : tick_(tick), spin_(spin) {
  guard_.emplace(ctx_.get_executor());
}

Loop::~Loop() {
  destroyed_ = true;
  for (auto& [feed, list] : followers_) feed->Forget(*this);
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

Loop::FollowEntry Loop::Follow(Feed& feed, LoopFollower* f) {
  for (auto& [of, list] : followers_)
    if (of == &feed) return list.insert(list.end(), f);
  followers_.emplace_back(&feed, std::list<LoopFollower*>{});
  auto& list = followers_.back().second;
  return list.insert(list.end(), f);
}

void Loop::Unfollow(Feed& feed, FollowEntry e) {
  for (auto& [of, list] : followers_)
    if (of == &feed) return void(list.erase(e));
}

void Loop::Deliver(Feed& feed, uint64_t n, const std::shared_ptr<const std::string>& part) {
  for (auto& [of, list] : followers_) {
    if (of != &feed) continue;
    // A follower that cannot take the part closes and leaves the list as it goes.
    for (auto it = list.begin(); it != list.end();) (*it++)->Push(n, part);
    return;
  }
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
      if (spin_.count() > 0) {
        runSpinning();
      } else {
        ctx_.run();
      }
      break;
    } catch (const std::exception& e) {
      log::Error("HTTP event loop failed", {{"error", e.what()}});
    } catch (...) {
      log::Error("HTTP event loop failed", {{"error", "unknown exception"}});
    }
  }
  current = nullptr;
}

// After its last event a loop keeps polling for spin_ before it sleeps. Under load the next
// request has usually come by then, and it finds the loop awake: waking a sleeping thread costs
// the sender more than a prepared answer costs the loop. An idle loop sleeps as before.
void Loop::runSpinning() {
  auto last = Clock::now();
  for (;;) {
    if (ctx_.poll() > 0) {
      last = Clock::now();
      continue;
    }
    if (ctx_.stopped()) return;
    if (Clock::now() - last < spin_) continue;
    if (ctx_.run_one() == 0) return;
    last = Clock::now();
  }
}

Loop* Loop::Current() {
  return current;
}

}  // namespace morvane::http::detail
