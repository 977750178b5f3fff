// Publication of an immutable data set: the one pattern by which every data set of the server
// (registry, query view, ROA document, root zone) goes from the task that built it to the
// requests that read it.
//
//   - A listener builds the set privately, then calls publish(): one step, and every request
//     from then on sees the new set whole.
//   - A request calls load() once at its start and answers from that snapshot alone; load()
//     never waits for a writer.
//   - The set that publish() replaces is released off the request path: by the publisher when
//     no request holds it any more, otherwise by a helper once the last request has let go.
//
// std::atomic<std::shared_ptr> would do, but the standard library of this toolchain releases
// its internal lock with relaxed order after a load, so the reader's copy is not ordered
// before the next store. Here the reference sits in one of two slots with a count of readers
// copying from each: a reader announces itself on the current slot, checks that it is still
// current and copies; a writer fills the other slot, switches, and waits only for copies in
// flight from the old slot before it lets go of it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane {

// Releases `old` off the request path: here when nobody else holds it, otherwise on a helper
// thread that waits (a while, at most) for the holders to let go and then hands the freed
// memory back to the system. Within a ReleaseLater scope of this thread, only when the scope
// ends.
void ReleaseOffRequestPath(std::shared_ptr<const void> old);

// While it lives, the sets that publications on this thread replace are kept, and released
// when it ends: freeing a large set takes far longer than publishing several sets back to back.
// A Published object published within the scope must outlive it.
class ReleaseLater {
 public:
  ReleaseLater();
  ~ReleaseLater();
  ReleaseLater(const ReleaseLater&) = delete;
  ReleaseLater& operator=(const ReleaseLater&) = delete;

  // Within a scope of this thread: `settle` (which takes a replaced set once no reader copies it
  // any more) runs when the scope ends, and what it returns is released then; false without a
  // scope.
  static bool Defer(std::function<std::shared_ptr<const void>()> settle);

 private:
  std::vector<std::function<std::shared_ptr<const void>()>> settles_;
  std::vector<std::shared_ptr<const void>> kept_;
  ReleaseLater* outer_;
  friend void ReleaseOffRequestPath(std::shared_ptr<const void> old);
};

// Several publications that a reader of more than one set is to see as one: the writer marks
// where they begin and end, and a reader repeats its reading of the sets while a publication
// ran meanwhile. Readers never wait for a writer's build, only, at most, for the few
// publications in between.
class PublicationMoment {
 public:
  // Writer (one at a time).
  void Begin() { generation_.fetch_add(1); }
  void End() { generation_.fetch_add(1); }
  // Reader: a token to read from, taken when no publication is in progress...
  uint64_t ReadBegin() const {
    for (;;) {
      uint64_t g = generation_.load();
      if ((g & 1) == 0) return g;
      std::this_thread::yield();
    }
  }
  // ... and whether what was read since then is of one moment.
  bool ReadValid(uint64_t token) const { return generation_.load() == token; }

 private:
  std::atomic<uint64_t> generation_{0};
};

// The moment of the registry loads: every data set a load derives is published within it.
PublicationMoment& LoadMoment();

template <typename T>
class Published {
 public:
  Published() = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The current set, or none before the first publication.
  std::shared_ptr<const T> load() const {
    for (;;) {
      int slot = current_.load();
      copying_[slot].fetch_add(1);
      // A writer may have switched slots meanwhile and be about to refill this one.
      if (current_.load() == slot) {
        std::shared_ptr<const T> r = slots_[slot];
        copying_[slot].fetch_sub(1);
        return r;
      }
      copying_[slot].fetch_sub(1);
    }
  }

  // Makes `next` the current set and releases the one it replaces off the request path. Within
  // a ReleaseLater scope of this thread only the switch happens now: waiting for the copies in
  // flight from the old slot (a reader that the system paused halfway holds it up), and the
  // release, follow when the scope ends.
  void publish(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> earlier, old;
    {
      std::lock_guard<std::mutex> lock(writing_);
      earlier = settle();
      unsettled_ = switchTo(std::move(next));
      if (!ReleaseLater::Defer([this] {
            std::lock_guard<std::mutex> l(writing_);
            return std::shared_ptr<const void>(settle());
          }))
        old = settle();
    }
    ReleaseOffRequestPath(std::move(earlier));
    ReleaseOffRequestPath(std::move(old));
  }

  // Makes `next` the current set; returns the one it replaces.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> earlier, old;
    {
      std::lock_guard<std::mutex> lock(writing_);
      earlier = settle();
      unsettled_ = switchTo(std::move(next));
      old = settle();
    }
    ReleaseOffRequestPath(std::move(earlier));
    return old;
  }

 private:
  void waitForCopies(int slot) const {
    while (copying_[slot].load() != 0) std::this_thread::yield();
  }
  // Writer, under writing_: fills the slot that is not current and makes it current; returns
  // the slot it replaced, which readers may still be copying from.
  int switchTo(std::shared_ptr<const T> next) {
    int from = current_.load();
    int to = 1 - from;
    waitForCopies(to);
    slots_[to] = std::move(next);
    current_.store(to);
    return from;
  }
  // Writer, under writing_: once no reader copies from the replaced slot any more, takes what
  // it holds; none when nothing is left to settle.
  std::shared_ptr<const T> settle() {
    if (unsettled_ < 0) return nullptr;
    const int from = unsettled_;
    unsettled_ = -1;
    waitForCopies(from);
    return std::move(slots_[from]);
  }

  std::shared_ptr<const T> slots_[2];
  std::atomic<int> current_{0};
  mutable std::atomic<int> copying_[2] = {0, 0};
  std::mutex writing_;  // writers only
  int unsettled_ = -1;  // under writing_: a replaced slot not yet emptied
};

}  // namespace morvane
