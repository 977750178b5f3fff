// The history endpoints of the real binary on the scripted history of tests/fixtures/history:
// versions and changes checked against git log and git diff, the answers before the index is
// ready, and a reload that indexes only the new commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "history/history_fixture.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the server as a real process on a freshly made repository and holds its HTTP answers
// against what git reports for that repository. SetUp makes the repository, but a test calls
// start() itself, since one of them passes extra arguments. The server listens before its history
// index is complete, so a test that needs the index calls waitForIndex after start(). Expected
// hashes, subjects and counts are mostly asked of git at run time, so they need no update when the
// fixture's hashes change. historyStatus returns a null json when the status is unreadable or has
// no history part.
json historyStatus(int port) {
  auto r = test::Get(port, "/api/status");
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("history") ? j["history"] : json();
}

// Waits until the index has reached `commit`.
bool waitForIndex(int port, const std::string& commit) {
  // 300 tries with 50 ms between them give the index about 15 seconds, plus the time the requests
  // take.
  for (int i = 0; i < 300; ++i) {
    json h = historyStatus(port);
    // The state alone would not do after a reload, when "ready" can still belong to the commit
    // indexed before, so the commit is compared too. A null status counts as not ready yet.
    if (h.is_object() && h["state"] == "ready" && h["commit"] == commit) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A request and the plain-text answer it gets.
struct Case {
  std::string target;
  int status;
  // Compared whole, so the final newline is part of the expected text.
  std::string body;
};

// One repository and at most one server for a test. The helpers that send requests read `port`,
// which is 0 until start() has set it, so they are of use only after that call.
class HistoryApiTest : public ::testing::Test {
 protected:
  // N is deduced from the array, so a table of cases is passed without its length. The checks are
  // EXPECTs: one wrong answer does not hide those that follow it, and the target names the case
  // that failed.
  template <size_t N>
  void expectAnswers(const Case (&cases)[N]) {
    for (const Case& c : cases) {
      auto r = test::Get(port, c.target);
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // Runs once, before the first test of the suite. The variable is set in this process, so the git
  // commands and servers started later inherit it.
  static void SetUpTestSuite() {
    // Times are written in the server's zone; the same zone for git's reference.
    setenv("TZ", "UTC", 1);
  }
  void SetUp() override {
    test::MakeHistory(repo);
    // Taken before a server starts and not updated afterwards: a test that adds a commit still has
    // the old tip here to compare from.
    tip = test::Git(repo, "rev-parse HEAD");
  }
  // Port 0 in the bind address lets the system pick a free port, so parallel runs do not collide.
  // WaitForListening gives the port picked; 0 is taken as a failed start, and the server's error
  // output is shown.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--RegDir", repo, "--AutoPull=false", "--StaticRoot=", "--BindAddress", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<test::ServerProcess>(args);
    port = proc->WaitForListening();
    ASSERT_NE(port, 0) << proc->Stderr();
  }
  // A wrong status is reported but does not end the test. A body that is not JSON gives a
  // discarded value instead of an exception.
  json getJSON(const std::string& target, int status = 200) {
    auto r = test::Get(port, target);
    EXPECT_EQ(r.status, status) << target << "\n" << r.body;
    // The error answers of these endpoints are plain sentences, so the JSON type is asked of
    // successes only.
    if (status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << target;
    }
    return json::parse(r.body, nullptr, false);
  }
  // The hash of the first-parent commit whose subject is `subject`.
  std::string commitOf(const std::string& subject) {
    // The anchors make the whole line match: without them "change EVE-KYVO" would also find
    // "change EVE-KYVO again, CR LF for ALICE-MNT" and the result would be two hashes. The subject
    // goes into a quoted shell word and a regular expression, so it must hold no single quote and
    // no special characters.
    return test::Git(repo, "log --first-parent --format=%H --grep='^" + subject + "$'");
  }

  // Declared before `repo`, which is built from its path, and before `proc`: members are destroyed
  // in reverse order, so the server process object goes before the directory it works in.
  test::TempDir tmp;
  std::string repo = tmp.path() + "/registry";
  std::string tip;
  std::unique_ptr<test::ServerProcess> proc;
  int port = 0;
};

// Takes the paths git knows one by one, so an object added to the fixture is covered without a
// change here. The versions are paired by position, newest first on both sides.
TEST_F(HistoryApiTest, VersionsOfEveryObjectAreThoseGitLogLists) {
  start();
  ASSERT_TRUE(waitForIndex(port, tip)) << proc->Stderr();
  for (const auto& [path, versions] : test::GitVersions(repo)) {
    std::string dir = path.substr(0, path.find('/'));
    // The API names objects by type, and the files of type domain lie in the directory dns:
    // "dns/example.kyvo" becomes "domain/example.kyvo", while "person/EVE-KYVO" stays as it is.
    std::string ref = (dir == "dns" ? "domain" : dir) + path.substr(path.find('/'));
    auto r = test::Get(port, "/api/history/" + ref);
    ASSERT_EQ(r.status, 200) << ref;
    // Names only: no e-mail address of the fixture's authors and committer.
    EXPECT_EQ(r.body.find("example.invalid"), std::string::npos) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["object"], ref);
    // The lengths must agree before the loop pairs entries by index.
    ASSERT_EQ(j["versions"].size(), versions.size()) << ref;
    for (size_t i = 0; i < versions.size(); ++i) {
      const json& v = j["versions"][i];
      const auto& [hash, status] = versions[i];
      EXPECT_EQ(v["commit"], hash) << ref;
      // Git's A and D have names of their own; any other letter counts as a modification.
      EXPECT_EQ(v["change"], status == 'A' ? "added" : status == 'D' ? "deleted" : "modified");
      // Prints subject, committer and date on three lines, which the check below rebuilds from the
      // answer to compare them at once. The Z in the date format is a literal: it is true because
      // format-local uses the zone set to UTC in SetUpTestSuite.
      std::string git = test::Git(
          repo, "show -s --format='%s%n%cn%n%cd' --date=format-local:%Y-%m-%dT%H:%M:%SZ " + hash);
      EXPECT_EQ(v["subject"].get<std::string>() + "\n" + v["committer"].get<std::string>() + "\n" +
                    v["time"].get<std::string>(),
                git);
    }
  }
  // The merge's changes are by the side branch's authors.
  json bob = getJSON("/api/history/mntner/BOB-MNT");
  // Index 0 is the newest version. Its commit is the merge itself, as the subject shows, while the
  // author is taken from the side branch.
  EXPECT_EQ(bob["versions"][0]["author"], "Sam Side");
  EXPECT_EQ(bob["versions"][0]["subject"], "merge side");
  // Counted from the newest of five versions: 0 is the re-adding, 1 the deletion, 2 the second
  // change and 3 the first change, which whois calls version 2.
  EXPECT_EQ(getJSON("/api/history/person/EVE-KYVO")["versions"][3]["author"], "Frank Fixer");
}

TEST_F(HistoryApiTest, OneVersionIsTheObjectAsThatCommitStoredIt) {
  start();
  ASSERT_TRUE(waitForIndex(port, tip)) << proc->Stderr();
  // Nine digits, to show that an abbreviated hash is accepted in the path.
  std::string second = commitOf("change EVE-KYVO").substr(0, 9);
  json j = getJSON("/api/history/person/EVE-KYVO/" + second);
  // Attributes come as name and value pairs in the order of the file, with the padding after the
  // colon gone.
  EXPECT_EQ(j, json::parse(R"({"person/EVE-KYVO":[["person","Eve Example"],["nic-hdl","EVE-KYVO"],)"
                           R"(["mnt-by","ALICE-MNT"],["remarks","second"]]})"));
  // A commit that changed other files: the version then current.
  std::string rename = commitOf("rename ALICE-KYVO to ALICIA-KYVO");
  j = getJSON("/api/history/person/EVE-KYVO/" + rename);
  // Entry 3 is the fourth attribute, remarks, and [1] its value. The text is that of the re-added
  // object, so the answer is the latest version at or before the commit asked for.
  EXPECT_EQ(j["person/EVE-KYVO"][3][1], "back again");
  // The deleted object, by name, in a version before its deletion.
  j = getJSON("/api/history/person/ALICE-KYVO/" + commitOf("fixture"));
  EXPECT_TRUE(j.contains("person/ALICE-KYVO"));
  // The first attribute's name is the object's type, here for an object stored under dns.
  EXPECT_EQ(getJSON("/api/history/domain/example.kyvo/" + tip)["domain/example.kyvo"][0][0],
            "domain");

  // Three kinds of 404 are told apart: an object with a history but absent at that commit (the
  // deleting commit itself included), a name with no history, where letter case matters, and a
  // commit off the first-parent line. "abc" is too short to be a hash and gets 400 instead.
  const Case cases[] = {
      {"/api/history/person/EVE-KYVO/" + commitOf("delete EVE-KYVO"), 404,
       "'person/EVE-KYVO' does not exist in commit " + commitOf("delete EVE-KYVO") + "\n"},
      {"/api/history/person/ALICE-KYVO/" + tip, 404,
       "'person/ALICE-KYVO' does not exist in commit " + tip + "\n"},
      {"/api/history/person/NOBODY-KYVO", 404, "No history of 'person/NOBODY-KYVO' found\n"},
      {"/api/history/person/eve-kyvo", 404, "No history of 'person/eve-kyvo' found\n"},
      {"/api/history/person/EVE-KYVO/" + test::Git(repo, "rev-parse side~1"), 404,
       "No commit '" + test::Git(repo, "rev-parse side~1") +
           "' on the first-parent line of the loaded branch\n"},
      {"/api/history/person/EVE-KYVO/abc", 400,
       "'abc' is not a commit hash (7 to 64 hexadecimal digits)\n"},
  };
  expectAnswers(cases);
}

// What "git diff --name-status" says changed between two commits, as objects and kinds.
std::map<std::string, std::string> gitDiff(const std::string& repo, const std::string& from,
                                           const std::string& to) {
  std::map<std::string, std::string> out;
  // Without --no-renames git could report a rename as one line with a score and two paths, which
  // the parsing below does not expect. With it a rename is a D line and an A line.
  std::string text =
      test::Git(repo, "diff --no-renames --name-status " + from + " " + to + " -- data");
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    // The last line may have no newline; it then ends with the text, and the step past it ends the
    // loop.
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 1;
    // Skips the tab and the five characters of "data/": in "M\tdata/dns/example.kyvo" the tab is
    // at 1, so the path starts at 7 and is "dns/example.kyvo".
    std::string path = line.substr(line.find('\t') + 1 + 5);
    size_t slash = path.find('/');
    // Objects are files exactly one directory below data. A path with no slash left, or with a
    // second one, is no object and is passed over.
    if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos) continue;
    std::string dir = path.substr(0, slash);
    out[(dir == "dns" ? "domain" : dir) + path.substr(slash)] = line[0] == 'A'   ? "added"
                                                                : line[0] == 'D' ? "deleted"
                                                                                 : "modified";
  }
  return out;
}

