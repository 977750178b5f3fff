// The root zone endpoint of the real binary on the "dns" fixture: both answers byte for byte,
// their headers, and the one authoritative zone whose object the fixture lacks.
#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace morvane {
namespace {

struct Rec {
  const char* name;
  const char* type;
  const char* content;
  const char* comment;
};

constexpr const char* A = "KYVO Authoritative Zone";
constexpr const char* F = "Forward Zone";
constexpr const char* dsKyvo =
    "19086 13 2 e323ce54b7115c02f44d7e40c78fec459a9e994cf1a9a658de0f39a73c35612e";
constexpr const char* dsTen =
    "51568 13 2 642a357c732902f451fbfcc798b8da9fb9fad67e4ba927c3ecf45ccbfb8a99a2";
constexpr const char* dsHack =
    "2371 13 2 9b4d1e7a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6";

// What the fixture must give: authoritative zones, then forward zones, each group by name;
// 23.172.in-addr.arpa is missing from the fixture, shop.kyvo is no top-level domain.
const std::vector<Rec> expected = {
    {"10.in-addr.arpa", "NS", "a.delegation-servers.kyvo.", A},
    {"10.in-addr.arpa", "DS", dsTen, A},
    {"20.172.in-addr.arpa", "NS", "a.delegation-servers.kyvo.", A},
    {"20.172.in-addr.arpa", "NS", "b.delegation-servers.kyvo.", A},
    {"21.172.in-addr.arpa", "NS", "a.delegation-servers.kyvo.", A},
    {"21.172.in-addr.arpa", "NS", "b.delegation-servers.kyvo.", A},
    {"22.172.in-addr.arpa", "NS", "a.delegation-servers.kyvo.", A},
    {"22.172.in-addr.arpa", "NS", "b.delegation-servers.kyvo.", A},
    {"31.172.in-addr.arpa", "NS", "a.delegation-servers.kyvo.", A},
    {"31.172.in-addr.arpa", "NS", "b.delegation-servers.kyvo.", A},
    {"d.f.ip6.arpa", "NS", "a.delegation-servers.kyvo.", A},
    {"a.delegation-servers.kyvo", "A", "172.20.0.53", A},
    {"delegation-servers.kyvo", "NS", "a.delegation-servers.kyvo.", A},
    {"a.delegation-servers.kyvo", "A", "172.20.0.53", A},
    {"delegation-servers.kyvo", "NS", "b.delegation-servers.kyvo.", A},
    {"kyvo", "NS", "a.delegation-servers.kyvo.", A},
    {"a.delegation-servers.kyvo", "A", "172.20.0.53", A},
    {"kyvo", "NS", "b.delegation-servers.kyvo.", A},
    {"b.delegation-servers.kyvo", "AAAA", "fd42:d42:0:53::2", A},
    {"kyvo", "DS", dsKyvo, A},
    {"recursive-servers.kyvo", "NS", "a.delegation-servers.kyvo.", A},
    {"a.delegation-servers.kyvo", "A", "172.20.0.53", A},
    {"hack", "NS", "ns1.hack.example.", F},
    {"hack", "DS", dsHack, F},
    {"lab", "NS", "ns.lab.", F},
    {"ns.lab", "A", "172.22.1.1", F},
    {"lab", "NS", "ns6.lab.", F},
    {"ns6.lab", "AAAA", "fd42:1ab::1", F},
};

class DNSRootZoneE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      // A raw pointer, because the server must outlive this function and be shared by the suite;
      // TearDownTestSuite deletes it.
      server = test::StartServer("dns").release();
    } catch (const std::exception& e) {
      // Kept so that SetUp can give the reason for a failed start in each test.
      startError = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
  // server.
  void SetUp() override { ASSERT_NE(server, nullptr) << startError; }

  static test::HttpResponse get(const std::string& target) {
    return test::Get(server->port, target);
  }

  static test::RunningServer* server;
  static std::string startError;
};
test::RunningServer* DNSRootZoneE2E::server = nullptr;
std::string DNSRootZoneE2E::startError;

// Checks what both formats share. The answer must carry its content type exactly once, and a
// lookup by name would not show a repeated header, so the list is counted without regard to case.
void expectHeaders(const test::HttpResponse& r, const std::string& type) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), type);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  int types = 0;
  for (const auto& [k, v] : r.headers) types += strcasecmp(k.c_str(), "Content-Type") == 0;
  EXPECT_EQ(types, 1);
}

