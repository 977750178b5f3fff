#include "registry/current.hpp"

#include <any>
#include <chrono>

#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/published.hpp"
#include "registry/incremental.hpp"
#include "registry/loader.hpp"
#include "server/event_bus.hpp"
#include "server/load_status.hpp"
#include "server/pending_load.hpp"

namespace morvane {

namespace {

// One warning per load that sums up its findings in the data (every entry of a kind, the ones
// left out of the log included), so that a reload that repeats them is one line to read.
void logFindings(const std::vector<std::pair<std::string_view, uint64_t>>& counts) {
  if (counts.empty()) return;
  uint64_t total = 0;
  std::string kinds;
  for (const auto& [msg, n] : counts) {
    total += n;
    if (!kinds.empty()) kinds += "; ";
    kinds.append(msg).append(": ").append(std::to_string(n));
  }
  log::Warn("Registry data findings", {{"findings", total}, {"kinds", kinds}});
}

Published<Registry>& registryData() {
  static Published<Registry> data;
  return data;
}

}  // namespace

std::shared_ptr<const Registry> CurrentRegistry() {
  return registryData().load();
}

void PublishRegistry(std::shared_ptr<const Registry> r) {
  registryData().publish(std::move(r));
}

namespace {

// The registry of `commit` from the current one and the files changed since; null, logged,
// when it cannot be made so.
std::shared_ptr<Registry> loadIncrementally(const std::string& path, const std::string& commit,
                                            const std::string& root, const ChangedFiles& changes) {
  std::shared_ptr<const Registry> previous = CurrentRegistry();
  std::string reason = "no loaded commit";
  std::shared_ptr<Registry> loaded;
  if (previous) loaded = LoadRegistryIncrementally(*previous, changes, path, commit, root, reason);
  if (!loaded) {
    LogIncrementalFallback(reason);
    return nullptr;
  }
  if (changes.workingCopy) {
    auto [unclean, error] = changes.workingCopy();
    if (!unclean.empty()) {
      LogIncrementalFallback(unclean, error);
      return nullptr;
    }
  }
  log::Info("Registry reloaded incrementally", {{"changed", changes.files}});
  // Taken from a registry read as committed, checked against the commit in full.
  loaded->ReadAsCommitted = true;
  return loaded;
}

}  // namespace

void reloadRegistry(const std::string& path, const std::string& commit, int64_t commitTime,
                    const std::string& root, const ChangedFiles* changes,
                    const std::function<WorkingCopyCheck()>& startCheck) {
  // The entries per object, attribute and line of this load, the listeners' included, are
  // capped from here to the end, where the summaries of what was left out are written.
  log::CapPeriod capped;
  // What the listeners derive is built before any of it is published, and then published
  // together with the registry, so that no reader meets two loads at once.
  PendingLoad load;
  std::shared_ptr<Registry> loaded;
  if (changes != nullptr) loaded = loadIncrementally(path, commit, root, *changes);
  if (!loaded) {
    WorkingCopyCheck asCommitted = startCheck ? startCheck() : WorkingCopyCheck();
    loaded = LoadRegistry(path, commit, root);
    if (asCommitted) loaded->ReadAsCommitted = asCommitted().first.empty();
  }
  loaded->CommitTime = commitTime > 0 ? commitTime : 0;
  std::shared_ptr<const Registry> registry = std::move(loaded);
  const auto derivedStart = std::chrono::steady_clock::now();
  // The listeners build their data from the new registry before anyone can read it.
  EventBus().Fire("RegistryUpdate", EventParams{std::any(registry), std::any(path)});
  load.Finish();
  const std::chrono::duration<double> derived = std::chrono::steady_clock::now() - derivedStart;
  uint64_t objects = 0;
  for (const auto& [name, type] : registry->Types) objects += type->Objects.size();
  auto record = MakeLoadRecord(commit, commitTime, objects, derived.count());
  load.Publish([&] {
    if (record) PublishLoadRecord(std::move(record));
    PublishRegistry(registry);
  });
  registry.reset();
  // The listeners' working memory and the replaced registry are free by now; hand them back.
  ReleaseFreedMemory();
  logFindings(capped.Counts(log::Level::Warning));
}

}  // namespace morvane
