// Pollers on the wire: validators and 304 on every API answer (the registry, ROA, DNS and
// look-up endpoints and /api/whois), the same validators from a second server on the same
// registry, new ones after a new commit, and gzip answers that decode to the plain bytes, as
// the real binary sends them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using test::HttpResponse;
using test::ServerProcess;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Every API answer a poller may ask for; each answers 200 on the "roa" fixture.
const std::vector<std::string> kPaths = {
    "/api/roa/json",
    "/api/roa/bird/2/4",
    "/api/roa/bird/1/46",
    "/api/roa/filter/6",
    "/api/dns/root-zone",
    "/api/dns/root-zone?format=bind",
    "/api/registry/",
    "/api/registry/.meta",
    "/api/registry/route",
    "/api/registry/route/*",
    "/api/registry/route/*?raw",
    "/api/registry/route/*/origin",
    "/api/registry/*/*/origin/*42424200",
    "/api/lookup/address/172.20.1.7",
    "/api/lookup/origin/AS4242420001",
    "/api/lookup/sets/AS4242420001",
    "/api/lookup/references/aut-num/AS4242420001",
    "/api/roa/validity/AS4242420001/172.20.0.0/24",
    "/api/roa/excluded",
    "/api/whois?q=AS4242420001",
    // Answered on a worker.
    "/api/whois?q=-i%20origin%20AS4242420001",
};

// Writes the request by hand, so that the server sees exactly the given fields: without one of
// them there is no Accept-Encoding and no condition. A field may also be malformed, as some cases
// need.
HttpResponse get(int port, const std::string& target, const Fields& fields = {}) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  for (const auto& [k, v] : fields) req += k + ": " + v + "\r\n";
  return test::RawRequest(port, req + "\r\n");
}

// Returns what the command prints, without trailing line feeds. Its exit status is not looked at:
// a command that fails or cannot be started shows up as empty or partial output.
std::string gitOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The committer date of the working copy's commit as an HTTP date.
std::string commitDate(const std::string& regDir, int offset = 0) {
  // `offset` is in seconds. std::stoll throws when git printed no number, so a broken repository
  // fails the test here and does not yield a made-up date.
  std::time_t t = std::stoll(gitOutput("git -C '" + regDir + "' log -1 --format=%ct")) + offset;
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  return buf;
}

// The ROA document without its per-request "valid".
nlohmann::json withoutValid(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body);
  j["metadata"].erase("valid");
  return j;
}

// The ROA document is compared as JSON because two requests may differ in "valid"; the other
// answers must be equal byte for byte.
void expectSameBody(const std::string& target, const std::string& a, const std::string& b) {
  if (target == "/api/roa/json")
    EXPECT_EQ(withoutValid(a), withoutValid(b)) << target;
  else
    EXPECT_EQ(a, b) << target;
}

class PollingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The "HTTP Not Modified" messages that the first test counts are debug messages, hence the
    // log level.
    server = test::StartServer("roa", {"--LogLevel", "debug"}).release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline test::RunningServer* server = nullptr;
};

