// The look-up and whois listeners take their event parameters as every listener does.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>

#include "lookup/engine.hpp"
#include "lookup/lookupapi.hpp"
#include "platform/cli.hpp"
#include "platform/http/router.hpp"
#include "support/support.hpp"
#include "whois/whoisapi.hpp"

namespace morvane {
namespace {

// Parameters missing, empty or of another type are one error entry naming the listener, and
// the listener does nothing.
TEST(ListenersTest, UnexpectedParametersAreLoggedNotTaken) {
  struct Case {
    const char* listener;
    void (*notify)(const EventParams&);
    EventParams params;
  } cases[] = {
      {"Look-up API", InitLookupAPI, {}},
      {"Look-up API", InitLookupAPI, {static_cast<http::Router*>(nullptr)}},
      {"Look-up", LookupUpdate, {std::string("not a registry")}},
      {"Look-up", LookupUpdate, {std::shared_ptr<const Registry>()}},
      {"whois API", InitWhoisAPI, {42}},
      {"whois", StartWhois, {}},
      {"whois", StartWhois, {static_cast<const cli::Parser*>(nullptr)}},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    c.notify(c.params);
    auto found = logs.Find("Event parameters not as the listener takes them");
    ASSERT_EQ(found.size(), 1u) << c.listener << "\n" << logs.Text();
    EXPECT_EQ(found[0].Get("listener"), c.listener);
    EXPECT_EQ(found[0].Get("level"), "error");
  }
  EXPECT_FALSE(CurrentLookup());
}

}  // namespace
}  // namespace morvane
