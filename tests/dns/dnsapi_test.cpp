/*
 * Drives the root-zone endpoint through the update event, the handler and the router, and compares
 * the answers with the zone then published. That zone is shared by the whole process: DNSUpdate
 * and PublishDNSRootZone set it and the handler reads it, so a test depends on what was published
 * last. The fixture publishes one before each of its tests and clears it afterwards.
 */
#include "dns/dnsapi.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "platform/http/router.hpp"
#include "support/fake_writer.hpp"
#include "support/registry_builder.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using test::FakeWriter;
using test::RegistryBuilder;

// The registry has one object, whose nserver gives host and address, so the zone has two records,
// the NS and its glue. The zone member keeps that zone for comparison even after another is
// published.
class DNSAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.SetCommit("c0ffee");
    reg.Add("inetnum", "10.0.0.0_8", {{"nserver", "ns.ten 10.0.0.53"}});
    test::LogCapture quiet;  // the other table rows are missing here
    DNSUpdate({reg.Build(), std::string("/nowhere/data")});
    zone = CurrentDNSRootZone();
  }
  // Clears the shared zone so that no later test sees this one's.
  void TearDown() override { PublishDNSRootZone(nullptr); }

  // Calls the handler directly, past the router; the query goes in still percent-encoded, so
  // decoding is left to the code under test.
  FakeWriter serve(const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = "/api/dns/root-zone";
    r.rawQuery = query;
    r.target = r.path + (query.empty() ? "" : "?" + query);
    FakeWriter w;
    dnsRZoneHandler(w, r);
    return w;
  }

  RegistryBuilder reg;
  std::shared_ptr<const RootZone> zone;
};

TEST_F(DNSAPITest, UpdatePublishesZoneOfTheRegistry) {
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->zone.Commit, "c0ffee");
  ASSERT_EQ(zone->zone.Records.size(), 2u);
  EXPECT_EQ(zone->zone.Records[1].Name, "ns.ten");
}

struct FormatCase {
  const char* query;
  bool bind;
};

// Only a single format parameter that decodes to exactly bind selects that form: b%69nd does, as
// %69 is i. A repeated parameter, other case or a trailing blank falls back to JSON.
const FormatCase formatCases[] = {
    {"format=bind", true},
    {"x=1&format=bind", true},
    {"format=b%69nd", true},
    {"", false},
    {"format=json", false},
    {"format=BIND", false},
    {"format=", false},
    {"format", false},
    {"format=bind&format=bind", false},
    {"format=bind&format=json", false},
    {"format=bind%20", false},
    {"Format=bind", false},
};

TEST_F(DNSAPITest, FormatParameterChoosesTheAnswer) {
  for (const auto& c : formatCases) {
    FakeWriter w = serve(c.query);
    EXPECT_EQ(w.Status(), 200) << c.query;
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*") << c.query;
    if (c.bind) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain") << c.query;
      EXPECT_EQ(w.body, *zone->bind) << c.query;
    } else {
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << c.query;
      EXPECT_EQ(w.body, *zone->json) << c.query;
    }
  }
}

TEST_F(DNSAPITest, AnswersArePreparedBytesNotCopies) {
  for (const auto& [query, bytes] :
       {std::pair{"format=bind", zone->bind}, std::pair{"", zone->json}}) {
    FakeWriter w = serve(query);
    EXPECT_EQ(w.copies, 0) << query;
    ASSERT_EQ(w.shared.size(), 1u) << query;
    EXPECT_EQ(w.shared[0], bytes->data()) << query;
  }
}

TEST_F(DNSAPITest, ARequestKeepsItsZoneAcrossARebuild) {
  FakeWriter w = serve("format=bind");
  RegistryBuilder other;
  other.SetCommit("newer");
  test::LogCapture quiet;
  DNSUpdate({other.Build(), std::string()});
  EXPECT_NE(CurrentDNSRootZone(), zone);
  EXPECT_EQ(CurrentDNSRootZone()->zone.Commit, "newer");
  // The answer written before still holds the bytes of the zone it started with.
  zone.reset();
  EXPECT_NE(w.body.find("Commit Reference: c0ffee\n"), std::string::npos);
  // Reads the old text through the raw pointer after the test's own reference is gone, which works
  // only if the writer keeps the bytes alive.
  EXPECT_EQ(std::string(w.shared[0], w.body.size()), w.body);
  EXPECT_NE(serve("format=bind").body.find("Commit Reference: newer\n"), std::string::npos);
}

