// In-process event bus: named events with ordered lists of listeners, filled while the program
// initialises and only read afterwards, so firing needs no lock.
//
// Events and their parameters:
//   "APIEndpoint"     1: http::Router* (the /api sub-router)
//   "RegistryUpdate"  1: std::shared_ptr<const Registry> (the new registry)
//                     2: std::string (the data directory path)
//   "ServerStart"     1: const cli::Parser* (the parsed options), once the HTTP server runs
//   "ServerShutdown"  none, before the HTTP server shuts down
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

using EventParams = std::vector<std::any>;
using NotifyFunc = std::function<void(const EventParams& params)>;

class SimpleEventBus {
 public:
  // Appends `nfunc` to the listeners of `event`.
  void Listen(std::string_view event, NotifyFunc nfunc);
  // Calls every listener of `event` in registration order, synchronously; nothing when the
  // event has none.
  void Fire(std::string_view event, const EventParams& params) const;

  size_t EventCount() const { return funcs_.size(); }

 private:
  std::map<std::string, std::vector<NotifyFunc>, std::less<>> funcs_;
};

// The program's one bus.
SimpleEventBus& EventBus();

}  // namespace morvane