TEST_F(PollingTest, ValidatorsOnEveryAnswerAnd304ForACurrentCopy) {
  const std::string lastModified = commitDate(server->regDir);
  // HTTP dates count whole seconds, so one second less is the nearest date that makes a copy out
  // of date.
  const std::string before = commitDate(server->regDir, -1);
  std::set<std::string> etags;
  for (const std::string& target : kPaths) {
    HttpResponse first = get(server->port, target);
    ASSERT_EQ(first.status, 200) << target << first.body;
    const std::string etag = first.Header("ETag");
    // A weak tag of 16 hex digits. Weak is what lets the plain and the gzip form of an answer
    // share it, which the gzip test relies on.
    EXPECT_TRUE(std::regex_match(etag, std::regex(R"(W/"[0-9a-f]{16}")"))) << target << etag;
    EXPECT_EQ(first.Header("Last-Modified"), lastModified) << target;
    // Expected on uncompressed answers as well: a shared cache must know that the coding depends
    // on the request before it stores either form.
    EXPECT_EQ(first.Header("Vary"), "Accept-Encoding") << target;
    EXPECT_FALSE(first.HasHeader("Content-Encoding")) << target;
    etags.insert(etag);

    // etag.substr(2) drops the W/ and leaves the strong form, which must still match because
    // If-None-Match compares weakly, here as the second tag of a list. etag.substr(2, 8) is the
    // opening quote and seven digits without a closing quote, hence malformed.
    struct Case {
      Fields fields;
      int status;
    } cases[] = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "\"other\", " + etag.substr(2)}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-Modified-Since", lastModified}}, 304},
        {{{"If-Modified-Since", before}}, 200},
        // If-None-Match decides when both are sent.
        {{{"If-None-Match", "W/\"other\""}, {"If-Modified-Since", lastModified}}, 200},
        {{{"If-None-Match", etag}, {"If-Modified-Since", before}}, 304},
        // Malformed fields are ignored: the full answer.
        {{{"If-None-Match", etag.substr(2, 8)}}, 200},
        {{{"If-Modified-Since", "not a date"}}, 200},
    };
    for (const auto& c : cases) {
      HttpResponse r = get(server->port, target, c.fields);
      const std::string label = target + " " + c.fields[0].first + ": " + c.fields[0].second;
      ASSERT_EQ(r.status, c.status) << label;
      // A 304 repeats the validators of the full answer, so a poller can go on using them for its
      // next request.
      EXPECT_EQ(r.Header("ETag"), etag) << label;
      EXPECT_EQ(r.Header("Last-Modified"), lastModified) << label;
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding") << label;
      if (c.status == 304) {
        EXPECT_EQ(r.body, "") << label;
        // The raw answer ends with the empty line after the header fields, so no stray byte
        // follows that a client could take for the start of another answer.
        EXPECT_TRUE(r.raw.ends_with("\r\n\r\n")) << label;
        EXPECT_FALSE(r.HasHeader("Content-Length")) << label;
      } else {
        // A condition that does not hold, or is ignored, gives the complete answer again.
        expectSameBody(target, first.body, r.body);
      }
    }
  }
  // What selects the answer selects the tag.
  EXPECT_EQ(etags.size(), kPaths.size());
  // The poller's 304s are in the debug log, with the URL.
  size_t notModified = 0;
  for (const auto& e : server->proc->Log())
    if (e.Get("msg") == "HTTP Not Modified" && e.Get("URL") == "/api/roa/json") ++notModified;
  // Five of the nine cases expect 304: the tag alone, the list, "*", the current date, and the tag
  // with an older date. The other tests on this server send no conditional requests, so the count
  // holds in whatever order they run.
  EXPECT_EQ(notModified, 5u);
}

TEST_F(PollingTest, GzipAnswersDecodeToThePlainBytes) {
  for (const std::string& target : kPaths) {
    HttpResponse plain = get(server->port, target);
    ASSERT_EQ(plain.status, 200) << target;
    // identity;q=0 asks for gzip even where the answer is small.
    HttpResponse gz = get(server->port, target, {{"Accept-Encoding", "gzip, identity;q=0"}});
    ASSERT_EQ(gz.status, 200) << target;
    EXPECT_EQ(gz.Header("Content-Encoding"), "gzip") << target;
    EXPECT_EQ(gz.Header("Vary"), "Accept-Encoding") << target;
    // The tag names the content and not its coding, so a client that changes its Accept-Encoding
    // can still revalidate its copy.
    EXPECT_EQ(gz.Header("ETag"), plain.Header("ETag")) << target;
    EXPECT_EQ(gz.Header("Content-Type"), plain.Header("Content-Type")) << target;
    // Empty when the body is not valid gzip; the ASSERT below stops before it is dereferenced.
    std::optional<std::string> decoded = test::Gunzip(gz.body);
    ASSERT_TRUE(decoded) << target;
    expectSameBody(target, plain.body, *decoded);
  }
}

