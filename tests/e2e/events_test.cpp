// The stream of new commits, /api/events, of the real binary on a git registry: the answer's
// head and first line, one event per commit a refresh brings in (oldest first) with the
// counts that git and the ROA changes endpoint give, and the replay a client gets that names
// the last event it has, events the history alone can give included.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/loopback.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One event as the stream gives it.
struct Event {
  std::string id;
  json data;
};

// An /api/events answer read from a raw connection: its head, then its chunks decoded.
class Stream {
 public:
  explicit Stream(int port, const std::string& extraHeaders = "",
                  const std::string& target = "/api/events")
      : fd_(test::ConnectLoopback(port)) {
    test::SendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n");
    test::ReadUntil(
        fd_, raw_, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; },
        5s);
    size_t end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head = raw_.substr(0, end + 4);
    raw_.erase(0, end + 4);
  }
  ~Stream() {
    if (fd_ >= 0) close(fd_);
  }

  // The body that has come so far, and what comes within `wait` until it holds `want`.
  const std::string& Body(std::string_view want, std::chrono::milliseconds wait = 10s) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (body_.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) more();
    return body_;
  }
  // The events that have come within `wait` once `count` of them have.
  std::vector<Event> Events(size_t count, std::chrono::milliseconds wait = 10s) {
    auto end = std::chrono::steady_clock::now() + wait;
    std::vector<Event> out;
    while ((out = parse()).size() < count && std::chrono::steady_clock::now() < end) more();
    return out;
  }

  std::string head;

 private:
  void more() {
    const size_t had = raw_.size();
    test::ReadUntil(
        fd_, raw_, [had](const std::string& b) { return b.size() > had; }, 100ms);
    dechunk();
  }
  void dechunk() {
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return;
      body_.append(raw_, eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
    }
  }
  std::vector<Event> parse() const {
    std::vector<Event> out;
    for (size_t at = body_.find("id: "); at != std::string::npos;
         at = body_.find("\nid: ", at + 1)) {
      if (body_[at] == '\n') ++at;
      size_t data = body_.find("\ndata: ", at), end = body_.find("\n\n", at);
      if (data == std::string::npos || end == std::string::npos) break;
      out.push_back({body_.substr(at + 4, data - at - 4),
                     json::parse(body_.substr(data + 7, end - data - 7), nullptr, false)});
    }
    return out;
  }

  int fd_ = -1;
  std::string raw_, body_;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { base = test::MakeGitRegistry("roa", repo); }
  void start() {
    proc = std::make_unique<test::ServerProcess>(std::vector<std::string>{
        "--RegDir", repo, "--AutoPull=false", "--StaticRoot=", "--BindAddress", "127.0.0.1:0"});
    port = proc->WaitForListening();
    ASSERT_NE(port, 0) << proc->Stderr();
  }
  // Commits what the shell command `change` does in the working copy, as `author`.
  std::string commit(const std::string& change, const std::string& author,
                     const std::string& subject) {
    EXPECT_EQ(
        test::Shell("cd '" + repo + "' && " + change + " && git add -A && git -c user.name='" +
                    author + "' -c user.email=a@example.invalid commit -q -m '" + subject + "'"),
        0);
    return head();
  }
  std::string head() {
    std::string h = test::ReadFile(repo + "/.git/refs/heads/master");
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }
  // Waits until the events have reached the load of `commit`.
  bool reached(const std::string& commit) {
    for (int i = 0; i < 400; ++i) {
      json s = json::parse(test::Get(port, "/api/status").body, nullptr, false);
      if (s.is_object() && s["events"]["commit"] == commit) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // What /api/roa/changes says of the pair: its announced and withdrawn counts.
  std::pair<size_t, size_t> roaChanges(const std::string& from, const std::string& to) {
    json j =
        json::parse(test::Get(port, "/api/roa/changes/" + from + "/" + to).body, nullptr, false);
    return {j["announced"].size(), j["withdrawn"].size()};
  }
  test::TempDir dir;
  std::string repo = dir.path() + "/reg";
  std::string base;
  std::unique_ptr<test::ServerProcess> proc;
  int port = 0;
};

// The commit of the first test: a route added, one deleted, and one that loses an origin.
const char* kChange =
    "printf 'route:              172.20.99.0/24\\norigin:             AS4242420099\\n' > "
    "data/route/172.20.99.0_24 && rm data/route/172.20.0.0_24 && "
    "sed -i '/AS4242420002/d' data/route/172.20.1.0_24";

TEST_F(EventsTest, ARefreshSendsOneEventPerCommitOldestFirst) {
  start();
  ASSERT_TRUE(reached(base)) << proc->Stderr();
  Stream s(port);
  EXPECT_NE(s.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << s.head;
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-store\r\n",
                        "Access-Control-Allow-Origin: *\r\n", "Transfer-Encoding: chunked\r\n"})
    EXPECT_NE(s.head.find(h), std::string::npos) << h << s.head;
  EXPECT_EQ(s.Body("retry: 5000\n\n"), "retry: 5000\n\n");

  const std::string one = commit(kChange, "Ann Author", "Routes of AS4242420099");
  proc->Signal(SIGHUP);
  std::vector<Event> got = s.Events(1);
  ASSERT_EQ(got.size(), 1u) << s.Body("");
  EXPECT_EQ(got[0].id, one);
  EXPECT_EQ(got[0].data["commit"], one);
  EXPECT_EQ(got[0].data["author"], "Ann Author");
  EXPECT_EQ(got[0].data["subject"], "Routes of AS4242420099");
  EXPECT_EQ(got[0].data["objects"], json({{"added", 1}, {"modified", 1}, {"deleted", 1}}));
  EXPECT_EQ(got[0].data["roa"], json({{"announced", 1}, {"withdrawn", 2}}));
  // The same counts as the compiler's comparison of the two commits.
  EXPECT_EQ(roaChanges(base, one), std::make_pair(size_t(1), size_t(2)));
  // Exactly one.
  ASSERT_TRUE(reached(one));
  EXPECT_EQ(s.Events(2, 500ms).size(), 1u);

  const std::string two = commit("rm data/route6/fd00:1::_48", "Bo", "Drop fd00:1::/48");
  const std::string three = commit("printf 'x\\n' > data/README", "Cy", "No object");
  proc->Signal(SIGHUP);
  got = s.Events(3);
  ASSERT_EQ(got.size(), 3u) << s.Body("");
  EXPECT_EQ(got[1].id, two);
  EXPECT_EQ(got[1].data["author"], "Bo");
  EXPECT_EQ(got[1].data["objects"], json({{"added", 0}, {"modified", 0}, {"deleted", 1}}));
  EXPECT_EQ(got[1].data["roa"], json({{"announced", 0}, {"withdrawn", 1}}));
  EXPECT_EQ(got[2].id, three);
  EXPECT_EQ(got[2].data["objects"], json({{"added", 0}, {"modified", 0}, {"deleted", 0}}));
  EXPECT_EQ(got[2].data["roa"], json({{"announced", 0}, {"withdrawn", 0}}));
  std::string time;
  ASSERT_EQ(
      test::Shell("git -C '" + repo + "' log -1 --format=%ct " + two + " > '" + dir.path() + "/t'"),
      0);
  char text[32];
  time_t t = std::stol(test::ReadFile(dir.path() + "/t"));
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  EXPECT_EQ(got[1].data["time"], text);

  // A client back with the first event's id gets the two after it, then what comes.
  Stream back(port, "Last-Event-ID: " + one + "\r\n");
  got = back.Events(2);
  ASSERT_EQ(got.size(), 2u) << back.Body("");
  EXPECT_EQ(got[0].id, two);
  EXPECT_EQ(got[1].id, three);
  EXPECT_EQ(back.Body("").substr(0, 13), "retry: 5000\n\n");
  // The same by the query, for clients that cannot set the header.
  Stream query(port, "", "/api/events?lastEventId=" + two);
  got = query.Events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, three);
  // An unknown id, and the newest, replay nothing.
  Stream unknown(port, "Last-Event-ID: " + std::string(40, 'a') + "\r\n");
  Stream newest(port, "Last-Event-ID: " + three + "\r\n");
  EXPECT_EQ(unknown.Body("retry", 1s), "retry: 5000\n\n");
  EXPECT_EQ(newest.Body("retry", 1s), "retry: 5000\n\n");
  EXPECT_TRUE(unknown.Events(1, 300ms).empty());

  json status = json::parse(test::Get(port, "/api/status").body);
  EXPECT_EQ(status["events"]["events"], 3);
  EXPECT_EQ(status["events"]["streams"], 5);
  EXPECT_NE(test::Get(port, "/api/metrics").body.find("\nmorvane_event_streams 5\n"),
            std::string::npos);
}

