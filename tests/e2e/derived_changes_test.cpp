// /api/roa/changes and /api/dns/changes of the real binary on the scripted history of
// tests/fixtures/derived: the answer on the wire, the commit rules of /api/changes, the
// validators and gzip of the answer path, and a second request answered from what was kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "history/history_fixture.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(DerivedChangesTest, RoaAndZoneChangesOnTheWire) {
  test::TempDir tmp;
  const std::string repo = tmp.path() + "/registry";
  ASSERT_EQ(test::Shell("'" + test::FixturePath("derived") + "/make_history.sh' '" + repo +
                        "' >/dev/null"),
            0);
  const std::string tip = test::Git(repo, "rev-parse HEAD");
  const std::string origin = test::Git(repo, "log --format=%H --grep='^change an origin$'");
  test::ServerProcess proc(
      {"--RegDir", repo, "--AutoPull=false", "--StaticRoot=", "--BindAddress", "127.0.0.1:0"});
  const int port = proc.WaitForListening();
  ASSERT_NE(port, 0) << proc.Stderr();
  // Until indexed, the answer is the history's 503.
  test::HttpResponse r;
  for (int i = 0; i < 300 && (r = test::Get(port, "/api/roa/changes/" + tip)).status == 503; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(r.status, 200) << r.body;

  r = test::Get(port, "/api/roa/changes/" + origin.substr(0, 8) + "~1");
  EXPECT_EQ(r.status, 400);
  const std::string before = test::Git(repo, "rev-parse " + origin + "~1");
  r = test::Get(port, "/api/roa/changes/" + before.substr(0, 7) + "/" + origin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"from":")" + before + R"(","to":")" + origin +
                        R"(","announced":[{"prefix":"172.20.0.0/24","maxLength":29,)"
                        R"("asn":"AS4242420099","causes":["route/172.20.0.0_24"]}],)"
                        R"("withdrawn":[{"prefix":"172.20.0.0/24","maxLength":29,)"
                        R"("asn":"AS4242420001","causes":["route/172.20.0.0_24"]}]})"));
  // The validators of the answer path, and gzip for a client that takes it.
  const std::string etag = r.Header("ETag");
  ASSERT_FALSE(etag.empty());
  const std::string target = "/api/roa/changes/" + before.substr(0, 7) + "/" + origin;
  auto cond =
      test::RawRequest(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag +
                                 "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(cond.status, 304);
  r = test::Get(port, "/api/roa/changes/" + test::Git(repo, "rev-list --max-parents=0 HEAD"));
  ASSERT_EQ(r.status, 200);
  auto gz = test::RawRequest(port, "GET /api/roa/changes/" +
                                       test::Git(repo, "rev-list --max-parents=0 HEAD") +
                                       " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
                                       "Connection: close\r\n\r\n");
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(test::Gunzip(gz.body), r.body);

  const std::string ns = test::Git(repo, "log --format=%H --grep='^change a name server$'");
  json z = json::parse(
      test::Get(port, "/api/dns/changes/" + test::Git(repo, "rev-parse " + ns + "~1") + "/" + ns)
          .body);
  EXPECT_EQ(z["added"], json::parse(R"([{"name":"ns.lab","type":"A","content":"172.22.1.2",)"
                                    R"("comment":"Forward Zone","causes":["domain/lab"]}])"));
  EXPECT_EQ(z["removed"][0]["content"], "172.22.1.1");
  EXPECT_EQ(test::Get(port, "/api/dns/changes/" + tip + "/" + before).status, 400);
  // No capped entry about the old commits' data beyond those of the load itself.
  size_t unparsed = 0;
  for (const auto& e : proc.Log()) unparsed += e.Get("msg") == "Unable to parse CIDR in ROA";
  EXPECT_EQ(unparsed, 1u);
}

}  // namespace
}  // namespace morvane