TEST_F(PollingTest, AcceptEncodingDecidesTheCoding) {
  // "*" covers gzip, and any weight above zero is enough, as in gzip;q=0.1 next to a coding that
  // is not used. "identity;q=0" alone does not name gzip, so the answer stays plain and is still a
  // 200.
  struct Case {
    const char* acceptEncoding;  // nullptr: none sent
    bool gzip;
  } cases[] = {
      {"gzip", true}, {"gzip;q=0", false}, {"identity;q=0", false},       {"*", true},
      {"br", false},  {nullptr, false},    {"deflate, gzip;q=0.1", true}, {"*;q=0", false},
  };
  const HttpResponse plain = get(server->port, "/api/roa/json");
  // Compression of an ordinary request depends on the size, so with a smaller document the rows
  // that expect gzip would fail for a reason that has nothing to do with the field.
  ASSERT_GE(plain.body.size(), 1024u) << "the fixture's document is too small to compress";
  for (const auto& c : cases) {
    Fields f;
    if (c.acceptEncoding) f.emplace_back("Accept-Encoding", c.acceptEncoding);
    const std::string label = c.acceptEncoding ? c.acceptEncoding : "(none)";
    HttpResponse r = get(server->port, "/api/roa/json", f);
    ASSERT_EQ(r.status, 200) << label;
    // Header() gives an empty string for a field that was not sent, which is what the plain rows
    // expect.
    EXPECT_EQ(r.Header("Content-Encoding"), c.gzip ? "gzip" : "") << label;
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding") << label;
    expectSameBody("/api/roa/json", plain.body,
                   c.gzip ? test::Gunzip(r.body).value_or("{}") : r.body);
    // Small answers go plain unless identity is refused.
    HttpResponse small = get(server->port, "/api/registry/", f);
    // No row accepts gzip while it refuses identity, so the small answer is plain in each of them,
    // even for "gzip" and "*".
    EXPECT_FALSE(small.HasHeader("Content-Encoding")) << label;
  }
}

TEST_F(PollingTest, CurlDecodesTheGzipAnswers) {
  test::TempDir tmp;
  for (const std::string target :
       {"/api/roa/json", "/api/roa/bird/2/46", "/api/registry/route/*"}) {
    // Fetched first for two reasons: its size decides which Accept-Encoding curl has to send, and
    // its body is what curl's decoded output is compared with.
    HttpResponse plain = get(server->port, target);
    const size_t minSize = 1024;
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port) + target;
    // Answers large enough are compressed for curl's own Accept-Encoding; the others when it
    // refuses identity.
    ASSERT_EQ(test::Shell(
                  "curl -fsS --max-time 10 --compressed -D '" + tmp.path() + "/h' -o '" +
                  tmp.path() + "/b' '" + url + "'" +
                  (plain.body.size() < minSize ? " -H 'Accept-Encoding: gzip, identity;q=0'" : "")),
              0)
        << target;
    // Without this check an answer that was sent plain would pass too, since curl would store the
    // same bytes.
    EXPECT_NE(test::ReadFile(tmp.path() + "/h").find("Content-Encoding: gzip"), std::string::npos)
        << target;
    // With --compressed curl writes the decoded body, so the file must match the plain answer
    // directly.
    expectSameBody(target, plain.body, test::ReadFile(tmp.path() + "/b"));
  }
}

