// The registry API of the real binary on the "query" fixture: every route's bytes and headers,
// the error answers, encoded and hostile patterns, and whole-registry queries on a larger
// registry made at run time.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace morvane {
namespace {

// Sends HTTP requests to one running server and compares status, headers and body with literal
// expected values, so a change in key order, spacing or escaping fails a test. The fixture starts
// the server once for its suite, and the tests share it through a static pointer; they only read
// from it, so they do not depend on their order. The last test stands outside the fixture, because
// it builds its own git repository and runs a second server on it. Both servers are stopped with
// SIGINT and must exit with 0.
class QueryApiTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The pointer is released from its smart pointer into
  // the static member, so from here on the suite owns the server and must delete it itself.
  static void SetUpTestSuite() {
    server = test::StartServer("query", {"--AutoPull=false"}).release();
  }
  static void TearDownTestSuite() {
    // The signal and the wait come before the delete because the exit status has to be read while
    // the process object still exists. A crash or a failed shutdown shows here even if each
    // request was answered.
    server->proc->Signal(SIGINT);
    EXPECT_EQ(server->proc->Wait(), 0);
    delete server;
    server = nullptr;
  }
  static test::HttpResponse get(const std::string& target) {
    return test::Get(server->port, target);
  }

  static test::RunningServer* server;
};
// Null outside the span between set-up and tear-down, so a request made before the server starts
// would dereference null.
test::RunningServer* QueryApiTest::server = nullptr;

// Counts log entries by adding the comparison's bool to an int, so a second installation fails the
// test just as a missing one does.
TEST_F(QueryApiTest, InstalledOnce) {
  int n = 0;
  for (auto& e : server->proc->Log()) n += e.Get("msg") == "Registry API installed";
  EXPECT_EQ(n, 1) << server->proc->Stderr();
}