TEST_F(DNSRootZoneE2E, JSONAnswerBytes) {
  auto r = get("/api/dns/root-zone");
  expectHeaders(r, "application/json");
  // The build time cannot be predicted. It is taken from the answer, checked for its form, and
  // then put into the expected text. The pattern allows up to nine decimals without a trailing
  // zero: ".5" passes, ".50" does not.
  const std::string generated = nlohmann::json::parse(r.body).value("Generated", "");
  EXPECT_TRUE(std::regex_match(
      generated, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << generated;

  // Put together by hand rather than by the JSON library, so that member order and the lack of
  // spaces are compared too. Nothing is escaped here, so the strings in the table must not need
  // it.
  std::string want = R"({"Records":[)";
  for (size_t i = 0; i < expected.size(); ++i) {
    const Rec& e = expected[i];
    if (i) want += ',';
    want += std::string(R"({"Name":")") + e.name + R"(","Type":")" + e.type + R"(","Content":")" +
            e.content + R"(","Comment":")" + e.comment + R"("})";
  }
  want += R"(],"Commit":")" + server->commit + R"(","Generated":")" + generated + R"("})";
  EXPECT_EQ(r.body, want);
}

TEST_F(DNSRootZoneE2E, BindAnswerBytes) {
  auto r = get("/api/dns/root-zone?format=bind");
  expectHeaders(r, "text/plain");
  const std::string head =
      ";; KYVO Root Zone Records\n;; Commit Reference: " + server->commit + "\n;; Generated: ";
  // Has to hold before going on, because the time is cut out from the position where this head
  // ends.
  ASSERT_EQ(r.body.compare(0, head.size(), head), 0) << r.body;
  // The rest of the third comment line is the time. The records start right after this line break.
  const size_t eol = r.body.find('\n', head.size());
  ASSERT_NE(eol, std::string::npos);
  const std::string generated = r.body.substr(head.size(), eol - head.size());
  // Unlike the JSON form, this one has a space for the T, an offset without a colon, a zone name,
  // and a trailing "m=+" with seconds to nine decimals.
  EXPECT_TRUE(std::regex_match(
      generated,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9})")))
      << generated;

  // One line per record in the order of the table, with tabs between the fields. Owner names are
  // written without a final dot, as the table has them.
  std::string want;
  for (const Rec& e : expected)
    want += std::string(e.name) + "\tIN\t" + e.type + "\t" + e.content + "\t; " + e.comment + "\n";
  // Compares everything to the end of the body, so an extra record or a missing last line break
  // fails as well.
  EXPECT_EQ(r.body.substr(eol + 1), want);
}

TEST_F(DNSRootZoneE2E, BothAnswersComeFromOneBuild) {
  // The two forms come from separate requests, so equal times mean that the answer was not built
  // anew for each.
  const std::string json = nlohmann::json::parse(get("/api/dns/root-zone").body)["Generated"];
  const std::string bind = get("/api/dns/root-zone?format=bind").body;
  // Same instant in both forms: "2026-12-20T20:40:13.5+01:00" and "2026-12-20 20:40:13.5 +0100".
  std::string date = json.substr(0, json.find_first_of("Z+-", 19));
  // Position 10 is the T between date and time. The search for the offset began at 19, past the
  // dashes of the date: in the example it stops at the plus sign, at 21, and keeps the ".5".
  date[10] = ' ';
  // The space after the date keeps 13.5 from matching a longer fraction such as 13.57.
  EXPECT_NE(bind.find(";; Generated: " + date + " "), std::string::npos) << json << "\n" << bind;
}

// Only a single, exact, lower-case "bind" selects the text form. Other values, an empty one and a
// repeated parameter all give the JSON answer, while an unrelated parameter beside it does no
// harm.
TEST_F(DNSRootZoneE2E, FormatParameterOnTheWire) {
  // The bodies are compared whole, build time included, so this also needs all the answers to come
  // from the same build.
  const std::string json = get("/api/dns/root-zone").body;
  for (const char* q : {"?format=json", "?format=BIND", "?format=", "?format=bind&format=bind"}) {
    auto r = get(std::string("/api/dns/root-zone") + q);
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << q;
    EXPECT_EQ(r.body, json) << q;
  }
  EXPECT_EQ(get("/api/dns/root-zone?x=&format=bind").Header("Content-Type"), "text/plain");
}

TEST_F(DNSRootZoneE2E, OnlyGet) {
  // Written out by hand to send another method. "Connection: close" lets the server end the
  // connection after the answer.
  auto r = test::RawRequest(server->port,
                            "POST /api/dns/root-zone HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
  EXPECT_EQ(r.status, 405);
}

// The log belongs to the server shared by the suite, so requests made by earlier tests must not
// have added entries either.
TEST_F(DNSRootZoneE2E, MissingObjectLoggedOnceInstalledOnce) {
  std::vector<test::LogEntry> missing, installed;
  for (const auto& e : server->proc->Log()) {
    if (e.Get("msg") == "DNS: unable to find object in registry") missing.push_back(e);
    if (e.Get("msg") == "DNS API installed") installed.push_back(e);
  }
  // Stops the test unless there is exactly one entry, since the first is indexed below.
  ASSERT_EQ(missing.size(), 1u) << server->proc->Stderr();
  EXPECT_EQ(missing[0].Get("level"), "error");
  EXPECT_EQ(missing[0].Get("zone"), "23.172.in-addr.arpa");
  EXPECT_EQ(missing[0].Get("path"), "inetnum/172.23.0.0_16");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].Get("level"), "info");
}

}  // namespace
}  // namespace morvane
