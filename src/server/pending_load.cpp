#include "server/pending_load.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "platform/cores.hpp"
#include "platform/log.hpp"
#include "platform/published.hpp"
#include "server/load_status.hpp"

namespace morvane {

namespace {

// The load of this thread (the loading task's), if one is pending: work handed over on other
// threads (a build that derives further data) is done where it is asked for.
thread_local PendingLoad* pending = nullptr;
// While a load publishes on this thread: what is to follow its publications.
thread_local std::vector<std::function<void()>>* afterMoment = nullptr;

void runLogged(const std::function<void()>& f, const char* what, const std::string* name) {
  try {
    f();
  } catch (const std::exception& e) {
    log::Error("Derived data set not published",
               {{"error", e.what()}, {"set", name ? *name : what}});
  } catch (...) {
    log::Error("Derived data set not published",
               {{"error", "unknown failure"}, {"set", name ? *name : what}});
  }
}

}  // namespace

struct PendingLoad::Step {
  const std::string* name;  // the derived set's, from TimedListener; none for others
  std::function<void()> build, publish;
  std::thread thread;
  double seconds = 0;
  std::optional<std::pair<std::string, uint64_t>> size;

  // Builds and notes how long it took and how large its set came out.
  void Run() {
    if (!build) return;
    auto start = std::chrono::steady_clock::now();
    build();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size = TakeNotedSize();
  }
};

PendingLoad::PendingLoad() : outer_(pending) {
  pending = this;
}

PendingLoad::~PendingLoad() {
  for (auto& s : steps_)
    if (s->thread.joinable()) s->thread.join();
  pending = outer_;
}

bool PendingLoad::Active() {
  return pending != nullptr;
}

bool PendingLoad::Add(std::function<void()> build, std::function<void()> publish) {
  PendingLoad* load = pending;
  if (load == nullptr) return false;
  auto step = std::make_unique<Step>();
  step->name = TimedListenerName();
  step->build = std::move(build);
  step->publish = std::move(publish);
  NoteHandedOver();
  Step* s = step.get();
  load->steps_.push_back(std::move(step));
  if (!s->build) return true;
  // One core: one build after the other, in the listeners' order, which is also the order in
  // which a build may wait for an earlier one.
  if (UsableCores() > 1) {
    try {
      s->thread = std::thread([s] { s->Run(); });
      return true;
    } catch (const std::system_error&) {
      // No thread: built here.
    }
  }
  s->Run();
  return true;
}

void PendingLoad::Finish() {
  for (auto& s : steps_) {
    if (s->name != nullptr) NoteLoadStage(s->name->c_str());
    if (s->thread.joinable()) s->thread.join();
    if (s->name != nullptr && s->build) RecordDerivedSet(*s->name, s->seconds, s->size);
  }
}

void PendingLoad::Publish(const std::function<void()>& last) {
  // Leaves the pending state first: what a publication asks for is done at once.
  pending = outer_;
  ReleaseLater later;
  PublicationMoment& moment = LoadMoment();
  std::vector<std::function<void()>> after;
  after.reserve(steps_.size());
  afterMoment = &after;
  const auto start = std::chrono::steady_clock::now();
  moment.Begin();
  for (auto& s : steps_) runLogged(s->publish, "derived", s->name);
  runLogged(last, "registry", nullptr);
  moment.End();
  NotePublished(std::chrono::steady_clock::now() - start);
  afterMoment = nullptr;
  for (auto& f : after) runLogged(f, "derived", nullptr);
  steps_.clear();
}

void AfterPublication(std::function<void()> f) {
  if (afterMoment != nullptr) {
    try {
      afterMoment->push_back(std::move(f));
      return;
    } catch (const std::bad_alloc&) {
      // Done now, only sooner than wished.
    }
  }
  runLogged(f, "derived", nullptr);
}

void PublishWithLoad(std::function<void()> publish) {
  if (pending != nullptr) {
    PendingLoad::Add({}, std::move(publish));
    return;
  }
  runLogged(publish, "derived", nullptr);
}

}  // namespace morvane
