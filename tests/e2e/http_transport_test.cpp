// The HTTP transport and the static file server of the real binary, on the wire: bad input,
// keep-alive, framing, conditional and range requests, and the static root's containment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpResponse;

// Starts a server on a small static tree for each test and sends it raw bytes, so that requests an
// HTTP library would refuse to write can be tried as well. once() makes one exchange on a
// connection of its own; tests that read several answers or watch a connection close use HttpConn
// directly. Which requests got as far as the handlers is read from the server's log. This text is
// written to files outside the static root, so finding it in a body shows that the server left the
// root.
constexpr std::string_view kToken = "TOKEN-e2e-5d1c-outside-the-static-root";

// A static root "site" beside a sibling whose name extends the root's and a link leading out.
class HttpTransportE2E : public ::testing::Test {
 protected:
  // The server's root is "site", so the token files lie beside it. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    tmp.Write("site/index.html", "<h1>home</h1>\n");
    tmp.Write("site/file.txt", "0123456789");
    tmp.Write("site/sub/page.html", "<p>sub</p>");
    tmp.Write("site-secret/token", kToken);
    tmp.Write("token.txt", kToken);
    // A relative link is resolved from the directory that holds it, so this one leads from site/
    // to the token.txt above.
    ASSERT_EQ(::symlink("../token.txt", (tmp.path() + "/site/link-out").c_str()), 0);
    server = test::StartServer("minimal", {"--AutoPull=false", "--LogLevel=debug"},
                               tmp.path() + "/site");
  }

  // The last argument tells Read not to wait for a body: an answer to HEAD may state a length but
  // has no body.
  HttpResponse once(const std::string& request) {
    HttpConn c(server->port);
    EXPECT_TRUE(c.ok());
    c.Send(request);
    return c.Read(5s, request.starts_with("HEAD"));
  }

  // Counts from the start of the server, so a test that compares the number must include its own
  // earlier requests.
  int routedRequests() {
    int n = 0;
    for (auto& e : server->proc->Log()) n += e.Get("msg") == "HTTP Request";
    return n;
  }

  // Declared before `server`, so that the server object is destroyed first and the files it serves
  // outlast it.
  test::TempDir tmp;
  std::unique_ptr<test::RunningServer> server;
};

TEST_F(HttpTransportE2E, BadInputIsRefusedAndTheServerGoesOn) {
  // The large field has 1100 * 1024 = 1,126,400 bytes, more than 1 MiB. The last request declares
  // 5,000,000 bytes and sends none: the declared length is enough for a refusal.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100 << 10, 'h') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    HttpConn conn(server->port);
    conn.Send(c.request);
    HttpResponse a = conn.Read();
    EXPECT_EQ(a.status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(a.Header("Connection"), "close");
    // After a request that could not be read there is no telling where the next one starts, so the
    // connection has to end.
    EXPECT_TRUE(conn.WaitClosed(3s)) << c.request.substr(0, 40);
  }
  // Clients that vanish mid-request or before reading cost nothing lasting.
  for (int i = 0; i < 10; ++i) {
    // The connection closes at the end of each round, with the request line still incomplete.
    HttpConn gone(server->port);
    gone.Send("GET /file.t");
  }
  EXPECT_TRUE(server->proc->Running());
  // Neither the refused nor the unfinished requests reached a handler. This has to come before the
  // request below, which is routed and would be counted.
  EXPECT_EQ(routedRequests(), 0);
  EXPECT_EQ(once("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n").body, "0123456789");
}

