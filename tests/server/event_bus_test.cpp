#include "server/event_bus.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

TEST(EventBusTest, FiresListenersInRegistrationOrder) {
  SimpleEventBus bus;
  std::string calls;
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

}  // namespace
}  // namespace morvane
