#include "platform/published.hpp"

#include <chrono>
#include <new>
#include <system_error>

#include "platform/memory.hpp"

namespace morvane {

// Releasing a large set takes a while, and it should not fall on the request that happens to
// hold the last reference. A set released here is released by the publishing task, which
// hands the memory back once its work is done.
namespace {
thread_local ReleaseLater* releaseLater = nullptr;
}  // namespace

ReleaseLater::ReleaseLater() : outer_(releaseLater) {
  releaseLater = this;
}

ReleaseLater::~ReleaseLater() {
  releaseLater = outer_;
  for (auto& settle : settles_) ReleaseOffRequestPath(settle());
  for (auto& old : kept_) ReleaseOffRequestPath(std::move(old));
}

bool ReleaseLater::Defer(std::function<std::shared_ptr<const void>()> settle) {
  if (releaseLater == nullptr) return false;
  try {
    releaseLater->settles_.push_back(std::move(settle));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

PublicationMoment& LoadMoment() {
  static PublicationMoment moment;
  return moment;
}

void ReleaseOffRequestPath(std::shared_ptr<const void> old) {
  if (!old) return;
  if (releaseLater != nullptr) {
    try {
      releaseLater->kept_.push_back(std::move(old));
      return;
    } catch (const std::bad_alloc&) {
      // Not kept: released now, only sooner than wished.
    }
  }
  if (old.use_count() == 1) return;
  try {
    std::thread([old = std::move(old)]() mutable {
      using namespace std::chrono_literals;
      for (int i = 0; old.use_count() > 1 && i < 3000; ++i) std::this_thread::sleep_for(10ms);
      old.reset();
      ReleaseFreedMemory();
    }).detach();
  } catch (const std::system_error&) {
    // No helper: the last request to let go releases it.
  }
}

}  // namespace morvane