// A map from object to kind of change, so that the comparison with gitDiff does not depend on the
// order of the answer. `j` must hold a "changes" array.
std::map<std::string, std::string> changeKinds(const json& j) {
  std::map<std::string, std::string> out;
  for (const json& c : j["changes"]) out[c["object"]] = c["change"];
  return out;
}

TEST_F(HistoryApiTest, ChangesBetweenTwoCommitsAreThoseOfGitDiff) {
  start();
  ASSERT_TRUE(waitForIndex(port, tip)) << proc->Stderr();
  const std::string first = commitOf("fixture");
  // `from` is given as seven digits, the shortest form accepted, and comes back as the full hash.
  json j = getJSON("/api/changes/" + first.substr(0, 7) + "/" + tip);
  EXPECT_EQ(j["from"], first);
  EXPECT_EQ(j["to"], tip);
  // Git compares bytes and the server compares attributes, so git's list holds one entry more. The
  // erase is checked to have removed it, which proves that the fixture really contains such a
  // change.
  auto expected = gitDiff(repo, first, tip);
  // The file of ALICE-MNT changed its line ends only: no change of the object.
  ASSERT_EQ(expected.erase("mntner/ALICE-MNT"), 1u);
  EXPECT_EQ(changeKinds(j), expected);
  for (const json& c : j["changes"]) {
    if (c["object"] == "mntner/BOB-MNT") {
      // A modified object lists the attributes that differ, here one new line and nothing removed.
      // A deleted one, below, carries its attributes in full.
      EXPECT_EQ(c["removed"], json::array());
      EXPECT_EQ(c["added"], json::parse(R"([["remarks","from the side branch"]])"));
    }
    if (c["object"] == "person/ALICE-KYVO") {
      EXPECT_EQ(c["change"], "deleted");
      EXPECT_EQ(c["attributes"][0][0], "person");
    }
  }
  // The loaded commit when `to` is left out.
  EXPECT_EQ(getJSON("/api/changes/" + first), j);
  // Narrowed by type and by maintainer (either side's).
  EXPECT_EQ(changeKinds(getJSON("/api/changes/" + first + "?type=role")),
            (std::map<std::string, std::string>{{"role/SIDE-KYVO", "added"}}));
  // SIDE-KYVO and EVE-KYVO do not exist in the first commit, so their maintainer can match on the
  // newer side only.
  auto byBob = changeKinds(getJSON("/api/changes/" + first + "?mnt-by=BOB-MNT"));
  EXPECT_EQ(byBob, (std::map<std::string, std::string>{{"mntner/BOB-MNT", "modified"},
                                                       {"person/EVE-KYVO", "added"},
                                                       {"role/SIDE-KYVO", "added"}}));
  // Modified in between and back: the range over the deletion and the re-adding.
  json eve = getJSON("/api/changes/" + commitOf("change EVE-KYVO again, CR LF for ALICE-MNT") +
                     "/" + commitOf("re-add EVE-KYVO"));
  // The two end states are compared, not the steps between them. The object exists at both ends,
  // so the deletion on the way leaves no trace: one change, from "third" under ALICE-MNT to "back
  // again" under BOB-MNT.
  ASSERT_EQ(eve["changes"].size(), 1u);
  EXPECT_EQ(eve["changes"][0]["removed"],
            json::parse(R"([["mnt-by","ALICE-MNT"],["remarks","third"]])"));
  EXPECT_EQ(eve["changes"][0]["added"],
            json::parse(R"([["mnt-by","BOB-MNT"],["remarks","back again"]])"));

  // The tip of the side branch. Git knows it, but it is reached through the merge's other parent,
  // so to the server it is not on the line.
  const std::string sideCommit = test::Git(repo, "rev-parse side");
  const Case cases[] = {
      {"/api/changes/" + tip + "/" + first, 400,
       "Commit " + tip + " is not an ancestor of " + first + " on the first-parent line\n"},
      {"/api/changes/" + first + "/" + sideCommit, 404,
       "No commit '" + sideCommit + "' on the first-parent line of the loaded branch\n"},
      {"/api/changes/xyz1234", 400,
       "'xyz1234' is not a commit hash (7 to 64 hexadecimal digits)\n"},
  };
  expectAnswers(cases);
  // A range from a commit to itself is valid and empty, not an error.
  EXPECT_EQ(getJSON("/api/changes/" + tip + "/" + tip)["changes"], json::array());
}