// Commits made before the server started were never loaded here: their events come from the
// history, with the counts the compiler gives.
TEST_F(EventsTest, ReplayOfCommitsBeforeTheStartComesFromTheHistory) {
  const std::string one = commit(kChange, "Ann Author", "Routes of AS4242420099");
  const std::string two = commit("printf 'x\\n' > data/README", "Cy", "No object");
  // A change of a filter list alone changes the set too.
  const std::string three = commit(
      "sed -i 's/^10    permit  172.20.0.0\\/14   21      29/10    permit  "
      "172.20.0.0\\/14   21      24/' data/filter.txt",
      "Di", "Shorter maximum lengths");
  start();
  ASSERT_TRUE(reached(three)) << proc->Stderr();
  Stream back(port, "Last-Event-ID: " + base + "\r\n");
  std::vector<Event> got = back.Events(3);
  ASSERT_EQ(got.size(), 3u) << back.Body("") << proc->Stderr();
  EXPECT_EQ(got[0].id, one);
  EXPECT_EQ(got[0].data["objects"], json({{"added", 1}, {"modified", 1}, {"deleted", 1}}));
  EXPECT_EQ(got[0].data["roa"], json({{"announced", 1}, {"withdrawn", 2}}));
  EXPECT_EQ(got[1].id, two);
  EXPECT_EQ(got[1].data["roa"], json({{"announced", 0}, {"withdrawn", 0}}));
  EXPECT_EQ(got[2].id, three);
  EXPECT_EQ(got[2].data["objects"], json({{"added", 0}, {"modified", 0}, {"deleted", 0}}));
  // Each as the compiler's comparison of the commit with the one before it counts.
  const std::string commits[] = {base, one, two, three};
  for (size_t i = 0; i < 3; ++i) {
    auto [announced, withdrawn] = roaChanges(commits[i], commits[i + 1]);
    EXPECT_EQ(got[i].data["roa"], json({{"announced", announced}, {"withdrawn", withdrawn}})) << i;
  }
  EXPECT_NE(got[2].data["roa"]["withdrawn"], 0);
  // A live event follows the replay.
  const std::string four = commit("rm data/route6/fd00:1::_48", "Bo", "Drop fd00:1::/48");
  proc->Signal(SIGHUP);
  got = back.Events(4);
  ASSERT_EQ(got.size(), 4u) << back.Body("");
  EXPECT_EQ(got[3].id, four);
}

}  // namespace
}  // namespace morvane
