// /api/status and /api/metrics of the real binary: what a load balancer and Prometheus read.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::Get;

size_t countMsg(test::ServerProcess& p, const std::string& msg) {
  size_t n = 0;
  for (auto& e : p.Log()) n += e.Get("msg") == msg;
  return n;
}

// The value of the sample line that starts with `series` (name and labels), or -1.
double sample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(StatusTest, ReportsTheLoadedRegistryAndItsDerivedSets) {
  auto s = test::StartServer("roa", {"--AutoPull=false"});
  auto r = Get(s->port, "/api/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["ready"], true);
  EXPECT_EQ(j["server"]["version"].get<std::string>().empty(), false);
  EXPECT_GE(j["server"]["uptime_seconds"].get<double>(), 0);
  EXPECT_GT(j["server"]["resident_memory_bytes"].get<uint64_t>(), 0u);

  const auto& reg = j["registry"];
  EXPECT_EQ(reg["commit"], s->commit);
  // The fixture's commit was made moments ago.
  EXPECT_TRUE(std::regex_match(reg["commit_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << reg["commit_time"];
  EXPECT_GT(reg["load_seconds"].get<double>(), 0);
  EXPECT_GE(reg["total_seconds"].get<double>(), reg["load_seconds"].get<double>());
  for (const char* set : {"root_zone", "roa", "query_view"})
    EXPECT_TRUE(reg["derived_seconds"].contains(set)) << set << reg.dump();
  EXPECT_GT(reg["objects"]["route"].get<int>(), 0);
  // The registry API's own type counts agree.
  auto types = nlohmann::json::parse(Get(s->port, "/api/registry/").body);
  int total = 0;
  for (auto& [name, count] : types.items()) {
    EXPECT_EQ(reg["objects"][name], count) << name;
    total += count.get<int>();
  }
  EXPECT_EQ(reg["objects_total"], total);

  // The same counts as the load's own log entries.
  EXPECT_EQ(j["roa"]["entries"]["ipv4"], 11);
  EXPECT_EQ(j["roa"]["entries"]["ipv6"], 5);
  EXPECT_EQ(j["roa"]["left_out_of_bird"], countMsg(*s->proc, "ROA entry left out of BIRD tables"));
  EXPECT_EQ(j["roa"]["commit"], s->commit);
  EXPECT_TRUE(j["dns"].contains("records_total"));
  EXPECT_EQ(j["refresh"]["attempts"], 0);
  EXPECT_TRUE(j["refresh"]["outcome"].is_null());

  // Members in ascending order, as every answer's keys.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(r.body.find("\"dns\""), 1u);

  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
}

// The status of `port` once its registry is no longer `commit` (after a SIGHUP reload).
nlohmann::json statusAfter(int port, const std::string& commit) {
  nlohmann::json j;
  for (int i = 0; i < 400; ++i) {
    j = nlohmann::json::parse(Get(port, "/api/status").body);
    if (j["registry"]["commit"] != commit) break;
    std::this_thread::sleep_for(25ms);
  }
  return j;
}

// A commit whose filter list cannot be read keeps the earlier ROA set: the look-up engine pairs
// the new registry with it, and the status says so until a load has both of one commit again.
TEST(StatusTest, NamesTheRoaSetOfAnEarlierLoadThatALookUpPairs) {
  auto s = test::StartServer("roa", {"--AutoPull=false"});
  auto first = nlohmann::json::parse(Get(s->port, "/api/status").body);
  EXPECT_FALSE(first.contains("lookup")) << first.dump();
  const std::string validity = "/api/roa/validity/AS4242420001/172.20.0.0/24";
  auto before = Get(s->port, validity);
  ASSERT_EQ(before.status, 200);

  const std::string git = test::GitIn(s->regDir, "");
  ASSERT_EQ(test::Shell(git + "rm -q data/filter6.txt && " + git + "commit -q -m unreadable"), 0);
  s->proc->Signal(SIGHUP);
  auto j = statusAfter(s->port, s->commit);
  const std::string second = j["registry"]["commit"];
  ASSERT_NE(second, s->commit) << j.dump();
  EXPECT_EQ(j["roa"]["commit"], s->commit);
  EXPECT_EQ(j["lookup"], (nlohmann::json{{"registry_commit", second},
                                         {"roa_commit", s->commit},
                                         {"roa_generated", j["roa"]["generated"]}}))
      << j.dump();
  // Validity is still told from the kept set, under validators that name the new pairing.
  auto kept = Get(s->port, validity);
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, before.body);
  EXPECT_NE(kept.Header("ETag"), before.Header("ETag"));

  ASSERT_EQ(test::Shell(git + "revert --no-edit HEAD >/dev/null"), 0);
  s->proc->Signal(SIGHUP);
  j = statusAfter(s->port, second);
  ASSERT_NE(j["registry"]["commit"], second) << j.dump();
  EXPECT_EQ(j["roa"]["commit"], j["registry"]["commit"]);
  EXPECT_FALSE(j.contains("lookup")) << j.dump();
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
}

// With auto-pull on and no remote, git fails: the refresh reports the failure with git's
// error text, and the metrics count it.
TEST(StatusTest, FailedRefreshShowsGitsError) {
  auto s = test::StartServer("minimal", {"--AutoPull=true"});
  s->proc->Signal(SIGHUP);
  nlohmann::json refresh;
  for (int i = 0; i < 200; ++i) {
    refresh = nlohmann::json::parse(Get(s->port, "/api/status").body)["refresh"];
    if (refresh["attempts"] == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(refresh["attempts"], 1) << refresh.dump();
  EXPECT_EQ(refresh["outcome"], "failed");
  EXPECT_EQ(refresh["failures"], 1);
  // Without a remote, fetch has nothing to do and the reset to origin/master fails.
  EXPECT_TRUE(std::regex_match(
      refresh["error"].get<std::string>(),
      std::regex(R"(git reset: exit status \d+: fatal: [^\n]*origin/master[\s\S]*)")))
      << refresh.dump();
  EXPECT_TRUE(refresh["last_success"].is_null());
  auto m = Get(s->port, "/api/metrics").body;
  EXPECT_EQ(sample(m, "morvane_refresh_failures_total"), 1) << m;
  EXPECT_EQ(sample(m, "morvane_refresh_attempts_total"), 1);
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
}

TEST(MetricsTest, CountsRequestsByRouteAndStatus) {
  auto s = test::StartServer("roa", {"--AutoPull=false"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(s->port, "/api/registry/").status, 200);
  ASSERT_EQ(Get(s->port, "/api/registry/route/nothing").status, 404);
  ASSERT_EQ(Get(s->port, "/api/roa/bird/2/4").status, 200);
  // Answered by the router itself: no route, and a path that is not clean.
  ASSERT_EQ(Get(s->port, "/api/nothing").status, 404);
  ASSERT_EQ(Get(s->port, "/api/roa/../roa/json").status, 301);
  auto r = Get(s->port, "/api/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = r.body;
  EXPECT_EQ(sample(m, R"(morvane_http_requests_total{route="/api/registry",code="200"})"), 3) << m;
  EXPECT_EQ(sample(m, R"(morvane_http_requests_total{route="/api/registry",code="404"})"), 1);
  EXPECT_EQ(sample(m, R"(morvane_http_requests_total{route="/api/roa",code="200"})"), 1);
  EXPECT_EQ(sample(m, R"(morvane_http_requests_total{route="/api",code="404"})"), 1);
  EXPECT_EQ(sample(m, R"(morvane_http_requests_total{route="/api/roa",code="301"})"), 1);
  EXPECT_EQ(sample(m, R"(morvane_http_request_duration_seconds_count{route="/api/registry"})"), 4);
  EXPECT_EQ(
      sample(m, R"(morvane_http_request_duration_seconds_bucket{route="/api/registry",le="+Inf"})"),
      4);
  EXPECT_EQ(sample(m, R"(morvane_http_response_body_bytes_total{route="/api/roa"})"),
            Get(s->port, "/api/roa/bird/2/4").body.size());
  // This request's own connection is open while the answer is made.
  EXPECT_GE(sample(m, "morvane_http_open_connections"), 1);
  EXPECT_EQ(sample(m, R"(morvane_roa_entries{family="ipv4"})"), 11);
  EXPECT_EQ(sample(m, "morvane_roa_bird_left_out_entries"),
            countMsg(*s->proc, "ROA entry left out of BIRD tables"));
  EXPECT_EQ(sample(m, R"(morvane_registry_info{commit=")" + s->commit + R"("})"), 1);
  EXPECT_EQ(sample(m, "morvane_ready"), 1);
  EXPECT_GT(sample(m, "morvane_resident_memory_bytes"), 0);
  for (const char* family :
       {"morvane_registry_objects", "morvane_registry_load_seconds",
        "morvane_registry_derived_set_seconds", "morvane_dns_root_zone_records",
        "morvane_refresh_failures_total", "morvane_build_info"})
    EXPECT_NE(m.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  s->proc->Signal(SIGINT);
  EXPECT_EQ(s->proc->Wait(), 0);
}

}  // namespace
}  // namespace morvane
