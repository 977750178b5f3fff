#include "registry/current.hpp"

#include <any>

#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/published.hpp"
#include "registry/loader.hpp"
#include "server/event_bus.hpp"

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

void reloadRegistry(const std::string& path, const std::string& commit, int64_t commitTime,
                    const std::string& root) {
  // The entries per object, attribute and line of this load, the listeners' included, are
  // capped from here to the end, where the summaries of what was left out are written.
  log::CapPeriod capped;
  std::shared_ptr<Registry> loaded = LoadRegistry(path, commit, root);
  loaded->CommitTime = commitTime;
  std::shared_ptr<const Registry> registry = std::move(loaded);
  // The listeners build their data from the new registry before anyone can read it.
  EventBus().Fire("RegistryUpdate", EventParams{std::any(registry), std::any(path)});
  PublishRegistry(std::move(registry));
  // The listeners' working memory and the replaced registry are free by now; hand them back.
  ReleaseFreedMemory();
  logFindings(capped.Counts(log::Level::Warning));
}

}  // namespace morvane