// One thread serves before and after the rebuild, so a zone it had kept for itself would show as
// the old commit. The two promises fix the order: serve, rebuild, serve.
TEST_F(DNSAPITest, AThreadThatServedTheOldZoneServesTheNewOne) {
  std::promise<void> servedOnce, rebuilt;
  std::string before, after;
  std::thread worker([&] {
    before = serve("").body;
    servedOnce.set_value();
    // On a timeout the second answer stays empty and the last check fails, instead of the thread
    // waiting forever.
    if (rebuilt.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      after = serve("").body;
  });
  ASSERT_EQ(servedOnce.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  RegistryBuilder next;
  next.SetCommit("newer");
  {
    test::LogCapture quiet;
    DNSUpdate({next.Build(), std::string()});
  }
  rebuilt.set_value();
  worker.join();
  EXPECT_NE(before.find(R"("Commit":"c0ffee")"), std::string::npos) << before;
  EXPECT_NE(after.find(R"("Commit":"newer")"), std::string::npos) << after;
}

// No parameters, a wrong type and a null registry are each logged and leave the published zone
// alone.
TEST_F(DNSAPITest, UpdateWithoutRegistryKeepsTheZone) {
  test::LogCapture logs;
  DNSUpdate({});
  DNSUpdate({std::string("not a registry")});
  DNSUpdate({std::shared_ptr<const Registry>()});
  EXPECT_EQ(logs.Find("Event parameters not as the listener takes them").size(), 3u);
  EXPECT_EQ(CurrentDNSRootZone(), zone);
}

// Goes through the router, unlike serve, so it also covers the path below /api and the method: a
// POST to the same path gets 405.
TEST_F(DNSAPITest, InstallsRootZoneRouteBelowApi) {
  http::Router root;
  http::Router& api = root.PathPrefix("/api").Subrouter();
  test::LogCapture logs;
  InitDNSAPI({&api});
  auto installed = logs.Find("DNS API installed");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].Get("level"), "info");

  http::Request r;
  r.method = "GET";
  r.target = r.path = r.rawPath = "/api/dns/root-zone";
  FakeWriter w;
  root.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, *zone->json);

  r.method = "POST";
  FakeWriter post;
  root.ServeHTTP(post, r);
  EXPECT_EQ(post.Status(), 405);
}

// An absent zone is no error to the client: 200 with null as JSON, or an empty bind text.
// Publishing null first makes this hold whatever ran before.
TEST(DNSAPIEvent, BeforeTheFirstBuildAnswersAreEmpty) {
  PublishDNSRootZone(nullptr);
  for (const auto& [query, type, body] :
       {std::tuple{"", "application/json", "null"}, std::tuple{"format=bind", "text/plain", ""}}) {
    http::Request r;
    r.method = "GET";
    r.rawQuery = query;
    FakeWriter w;
    dnsRZoneHandler(w, r);
    EXPECT_EQ(w.Status(), 200) << query;
    EXPECT_EQ(w.headers.Get("Content-Type"), type) << query;
    EXPECT_EQ(w.body, body) << query;
  }
}

// Neither an empty list nor a string in the router's place may report the API as installed.
TEST(DNSAPIEvent, EndpointEventWithoutRouterIsLogged) {
  test::LogCapture logs;
  InitDNSAPI({});
  InitDNSAPI({std::string("router")});
  EXPECT_EQ(logs.Find("Event parameters not as the listener takes them").size(), 2u);
  EXPECT_TRUE(logs.Find("DNS API installed").empty());
}

}  // namespace
}  // namespace morvane