// The newest commits are those of git log --first-parent, with their parents and the counts of
// what each did to the data's object files; `before` and `limit` page back through the line.
TEST_F(HistoryApiTest, CommitsAreTheFirstParentLineNewestFirst) {
  start();
  ASSERT_TRUE(waitForIndex(port, tip)) << proc->Stderr();
  std::vector<std::string> line;
  std::string text = test::Git(repo, "log --first-parent --format=%H");
  for (size_t at = 0; at < text.size();) {
    // For the last line find gives npos, the largest size_t, so min falls back to the end of the
    // text.
    size_t eol = std::min(text.find('\n', at), text.size());
    line.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  // 1000 is the largest limit accepted, as the cases below show, so the fixture's whole line must
  // fit in one such page.
  json all = getJSON("/api/commits?limit=1000");
  EXPECT_EQ(all["total"], line.size());
  ASSERT_EQ(all["commits"].size(), line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const json& c = all["commits"][i];
    EXPECT_EQ(c["commit"], line[i]);
    // On the first-parent line the parent of entry i is entry i + 1; the oldest commit has null.
    EXPECT_EQ(c["parent"], i + 1 < line.size() ? json(line[i + 1]) : json(nullptr));
    // The oldest commit has no line[i + 1] to compare with, so its counts are left unchecked.
    if (i + 1 == line.size()) continue;
    // The counts are those of the files git diff names, line-end changes included.
    std::map<std::string, int> kinds;
    for (const auto& [object, kind] : gitDiff(repo, line[i + 1], line[i])) ++kinds[kind];
    // Reading a missing key from the map gives 0, so a commit without additions is expected to say
    // 0.
    EXPECT_EQ(c["added"], kinds["added"]) << line[i];
    EXPECT_EQ(c["modified"], kinds["modified"]) << line[i];
    EXPECT_EQ(c["deleted"], kinds["deleted"]) << line[i];
  }
  EXPECT_EQ(all["commits"][0]["subject"], test::Git(repo, "log -1 --format=%s"));
  EXPECT_EQ(all["commits"][0]["author"], test::Git(repo, "log -1 --format=%an"));
  EXPECT_EQ(all.dump().find("example.invalid"), std::string::npos);

  // `before` leaves out the commit it names: before line[1] the page starts at line[2]. This needs
  // at least four commits in the fixture.
  json page = getJSON("/api/commits?limit=2&before=" + line[1].substr(0, 8));
  ASSERT_EQ(page["commits"].size(), 2u);
  EXPECT_EQ(page["commits"][0]["commit"], line[2]);
  EXPECT_EQ(page["commits"][1]["commit"], line[3]);
  // Without a limit a page has up to 50 commits; min covers a history shorter than that.
  EXPECT_EQ(getJSON("/api/commits")["commits"].size(), std::min<size_t>(line.size(), 50));
  // Pages of one history differ, and so do their entity-tags.
  std::string one = test::Get(port, "/api/commits?limit=1").Header("ETag");
  EXPECT_FALSE(one.empty());
  EXPECT_NE(one, test::Get(port, "/api/commits?limit=2").Header("ETag"));
  // A tag that changed with each request would also pass the comparison above, so the same page is
  // asked for twice.
  EXPECT_EQ(one, test::Get(port, "/api/commits?limit=1").Header("ETag"));
  // Both neighbours of the accepted range are tried. The last hash is well formed but unknown,
  // hence 404 and not 400.
  const Case cases[] = {
      {"/api/commits?limit=0", 400, "'0' is not a limit (a number from 1 to 1000)\n"},
      {"/api/commits?limit=1001", 400, "'1001' is not a limit (a number from 1 to 1000)\n"},
      {"/api/commits?before=abcdef0123", 404,
       "No commit 'abcdef0123' on the first-parent line of the loaded branch\n"},
  };
  expectAnswers(cases);
}

TEST_F(HistoryApiTest, UntilIndexedTheAnswerIs503AndTheFirstLoadIsNotHeldUp) {
  // git runs through a wrapper that holds the history's log for two seconds.
  std::string wrapper = tmp.path() + "/git";
  // The wrapper waits only when the first two arguments are exactly "log --first-parent", so the
  // other git commands of the load are not slowed. The test depends on the server passing them in
  // that order. exec puts git in the shell's place, so its output and exit status reach the server
  // unchanged.
  test::WriteFile(wrapper,
                  "#!/bin/sh\n[ \"$1 $2\" = 'log --first-parent' ] && sleep 2\n"
                  "exec /usr/bin/git \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  start({"--GitPath", wrapper});
  // The registry's data is already served while the log is held back. The requests from here to
  // the wait for the index have to fit in those two seconds.
  EXPECT_EQ(test::Get(port, "/api/registry/.meta").status, 200);
  auto r = test::Get(port, "/api/history/person/EVE-KYVO");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "5");
  // Browsers let pages of other origins read an answer only with this header, so the error carries
  // it too.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.body, "history not indexed yet\n");
  EXPECT_EQ(test::Get(port, "/api/changes/" + tip).status, 503);
  json h = historyStatus(port);
  EXPECT_EQ(h["state"], "indexing");
  // Null, not an empty string, as long as no commit has been indexed.
  EXPECT_EQ(h["commit"], nullptr);
  EXPECT_EQ(test::Get(port, "/api/status").status, 200);
  ASSERT_TRUE(waitForIndex(port, tip)) << proc->Stderr();
  EXPECT_EQ(test::Get(port, "/api/history/person/EVE-KYVO").status, 200);
  h = historyStatus(port);
  EXPECT_EQ(h["commits_indexed"], h["commits_total"]);
  EXPECT_EQ(h["commits_indexed"],
            std::stoi(test::Git(repo, "rev-list --first-parent --count HEAD")));
}

TEST_F(HistoryApiTest, AReloadIndexesTheNewCommitAndALargeRangeIsStreamed) {
  start();
  ASSERT_TRUE(waitForIndex(port, tip)) << proc->Stderr();
  // Kept to compare with the count after the reload, which must grow by exactly one.
  const uint32_t before = historyStatus(port)["commits_indexed"];
  // Enough new objects that the answer goes out in several parts.
  std::string script = "cd '" + repo +
                       "' && for i in $(seq 600); do printf 'person:             P %s\\n"
                       "nic-hdl:            P%s-KYVO\\nremarks:            %0200d\\n' $i $i 0 > "
                       "data/person/P$i-KYVO; done && git add -A && git -c user.name=Nina "
                       "-c user.email=n@example.invalid commit -qm many";
  // The remark of each object is a zero padded to 200 digits, so 600 objects make more than
  // 120,000 bytes of values.
  ASSERT_EQ(test::Shell(script), 0);
  const std::string next = test::Git(repo, "rev-parse HEAD");
  // Sent after the commit exists, so that the reload finds it.
  proc->Signal(SIGHUP);
  ASSERT_TRUE(waitForIndex(port, next)) << proc->Stderr();
  EXPECT_EQ(historyStatus(port)["commits_indexed"], before + 1);
  // A rebuild from nothing would reach the same count, so it is the log that tells the two apart.
  EXPECT_EQ(proc->Stderr().find("History is rebuilt"), std::string::npos);
  auto r = test::Get(port, "/api/changes/" + tip);
  ASSERT_EQ(r.status, 200);
  // A chunked answer has no length given in advance, which shows that it was streamed.
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  json j = json::parse(r.body);
  EXPECT_EQ(j["changes"].size(), 600u);
  // In byte order '-' comes before the digits, so P1-KYVO stands ahead of P10-KYVO.
  EXPECT_EQ(j["changes"][0]["object"], "person/P1-KYVO");
  EXPECT_EQ(getJSON("/api/history/person/P7-KYVO")["versions"][0]["author"], "Nina");
}

// Escapes the space and the colon only, so "1:2" is sent as "1%3A2". A query with another reserved
// character, such as & or %, would need more cases here.
std::string whoisQuery(int port, const std::string& query, int status = 200) {
  std::string q;
  for (char c : query)
    q += c == ' ' ? std::string("%20") : c == ':' ? std::string("%3A") : std::string(1, c);
  auto r = test::Get(port, "/api/whois?q=" + q);
  EXPECT_EQ(r.status, status) << query << "\n" << r.body;
  return r.body;
}

TEST_F(HistoryApiTest, WhoisVersionsAreNumberedFromTheFirstADeletionCountingAsOne) {
  start();
  ASSERT_TRUE(waitForIndex(port, tip)) << proc->Stderr();
  std::string list = whoisQuery(port, "--list-versions EVE-KYVO");
  EXPECT_NE(list.find("% Version history for object \"person/EVE-KYVO\""), std::string::npos);
  // One line per version, in the order of git log --reverse, with its operation.
  auto versions = test::GitVersions(repo)["person/EVE-KYVO"];
  // GitVersions lists the newest first, while whois numbers from the oldest, so version i + 1 is
  // entry i after the reversal.
  std::reverse(versions.begin(), versions.end());
  for (size_t i = 0; i < versions.size(); ++i) {
    std::string line = std::to_string(i + 1) + "     ";
    // The newline in front ties the number to the start of a line, so digits inside a hash or a
    // date do not match.
    size_t at = list.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << list;
    // `at` is the newline before the entry; the text from there to the next newline is this
    // version's line alone.
    std::string rest = list.substr(at + 1, list.find('\n', at + 1) - at - 1);
    EXPECT_NE(rest.find(versions[i].first.substr(0, 7)), std::string::npos) << rest;
    // Additions and modifications share one label; a deletion has its own.
    EXPECT_NE(rest.find(versions[i].second == 'D' ? " DEL " : " ADD/UPD "), std::string::npos)
        << rest;
  }
  EXPECT_NE(list.find("Frank Fixer: change EVE-KYVO"), std::string::npos) << list;

  std::string shown = whoisQuery(port, "--show-version 2 EVE-KYVO");
  EXPECT_NE(shown.find("% Version 2 of object \"person/EVE-KYVO\""), std::string::npos);
  EXPECT_NE(shown.find("\nremarks:            second\n"), std::string::npos) << shown;
  // The deletion takes number 4 but has no text to show, so asking for it is an error, and the
  // re-adding after it is version 5, the highest.
  EXPECT_NE(whoisQuery(port, "--show-version 4 EVE-KYVO", 400)
                .find("%ERROR:118: version 4 of object \"person/EVE-KYVO\" is a deletion"),
            std::string::npos);
  EXPECT_NE(whoisQuery(port, "--show-version 6 EVE-KYVO", 400)
                .find("%ERROR:117: version cannot exceed 5 for this object"),
            std::string::npos);
  std::string diff = whoisQuery(port, "--diff-versions 1:2 EVE-KYVO");
  // Both versions have four lines: three are unchanged context and the remarks line is replaced.
  EXPECT_NE(diff.find("@@ -1,4 +1,4 @@\n person:             Eve Example\n nic-hdl:            "
                      "EVE-KYVO\n mnt-by:             ALICE-MNT\n-remarks:            first\n"
                      "+remarks:            second\n"),
            std::string::npos)
      << diff;
  // A deleted object by its name, and a name two types share, told apart with -T.
  EXPECT_NE(whoisQuery(port, "--list-versions ALICE-KYVO").find(" DEL "), std::string::npos);
  // The name alone fits objects of two types, so the query is refused; the same query with a type
  // succeeds below.
  EXPECT_NE(whoisQuery(port, "--show-version 1 SHARED-KYVO", 400).find("%ERROR:109:"),
            std::string::npos);
  EXPECT_NE(whoisQuery(port, "-T role --show-version 1 SHARED-KYVO").find("role:"),
            std::string::npos);
  EXPECT_NE(
      whoisQuery(port, "--list-versions NOBODY-KYVO", 404).find("%ERROR:101: no entries found"),
      std::string::npos);
}

}  // namespace
}  // namespace morvane
