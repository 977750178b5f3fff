// One moment per load: everything a load derives from its registry is built before the first
// of it is published. While a load is pending, a "RegistryUpdate" listener hands the load its
// build and its publication (Derive) instead of building and publishing at once; the builds run
// side by side, each on a thread of its own when there are cores for it, and once all have
// finished the load publishes what they made back to back, in the order in which the listeners
// handed them over, within LoadMoment() (platform/published.hpp), the registry last. Outside a
// load, Derive builds and publishes at once, as a listener called by itself does.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane {

class PendingLoad {
 public:
  // Loading task: from here until Publish, the listeners' work goes to this load.
  PendingLoad();
  // A load that is not published publishes nothing; its builds are still waited for.
  ~PendingLoad();
  PendingLoad(const PendingLoad&) = delete;
  PendingLoad& operator=(const PendingLoad&) = delete;

  // Waits for every build, and records each one's time and size under its derived set's name
  // (TimedListener), in the order in which they were handed over.
  void Finish();
  // After Finish: runs every publication in order and then `last`, back to back within
  // LoadMoment(); the sets they replace are released once all are published.
  void Publish(const std::function<void()>& last);

  // Whether a load is pending on this thread: what the listeners derive now goes to it.
  static bool Active();
  // Loading task: adds a build and its publication to the pending load; false without one.
  static bool Add(std::function<void()> build, std::function<void()> publish);

 private:
  struct Step;
  std::vector<std::unique_ptr<Step>> steps_;
  PendingLoad* outer_;
};

// A publication without a build: with the pending load's publications, or now. One that throws
// is logged and the others still run.
void PublishWithLoad(std::function<void()> publish);

// Called by a publication: `f` runs once the load's publications are over (what need not be
// part of the moment: log entries, notifications); at once outside a publication.
void AfterPublication(std::function<void()> f);

// Runs `build` and hands what it made to `publish`: within a pending load as that load does,
// otherwise both here and now. The future lets a later build of the same load use what this one
// made (it is ready at once outside a load). A build that throws publishes nothing.
template <typename T>
std::shared_future<T> Derive(std::function<T()> build, std::function<void(const T&)> publish) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(build));
  std::shared_future<T> made = task->get_future().share();
  // The task keeps what a build throws for get(), where the publication meets it (and logs it).
  auto run = [task] { (*task)(); };
  auto hand = [made, publish = std::move(publish)] { publish(made.get()); };
  if (!PendingLoad::Add(run, hand)) {
    run();
    PublishWithLoad(std::move(hand));
  }
  return made;
}

// What a pending load derives under one name, for the builds of the same load that use it (the
// RTR state and the look-up engine take the load's ROA set): the listener keeps the future of
// its build here, and its publication forgets it.
template <typename T>
class LoadResult {
 public:
  // Keeps `made` when a load is pending (outside one it is published already).
  void Keep(std::shared_future<T> made) {
    if (!PendingLoad::Active()) return;
    std::lock_guard lock(mu_);
    made_ = std::move(made);
  }
  void Forget() {
    std::lock_guard lock(mu_);
    made_ = {};
  }
  // The load's result, waited for while it is built; `current()` when there is none, when it
  // came out empty, or when its build failed.
  template <typename Current>
  T Get(Current current) const {
    std::shared_future<T> made;
    {
      std::lock_guard lock(mu_);
      made = made_;
    }
    if (made.valid()) {
      try {
        if (T v = made.get()) return v;
      } catch (...) {
        // Logged where its publication met it.
      }
    }
    return current();
  }

 private:
  mutable std::mutex mu_;
  std::shared_future<T> made_;
};

}  // namespace morvane