TEST_F(QueryApiTest, JsonAnswersOnTheWire) {
  // Bodies are compact JSON with sorted keys. Without `raw`, values that refer to objects become
  // `[name](type/name)` links and a whole object carries its back-links; with it, an object is a
  // plain list of pairs. A leading `*` matches anywhere in the text and ignores case: `*NUM` finds
  // `aut-num` and `inetnum`. The back-link case uses the delimiter `R"j(` because its body
  // contains `)"`, which would end a plain raw string.
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/registry/",
       R"({".meta":1,"as-set":2,"aut-num":2,"empty-type":0,"inetnum":2,"mntner":2,"person":3,)"
       R"("route":1,"schema":9})"},
      {"/api/registry/.meta", R"({"Commit":")" + server->commit + R"("})"},
      {"/api/registry/*meta", R"({".meta":["meta-object"]})"},
      {"/api/registry/empty-type", R"({"empty-type":[]})"},
      {"/api/registry/*NUM", R"({"aut-num":["AS4242420001","AS4242420002"],)"
                             R"("inetnum":["10.0.0.0_8","172.20.0.0_16"]})"},
      // One back-link only: their order follows decoration and is not promised.
      {"/api/registry/aut-num/AS4242420001",
       R"j({"aut-num/AS4242420001":{"Attributes":[["aut-num","AS4242420001"],)j"
       R"j(["as-name","ALICE-AS"],["admin-c","[ALICE-KYVO](person/ALICE-KYVO)"],)j"
       R"j(["mnt-by","[EXAMPLE-MNT](mntner/EXAMPLE-MNT)"]],"Backlinks":["route/172.20.0.0_16"]}})j"},
      {"/api/registry/mntner/OTHER-MNT?raw",
       R"({"mntner/OTHER-MNT":[["mntner","OTHER-MNT"],["mnt-by","EXAMPLE-MNT"]]})"},
      {"/api/registry/person/EMPTY-KYVO",
       R"({"person/EMPTY-KYVO":{"Attributes":[],"Backlinks":[]}})"},
      {"/api/registry/*/172.20.0.0_16/cidr",
       R"({"inetnum/172.20.0.0_16":{"cidr":["172.20.0.0/16"]}})"},
      {"/api/registry/person/ALICE-KYVO/remarks?raw=false",
       R"({"person/ALICE-KYVO":{"remarks":["first remark","second remark","third remark"]}})"},
      {"/api/registry/aut-num/*/remarks/a*b", R"({"aut-num/AS4242420002":{"remarks":["a*b"]}})"},
      {"/api/registry/aut-num/*/remarks/*%3CSCRIPT",
       R"({"aut-num/AS4242420002":{"remarks":["\u003cscript\u003e\u0026"]}})"},
      // Percent-encoded bytes are decoded before matching, UTF-8 included.
      {"/api/registry/%70erson/*/person/*%C3%A4PFEL",
       R"({"person/ALICE-KYVO":{"person":["Alice Äpfelbaum"]}})"},
      {"/api/registry/inetnum/*/remarks/line%20one%0Aline%20two",
       R"({"inetnum/172.20.0.0_16":{"remarks":["line one\nline two"]}})"},
      // An encoded slash separates segments like a plain one.
      {"/api/registry/mntner%2FOTHER-MNT?raw",
       R"({"mntner/OTHER-MNT":[["mntner","OTHER-MNT"],["mnt-by","EXAMPLE-MNT"]]})"},
      {"/api/registry/*/*/*/*4242420001?raw",
       R"({"as-set/AS*KYVO":{"members":["AS4242420001"]},)"
       R"("aut-num/AS4242420001":{"aut-num":["AS4242420001"]},)"
       R"("route/172.20.0.0_16":{"origin":["AS4242420001"]}})"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target << "\n" << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.target;
    // The length counts bytes, not characters: `Ä` in the person answer adds two.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// One or two segments that match nothing give the "objects" message, three or four the
// "attributes" one. The message repeats the decoded path without its query string, even where the
// bytes are not valid UTF-8. The NUL case passes the length 35 explicitly, since a string built
// from the bare literal would stop after `per`.
TEST_F(QueryApiTest, ErrorAnswersOnTheWire) {
  std::string longPattern(4000, 'q');
  struct Case {
    std::string target, message;
  } cases[] = {
      {"/api/registry/nosuch", "No objects matching 'nosuch' found"},
      {"/api/registry/*/nobody?raw", "No objects matching '*/nobody' found"},
      {"/api/registry/person/nobody", "No objects matching 'person/nobody' found"},
      {"/api/registry/person/ALICE-KYVO/nokey",
       "No attributes matching 'person/ALICE-KYVO/nokey' found"},
      {"/api/registry/person/*/remarks/*zzz",
       "No attributes matching 'person/*/remarks/*zzz' found"},
      {"/api/registry/per%00son", std::string("No objects matching 'per\0son' found", 35)},
      {"/api/registry/person/%FF%FE", "No objects matching 'person/\xff\xfe' found"},
      {"/api/registry/person/*" + longPattern,
       "No objects matching 'person/*" + longPattern + "' found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    // The body echoes what the client sent; `nosniff` keeps a browser from guessing that this text
    // is HTML.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin")) << c.target;
    EXPECT_EQ(r.body, c.message + "\n") << c.target;
  }
}

// Requests are written out byte by byte to control the method and the exact path. A missing or
// extra trailing slash and a fifth segment give 404, while a known path with a method other than
// GET gives 405, HEAD included.
TEST_F(QueryApiTest, PathsNoRouteTakes) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/registry HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"GET /api/registry/person/ HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"GET /api/registry/a/b/c/d/e HTTP/1.1\r\nHost: a\r\n\r\n", 404},
      {"HEAD /api/registry/ HTTP/1.1\r\nHost: a\r\n\r\n", 405},
      {"POST /api/registry/person HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::RawRequest(server->port, c.request).status, c.status) << c.request;
  // The server is still there after all of the above.
  EXPECT_EQ(get("/api/registry/.meta").status, 200);
}

// A registry of a few thousand objects written at run time: whole-registry queries answer in
// full while small queries go on beside them.
TEST(QueryApiLargeTest, WholeRegistryQueries) {
  test::TempDir tmp;
  const int n = 3000;
  tmp.Write("data/schema/SCHEMA-SCHEMA",
            "ref:                kyvo.schema\n"
            "key:                ref\nkey:                key\n");
  tmp.Write("data/schema/AUT-NUM-SCHEMA",
            "ref:                kyvo.aut-num\n"
            "key:                aut-num\nkey:                as-name\n"
            "key:                remarks\n");
  for (int i = 0; i < n; ++i) {
    // The literal does not fit in 32 bits, so the compiler gives it a wider type and the sum
    // cannot overflow; names run from AS4242420000 to AS4242422999.
    std::string name = "AS" + std::to_string(4242420000 + i);
    tmp.Write("data/aut-num/" + name,
              "aut-num:            " + name + "\nas-name:            NAME-" + std::to_string(i) +
                  "\nremarks:            Ünïcödé " + std::to_string(i) + "\n");
  }
  // The steps are joined with `&&`, so the first one that fails ends the chain and the test stops
  // before a server is started.
  ASSERT_EQ(
      test::Shell("git init -q '" + tmp.path() + "' && " + test::GitIn(tmp.path(), "add -A && ") +
                  test::GitIn(tmp.path(), "commit -q -m r")),
      0);
  // Port 0 lets the system pick a free port, which is then learned from the server itself.
  test::ServerProcess p({"--RegDir", tmp.path(), "--BindAddress", "127.0.0.1:0",
                         "--StaticRoot=", "--AutoPull=false"});
  int port = p.WaitForListening();
  ASSERT_NE(port, 0) << p.Stderr();

  std::vector<std::thread> big;
  // Sized before the threads start: each writes only its own element, so no lock is needed, and
  // the vector never reallocates under them.
  std::vector<test::HttpResponse> answers(3);
  const char* targets[] = {"/api/registry/*/*/*/*", "/api/registry/*/*?raw",
                           "/api/registry/*/*/*/*ÜNÏ"};
  for (int i = 0; i < 3; ++i)
    big.emplace_back([&, i] { answers[i] = test::Get(port, targets[i]); });
  // Sent before the joins, so these can overlap with the large queries.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(test::Get(port, "/api/registry/aut-num/AS4242420007").status, 200);
  // `answers` may be read only after this, when the threads have finished writing.
  for (auto& t : big) t.join();

  auto all = nlohmann::json::parse(answers[0].body);
  EXPECT_EQ(all.size(), n + 2u);  // the objects and the two schema objects
  EXPECT_EQ(all["aut-num/AS4242420007"]["remarks"][0], "Ünïcödé 7");
  auto objects = nlohmann::json::parse(answers[1].body);
  EXPECT_EQ(objects.size(), n + 2u);
  auto unicode = nlohmann::json::parse(answers[2].body);
  // Only the generated objects have a remark containing `ünï` in any case, so the two schema
  // objects drop out: 3000 here against 3002 above.
  EXPECT_EQ(unicode.size(), size_t(n));
  // Answers this large go out in chunks over HTTP/1.1; their bytes are exactly those of the
  // whole answer that an HTTP/1.0 client gets with its length.
  for (const char* target : targets) {
    auto chunked = test::Get(port, target);
    // HTTP/1.0 has no chunked encoding, so this answer has to state its length and serves as the
    // reference for the other two forms.
    auto whole = test::RawRequest(port, std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked") << target;
    EXPECT_EQ(chunked.Header("Content-Length"), "") << target;
    EXPECT_EQ(whole.Header("Content-Length"), std::to_string(whole.body.size())) << target;
    // More than 65536 bytes, which keeps the comparison from passing on a small answer.
    EXPECT_GT(whole.body.size(), size_t(64 << 10)) << target;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two very large bodies.
    EXPECT_TRUE(chunked.body == whole.body) << target;
    EXPECT_EQ(chunked.Header("Content-Type"), whole.Header("Content-Type")) << target;
    // With gzip, one stream compressed part by part, in chunks too.
    auto gz = test::RawRequest(port, std::string("GET ") + target +
                                         " HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n"
                                         "Connection: close\r\n\r\n");
    EXPECT_EQ(gz.Header("Content-Encoding"), "gzip") << target;
    EXPECT_EQ(gz.Header("Transfer-Encoding"), "chunked") << target;
    // Compression must save over two thirds; the bodies repeat the same keys and name prefixes
    // thousands of times.
    EXPECT_LT(gz.body.size(), whole.body.size() / 3) << target;
    EXPECT_TRUE(test::Gunzip(gz.body) == whole.body) << target;
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace morvane