// Requests that once ended the process or let a body pass for the next request: each is
// refused alone, its connection closed, and the server answers the next client.
TEST_F(HttpTransportE2E, HostileFramingAndHugeFieldsAreRefused) {
  // Shows that the plain request works, so a refusal below is due to what its case adds.
  ASSERT_EQ(once("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n").body, "0123456789");
  // A name size of 0 stands for the short name "X-Big", which lets a case test the value's size
  // alone.
  auto field = [](size_t nameSize, size_t valueSize) {
    std::string name = nameSize ? std::string(nameSize, 'n') : "X-Big";
    return "GET /file.txt HTTP/1.1\r\nHost: a\r\n" + name + ": " + std::string(valueSize, 'v') +
           "\r\n\r\n";
  };
  // A complete request whose answer would be 404, so it can be told from the answer to the request
  // before it.
  const std::string smuggled = "GET /nosuch HTTP/1.1\r\nHost: a\r\n\r\n";
  // Puts the second request where the body would be. A server that misread the coding could answer
  // it separately.
  auto coded = [&](const std::string& te, const std::string& version = "1.1") {
    return "GET /file.txt HTTP/" + version + "\r\nHost: a\r\nTransfer-Encoding: " + te +
           "\r\n\r\n" + smuggled;
  };
  // Name and value are measured apart: 65533 bytes pass and 65534 do not, for either one. A value
  // of 65533 with the five letters of "X-Big" is more than 65534 together and still passes.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"value 65533", field(0, 65533), 200},
      {"value 65534", field(0, 65534), 431},
      {"value 1 MiB + 1", field(0, (1 << 20) + 1), 431},
      {"name 65533", field(65533, 1), 200},
      {"name 65534", field(65534, 1), 431},
      {"name 1 MiB + 1", field((1 << 20) + 1, 1), 431},
      {"chunked, identity", coded("chunked, identity"), 400},
      {"xchunked", coded("xchunked"), 400},
      {"gzip", coded("gzip"), 400},
      {"chunked, chunked", coded("chunked, chunked"), 400},
      {"chunked in HTTP/1.0", coded("chunked", "1.0"), 400},
      {"no Host", "GET /file.txt HTTP/1.1\r\n\r\n", 400},
      {"two Host", "GET /file.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpConn conn(server->port);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request);
    HttpResponse a = conn.Read();
    EXPECT_EQ(a.status, c.status) << c.name;
    // An accepted request leaves its connection open, so the checks for closing do not apply to
    // it.
    if (c.status == 200) {
      EXPECT_EQ(a.body, "0123456789") << c.name;
      continue;
    }
    EXPECT_EQ(a.Header("Connection"), "close") << c.name;
    // Nothing after the refused request is taken for another request.
    EXPECT_EQ(conn.Read(1s).status, 0) << c.name;
    EXPECT_TRUE(conn.WaitClosed(3s)) << c.name;
    ASSERT_TRUE(server->proc->Running()) << c.name;
    EXPECT_EQ(once("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n").body, "0123456789") << c.name;
  }
  // A chunked body is read as a body, and the request after it is answered on its own.
  HttpConn c(server->port);
  // With chunked as the last coding the end of the body is known: a chunk of three bytes, then the
  // empty one. What follows it is a request in its own right and gets the 404.
  c.Send(
      "GET /file.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n" +
      smuggled);
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Read().status, 404);
}

// Clients that ask to send a body and then neither send nor read hold only their own
// connections, until the read time-out; other clients are served at once.
TEST_F(HttpTransportE2E, ExpectContinueFromAClientThatNeverReads) {
  // Holds the connections open until the test ends; if they were dropped in the loop, the server
  // would see them close.
  std::vector<std::unique_ptr<HttpConn>> stuck;
  for (int i = 0; i < 20; ++i) {
    stuck.push_back(std::make_unique<HttpConn>(server->port));
    stuck.back()->Send(
        "GET /file.txt HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: "
        "100000\r\n\r\n");
  }
  HttpConn probe(server->port);
  probe.Send(
      "GET /file.txt HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The interim answer has no body, so Read is told not to wait for one. The three bytes declared
  // are sent only after it, and the final answer follows on the same connection.
  HttpResponse cont = probe.Read(2s, true);
  EXPECT_EQ(cont.status, 100);
  probe.Send("abc");
  HttpResponse a = probe.Read(2s);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789");
  EXPECT_EQ(once("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n").body, "0123456789");
  EXPECT_TRUE(server->proc->Running());
}

TEST_F(HttpTransportE2E, KeepAlivePipeliningAndFraming) {
  HttpConn c(server->port);
  // Both requests go out in one write, before an answer is read; the answers must come in the
  // order of the requests.
  c.Send("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\nGET /sub/page.html HTTP/1.1\r\nHost: a\r\n\r\n");
  HttpResponse first = c.Read();
  HttpResponse second = c.Read();
  EXPECT_EQ(first.body, "0123456789");
  // The length is what separates the first answer from the second on the shared connection.
  EXPECT_EQ(first.Header("Content-Length"), "10");
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(std::regex_match(first.Header("Date"),
                               std::regex(R"(\w{3}, \d\d \w{3} \d{4} [\d:]{8} GMT)")));
  EXPECT_EQ(second.body, "<p>sub</p>");
  // HTTP/1.0 needs no Host field and does not keep the connection without being asked, so the
  // server answers and closes.
  c.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "<h1>home</h1>\n");
  EXPECT_TRUE(c.WaitClosed(2s));
  // Each routed request left its entry, with the address as the client's side shows it.
  ASSERT_TRUE(server->proc->WaitForLog("HTTP Request"));
  // Two pipelined requests and the HTTP/1.0 one.
  EXPECT_EQ(routedRequests(), 3);
  for (auto& e : server->proc->Log()) {
    if (e.Get("msg") != "HTTP Request") continue;
    EXPECT_EQ(e.Get("method"), "GET");
    EXPECT_TRUE(std::regex_match(e.Get("Remote"), std::regex(R"(127\.0\.0\.1:\d+)"))) << e.raw;
  }
}

