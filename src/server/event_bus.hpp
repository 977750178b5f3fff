// In-process event bus: named events with ordered lists of listeners, filled while the program
// initialises and only read afterwards, so firing needs no lock. Listeners take their
// parameters with EventArgs.
//
// Events and their parameters:
//   "APIEndpoint"     1: http::Router* (the /api sub-router)
//   "RootEndpoint"    1: http::Router* (the root router), after the /api routes and before
//                     the static pages, for modules with paths of their own below "/"
//   "RegistryUpdate"  1: std::shared_ptr<const Registry> (the new registry)
//                     2: std::string (the data directory path)
//   "ServerStart"     1: const cli::Parser* (the parsed options), once the HTTP server runs
//                     2: http::WorkPool* (the workers for long answers, shared by the listeners)
//   "ServerShutdown"  none, before the HTTP server shuts down
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// Logs that `listener` got parameters of `event` other than it takes.
void LogUnexpectedEventParams(std::string_view event, std::string_view listener);

// The first parameters of `event` as the types `T...` that `listener` takes, each present and,
// where it can be empty (a pointer), not empty; none, with one error entry, otherwise.
template <typename... T>
std::optional<std::tuple<const T&...>> EventArgs(std::string_view event, std::string_view listener,
                                                 const EventParams& params) {
  auto unpack = [&]<size_t... I>(std::index_sequence<I...>)
                    ->std::optional<std::tuple<const T&...>> {
    std::tuple<const T*...> found{std::any_cast<T>(&params[I])...};
    bool whole = ((std::get<I>(found) != nullptr) && ...);
    auto present = [](const auto& v) {
      if constexpr (requires { static_cast<bool>(v); })
        return static_cast<bool>(v);
      else
        return true;
    };
    if (whole && (present(*std::get<I>(found)) && ...))
      return std::tuple<const T&...>(*std::get<I>(found)...);
    return std::nullopt;
  };
  if (params.size() >= sizeof...(T)) {
    if (auto args = unpack(std::index_sequence_for<T...>{})) return args;
  }
  LogUnexpectedEventParams(event, listener);
  return std::nullopt;
}

}  // namespace morvane
