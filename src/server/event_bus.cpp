/*
 * Each event name maps to a vector of listeners that Listen appends to and Fire walks, so
 * registration order is call order.
 */
#include "server/event_bus.hpp"

#include "platform/log.hpp"

namespace morvane {

void SimpleEventBus::Listen(std::string_view event, NotifyFunc nfunc) {
  auto it = funcs_.find(event);
  if (it == funcs_.end()) it = funcs_.emplace(std::string(event), std::vector<NotifyFunc>{}).first;
  it->second.push_back(std::move(nfunc));
}

void SimpleEventBus::Fire(std::string_view event, const EventParams& params) const {
  auto it = funcs_.find(event);
  if (it == funcs_.end()) return;
  for (const auto& f : it->second) f(params);
}

// A function-local static is built at the first call, so even a static initialiser that registers
// a listener finds the bus ready.
SimpleEventBus& EventBus() {
  static SimpleEventBus bus;
  return bus;
}

void LogUnexpectedEventParams(std::string_view event, std::string_view listener) {
  log::Error("Event parameters not as the listener takes them",
             {{"event", event}, {"listener", listener}});
}

}  // namespace morvane
