/*
 * Checks event delivery by exact, case-sensitive name and the unpacking of untyped parameters into
 * typed ones. Listeners run inside Fire, so each test reads the results right after it returns.
 * EventArgs is tested apart from the bus: it yields a tuple or nothing, and a refusal shows up in
 * the captured log.
 */
#include "server/event_bus.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/support.hpp"

namespace morvane {
namespace {

TEST(EventBusTest, FiresListenersInRegistrationOrder) {
  SimpleEventBus bus;
  std::string calls;
  // The inner lambda takes `name` by value because it outlives this call, while `calls` is shared
  // by reference so that one string shows the order across listeners.
  auto record = [&](const char* name) {
    return [&calls, name](const EventParams& p) {
      calls += name;
      calls += std::to_string(std::any_cast<int>(p.at(0)));
      calls += std::any_cast<std::string>(p.at(1));
      calls += ";";
    };
  };
  bus.Listen("RegistryUpdate", record("dns"));
  bus.Listen("APIEndpoint", record("api"));
  bus.Listen("RegistryUpdate", record("roa"));
  // The path is wrapped in std::string because any_cast needs the exact stored type; a bare
  // literal would be held as const char* and the cast would throw.
  bus.Fire("RegistryUpdate", {7, std::string("/data")});
  EXPECT_EQ(calls, "dns7/data;roa7/data;");
}

TEST(EventBusTest, UnknownAndDifferentlyCasedEventsReachNoOne) {
  SimpleEventBus bus;
  int n = 0;
  bus.Listen("RegistryUpdate", [&](const EventParams&) { ++n; });
  bus.Fire("registryupdate", {});
  bus.Fire("Nothing", {});
  EXPECT_EQ(n, 0);
  EXPECT_EQ(bus.EventCount(), 1u);  // firing creates nothing
}

TEST(EventBusTest, ListenerRegisteredTwiceRunsTwice) {
  SimpleEventBus bus;
  int n = 0;
  NotifyFunc f = [&](const EventParams&) { ++n; };
  bus.Listen("E", f);
  bus.Listen("E", f);
  bus.Fire("E", {});
  EXPECT_EQ(n, 2);
}

// A listener takes its parameters only when each is there, of its type and not empty; every
// other case is logged once, with the event and the listener named.
TEST(EventArgsTest, TakesParametersOfTheirTypesOnly) {
  auto shared = std::make_shared<const int>(5);
  int target = 0;
  struct Case {
    const char* label;
    EventParams params;
    bool taken;
  };
  const Case cases[] = {
      {"all there", {shared, &target, std::string("/d")}, true},
      {"one more", {shared, &target, std::string("/d"), 9}, true},
      {"none", {}, false},
      {"one short", {shared, &target}, false},
      {"other type", {shared, std::string("x"), std::string("/d")}, false},
      {"empty shared", {std::shared_ptr<const int>(), &target, std::string("/d")}, false},
      {"null pointer", {shared, static_cast<int*>(nullptr), std::string("/d")}, false},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto args = EventArgs<std::shared_ptr<const int>, int*, std::string>("E", "L", c.params);
    EXPECT_EQ(args.has_value(), c.taken) << c.label;
    auto found = logs.Find("Event parameters not as the listener takes them");
    // An assertion that ends the test here, since found[0] below must exist. Surplus parameters
    // are accepted, so "one more" expects no entry.
    ASSERT_EQ(found.size(), c.taken ? 0u : 1u) << c.label;
    if (!c.taken) {
      EXPECT_EQ(found[0].Get("level"), "error");
      EXPECT_EQ(found[0].Get("event"), "E");
      EXPECT_EQ(found[0].Get("listener"), "L");
      continue;
    }
    // Reached only for taken cases, so the optional holds a value.
    auto [s, p, dir] = *args;
    EXPECT_EQ(*s, 5);
    EXPECT_EQ(p, &target);
    EXPECT_EQ(dir, "/d");
  }
}

}  // namespace
}  // namespace morvane
