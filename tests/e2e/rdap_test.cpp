// RDAP of the real binary on the wire, on a registry of two commits at known dates: the media
// type, CORS, validators and gzip, error objects, the bootstrap file's service URL, and the
// events read from the history once it has reached the loaded commit.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kFirst[] = "2026-03-01T10:00:00Z";
constexpr char kSecond[] = "2026-06-01T12:00:00Z";

class RdapWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Event dates are written in the server's zone.
    setenv("TZ", "UTC", 1);
    dir = new test::TempDir;
    const std::string repo = dir->path() + "/registry";
    ASSERT_EQ(test::Shell("mkdir -p '" + repo + "' && cp -r '" + test::FixturePath("rdap") +
                          "/data' '" + repo + "/'"),
              0);
    auto commit = [&](const char* date, const char* subject) {
      std::string env =
          std::string("GIT_AUTHOR_DATE=") + date + " GIT_COMMITTER_DATE=" + date + " ";
      ASSERT_EQ(test::Shell(env + test::GitIn(repo, "add -A") + " && " + env +
                            test::GitIn(repo, std::string("commit -q -m '") + subject + "'")),
                0);
    };
    ASSERT_EQ(test::Shell("git -C '" + repo + "' init -q -b master"), 0);
    commit(kFirst, "first");
    ASSERT_EQ(test::Shell("printf 'remarks:            moved\\n' >> '" + repo +
                          "/data/person/VARROW-KYVO'"),
              0);
    commit(kSecond, "second");
    proc = new test::ServerProcess(
        {"--RegDir", repo, "--AutoPull=false", "--StaticRoot=", "--BindAddress", "127.0.0.1:0"});
    port = proc->WaitForListening();
    ASSERT_NE(port, 0) << proc->Stderr();
    // The history is indexed on a thread of its own, and answers name whether they carry its
    // events in their entity-tag: every test starts once it has reached the loaded commit.
    for (int i = 0; i < 200 && !events(rdap("/rdap/entity/VARROW-KYVO")).count("registration"); ++i)
      std::this_thread::sleep_for(50ms);
  }
  static void TearDownTestSuite() {
    delete proc;
    delete dir;
  }

  static json rdap(const std::string& target, int status = 200) {
    auto r = test::Get(port, target);
    EXPECT_EQ(r.status, status) << target << "\n" << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/rdap+json") << target;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << target;
    return json::parse(r.body, nullptr, false);
  }

  static std::map<std::string, std::string> events(const json& j) {
    std::map<std::string, std::string> out;
    for (const auto& e : j.value("events", json::array())) out[e["eventAction"]] = e["eventDate"];
    return out;
  }

  static inline test::TempDir* dir = nullptr;
  static inline test::ServerProcess* proc = nullptr;
  static inline int port = 0;
};

TEST_F(RdapWireTest, AnswersWithEventsFromTheHistory) {
  EXPECT_EQ(events(rdap("/rdap/entity/VARROW-KYVO")),
            (std::map<std::string, std::string>{{"registration", kFirst},
                                                {"last changed", kSecond},
                                                {"last update of RDAP database", kSecond}}));
  EXPECT_EQ(events(rdap("/rdap/entity/NOC-KYVO"))["last changed"], kFirst);
  EXPECT_EQ(events(rdap("/rdap/ip/172.20.1.1"))["registration"], kFirst);
}

TEST_F(RdapWireTest, ValidatorsAndGzip) {
  std::set<std::string> tags;
  for (const char* path : {"/rdap/ip/172.20.0.0/16", "/rdap/autnum/4242420001", "/rdap/domain/kyvo",
                           "/rdap/entities?handle=*", "/rdap/help"})
    tags.insert(test::ExpectValidatorsAndGzip(port, path));
  EXPECT_EQ(tags.size(), 5u);
  // A page on another origin that revalidates reads the 304 too.
  auto again = test::RawRequest(
      port, "GET /rdap/help HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " +
                test::Get(port, "/rdap/help").Header("ETag") + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(RdapWireTest, ErrorsAreRdapErrorObjects) {
  json j = rdap("/rdap/domain/nothing.kyvo", 404);
  EXPECT_EQ(j["errorCode"], 404);
  EXPECT_EQ(j["rdapConformance"], json({"rdap_level_0"}));
  EXPECT_EQ(rdap("/rdap/nonsense/x", 400)["errorCode"], 400);
  EXPECT_EQ(rdap("/rdap/domains?nsIp=172.20.1.53", 501)["errorCode"], 501);
  // Other methods than GET are refused by the router, as on every API path.
  auto r = test::RawRequest(port, "DELETE /rdap/help HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 405);
}

TEST_F(RdapWireTest, BootstrapPointsAtThisServer) {
  auto r = test::Get(port, "/rdap/bootstrap/asn.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  json j = json::parse(r.body);
  EXPECT_EQ(j["services"][0][1][0], "http://127.0.0.1/rdap/");
  EXPECT_EQ(j["publication"], kSecond);
}

}  // namespace
}  // namespace morvane