TEST_F(HttpTransportE2E, StaticFilesOnTheWire) {
  HttpResponse file = once("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.Header("Accept-Ranges"), "bytes");
  // The server's own time is sent back in a conditional request below, so the test assumes nothing
  // about the file's date.
  std::string modified = file.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Range ends are inclusive: bytes 3-5 of "0123456789" are "345". A start of 20 lies past the ten
  // bytes, and the 416 answer states the true length. The redirects are relative and keep the
  // query.
  struct Case {
    std::string request;
    int status;
    std::string body, header, value;
  } cases[] = {
      {"GET /file.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=3-5\r\n\r\n", 206, "345", "Content-Range",
       "bytes 3-5/10"},
      {"GET /file.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=20-\r\n\r\n", 416,
       "416 Requested Range Not Satisfiable\n", "Content-Range", "bytes */10"},
      {"GET /file.txt HTTP/1.1\r\nHost: a\r\nIf-Modified-Since: " + modified + "\r\n\r\n", 304, "",
       "Last-Modified", modified},
      {"GET /sub?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 301, "", "Location", "sub/?x=1"},
      {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", 301, "", "Location", "./"},
      {"GET /sub/ HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", "Content-Type",
       "text/html; charset=utf-8"},
      {"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", 404, "404 page not found\n",
       "X-Content-Type-Options", "nosniff"},
  };
  for (const auto& c : cases) {
    HttpResponse a = once(c.request);
    EXPECT_EQ(a.status, c.status) << c.request;
    // An empty body in a 200 case means that it is not compared; the directory listing is such a
    // case and is checked after the loop.
    if (!c.body.empty() || c.status != 200) {
      EXPECT_EQ(a.body, c.body) << c.request;
    }
    EXPECT_EQ(a.Header(c.header), c.value) << c.request;
  }
  EXPECT_NE(once("GET /sub/ HTTP/1.1\r\nHost: a\r\n\r\n")
                .body.find("<a href=\"page.html\">page.html</a>"),
            std::string::npos);
}

// Whatever the target, and wherever its redirects lead, the bytes outside the root never come.
TEST_F(HttpTransportE2E, NoTargetReachesOutsideTheStaticRoot) {
  ASSERT_EQ(once("GET /file.txt HTTP/1.1\r\nHost: a\r\n\r\n").body, "0123456789");
  // The targets mix plain and percent-encoded dots and slashes, a NUL, a backslash, a doubled
  // slash, an absolute URL and a link. "site-secret" begins with the root's own name, so a check
  // that compares path prefixes without the slash would let it through.
  const char* targets[] = {
      "/../token.txt",
      "/%2e%2e/token.txt",
      "/..%2ftoken.txt",
      "/%2e%2e%2ftoken.txt",
      "/../site-secret/token",
      "/%2E%2E/site-secret/token",
      "/link-out",
      "/sub/..%2f..%2ftoken.txt",
      "/file.txt%00/../../token.txt",
      "/%00../token.txt",
      "/..\\token.txt",
      "//../token.txt",
      "http://a/../token.txt",
      "/./%2e./token.txt",
      "/sub/%2e%2e/%2e%2e/site-secret/token",
  };
  for (const char* target : targets) {
    std::string t = target;
    // Four requests at most: the target itself and up to three redirects. The body is searched at
    // each hop, whatever the status.
    for (int hop = 0; hop < 4; ++hop) {
      HttpResponse a = once("GET " + t + " HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(a.body.find(kToken), std::string::npos) << "token served for " << target;
      if (a.status != 301) break;
      std::string loc = a.Header("Location");
      if (loc.empty()) break;
      // A relative location replaces what follows the last slash: "sub/" from "/sub" gives
      // "/sub/".
      t = loc[0] == '/' ? loc : t.substr(0, t.rfind('/') + 1) + loc;
    }
  }
}

}  // namespace
}  // namespace morvane