TEST_F(PollingTest, MethodNotAllowedNamesTheMethod) {
  for (const char* path : {"/api/roa/json", "/api/registry/route", "/api/dns/root-zone"}) {
    // Content-Length: 0 states that no body follows, so the server has nothing to wait for before
    // it answers.
    HttpResponse r = test::RawRequest(
        server->port, std::string("POST ") + path +
                          " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 405) << path;
    // HTTP requires a 405 to list the methods that the resource does support.
    EXPECT_EQ(r.Header("Allow"), "GET") << path;
    EXPECT_EQ(r.body, "") << path;
  }
}

TEST(PollingReplicas, SameRegistrySameValidatorsNewCommitNewOnes) {
  auto a = test::StartServer("roa");
  // A separate process on the same working copy: equal validators then cannot come from anything
  // that belongs to one process, such as its start time.
  ServerProcess b({"--RegDir", a->regDir, "--BindAddress", "127.0.0.1:0", "--StaticRoot="});
  const int bPort = b.WaitForListening();
  ASSERT_NE(bPort, 0) << b.Stderr();
  std::map<std::string, std::string> etags, dates;
  for (const std::string& target : kPaths) {
    HttpResponse ra = get(a->port, target), rb = get(bPort, target);
    ASSERT_EQ(ra.status, 200) << target;
    ASSERT_EQ(rb.status, 200) << target;
    EXPECT_EQ(rb.Header("ETag"), ra.Header("ETag")) << target;
    EXPECT_EQ(rb.Header("Last-Modified"), ra.Header("Last-Modified")) << target;
    // A poller may save the tag from one server and revalidate at the other, as happens behind a
    // load balancer.
    EXPECT_EQ(get(bPort, target, {{"If-None-Match", ra.Header("ETag")}}).status, 304) << target;
    // Kept for the second half, where they are the out-of-date validators.
    etags[target] = ra.Header("ETag");
    dates[target] = ra.Header("Last-Modified");
  }

  // A new commit, a minute later, on the same working copy: a server on it answers the old
  // validators in full, with new ones.
  test::WriteFile(a->regDir + "/data/route/172.20.8.0_24",
                  "route:              172.20.8.0/24\norigin:             AS4242420008\n");
  // The new date is counted from the old commit and not from the clock, so it is later by exactly
  // 60 seconds. Last-Modified has whole seconds, and two commits within the same second would look
  // alike.
  const std::string when = gitOutput("git -C '" + a->regDir + "' log -1 --format=%ct");
  ASSERT_EQ(test::Shell("cd '" + a->regDir + "' && git add -A && GIT_COMMITTER_DATE=@" +
                        std::to_string(std::stoll(when) + 60) +
                        " git -c user.name=test -c user.email=test@example.invalid commit -q -m "
                        "more"),
            0);
  // A fresh process reads the new commit at its start, so the test need not wait for a running
  // server to refresh.
  ServerProcess c({"--RegDir", a->regDir, "--BindAddress", "127.0.0.1:0", "--StaticRoot="});
  const int cPort = c.WaitForListening();
  ASSERT_NE(cPort, 0) << c.Stderr();
  for (const std::string& target : kPaths) {
    HttpResponse r = get(cPort, target, {{"If-None-Match", etags[target]}});
    EXPECT_EQ(r.status, 200) << target;
    // Holds for each path, including those whose content the added route does not touch: a new
    // commit changes their tags as well.
    EXPECT_NE(r.Header("ETag"), etags[target]) << target;
    EXPECT_EQ(r.Header("Last-Modified"), commitDate(a->regDir)) << target;
    // The saved date is a minute older than the new commit, so the copy counts as modified.
    EXPECT_EQ(get(cPort, target, {{"If-Modified-Since", dates[target]}}).status, 200) << target;
  }
  // Shows that the new route was really loaded, and not just that the validators moved.
  EXPECT_NE(get(cPort, "/api/roa/bird/2/4").body.find("172.20.8.0/24"), std::string::npos);
}

// While git cannot name the commit, the data names itself: an ETag saved while git failed
// over one registry is answered in full while it fails again over another, and a current
// copy still gets 304.
TEST(PollingWithoutCommit, TheDataNamesTheAnswersWhenGitCannot) {
  test::TempDir tmp;
  const std::string reg = tmp.path() + "/registry";
  const std::string first = test::MakeGitRegistry("roa", reg);
  const std::string failing = tmp.path() + "/git-fails";
  const std::string wrapper = tmp.path() + "/git";
  // Stands in for git: "log" fails as long as the flag file exists, and everything else goes to
  // the real program. The test can thus switch the failure on and off while the server runs, and
  // its own git commands do not pass through the wrapper.
  test::WriteFile(wrapper, "#!/bin/sh\n[ \"$1\" = log ] && [ -e '" + failing +
                               "' ] && exit 1\nexec /usr/bin/git \"$@\"\n");
  // The server runs the script as a program, which needs the execute bit.
  chmod(wrapper.c_str(), 0755);
  // Must exist before the server starts, so that its first load already cannot name the commit.
  test::WriteFile(failing, "");
  ServerProcess p({"--RegDir", reg, "--GitPath", wrapper, "--AutoPull=false",
                   "--StaticRoot=", "--BindAddress", "127.0.0.1:0"});
  const int port = p.WaitForListening();
  ASSERT_NE(port, 0) << p.Stderr();
  // Asks for a refresh and waits until the registry stamped `commit` is served.
  auto refreshTo = [&](const std::string& commit) {
    p.Signal(SIGHUP);
    // The whole body is compared, so an empty `commit` matches just a registry that has no commit
    // name.
    const std::string meta = R"({"Commit":")" + commit + R"("})";
    // 400 tries with 25 ms between them give the refresh about ten seconds.
    for (int i = 0; i < 400; ++i) {
      if (get(port, "/api/registry/.meta").body == meta) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  ASSERT_EQ(get(port, "/api/registry/.meta").body, R"({"Commit":""})");
  std::map<std::string, std::string> saved;
  for (const std::string& target : kPaths) {
    HttpResponse r = get(port, target);
    ASSERT_EQ(r.status, 200) << target;
    saved[target] = r.Header("ETag");
    // Even without a commit the tag is stable from one request to the next, so polling still saves
    // the transfer.
    EXPECT_EQ(get(port, target, {{"If-None-Match", saved[target]}}).status, 304) << target;
  }

  // git works again and names a new commit with another route; then it fails once more.
  ASSERT_EQ(std::remove(failing.c_str()), 0);
  test::WriteFile(reg + "/data/route/172.20.8.0_24",
                  "route:              172.20.8.0/24\norigin:             AS4242420008\n");
  ASSERT_EQ(test::Shell(test::GitIn(reg, "add -A && ") + test::GitIn(reg, "commit -q -m more")), 0);
  const std::string second = gitOutput("git -C '" + reg + "' log -1 --format=%H");
  // Makes sure that the commit took place; otherwise the wait below could not tell the new load
  // from the old data.
  ASSERT_NE(second, first);
  // The refresh must be complete before the flag file comes back, or this load might lose its
  // commit name too.
  ASSERT_TRUE(refreshTo(second)) << p.Stderr();
  test::WriteFile(failing, "");
  // The server has just been seen serving the second commit, so an empty name can come only from a
  // new load and not from the state at the start.
  ASSERT_TRUE(refreshTo("")) << p.Stderr();

  for (const std::string& target : kPaths) {
    HttpResponse r = get(port, target, {{"If-None-Match", saved[target]}});
    // Both loads have the same empty commit name, but the data differs by one route. A tag made
    // from the commit name alone would match here and leave the poller with the old data.
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_NE(r.Header("ETag"), saved[target]) << target;
    // The date comes from the commit, and while git cannot tell it the field is left out.
    EXPECT_FALSE(r.HasHeader("Last-Modified")) << target;
    EXPECT_EQ(get(port, target, {{"If-None-Match", r.Header("ETag")}}).status, 304) << target;
  }
  EXPECT_NE(get(port, "/api/roa/bird/2/4").body.find("172.20.8.0/24"), std::string::npos);
  // An interrupt is an orderly end, so the process must exit with 0.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace morvane
