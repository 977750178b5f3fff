// The whois conversation without the network: both query dialects with exact answers, the
// modes that keep a connection open, and the limits.
#include "whois/session.hpp"

#include <gtest/gtest.h>

#include "lookup/lookup_fixture.hpp"

namespace morvane::whois {
namespace {

// Drives a Session with plain strings: bytes go in through Received, and Next is called until it
// returns false, each call that returns true appending one answer. Most tests do this through
// talk() and compare the text, the number of answers and whether the session wants to close. The
// fixture engine is built on first use and shared by all tests, while each conversation has its
// own Session, so modes and chosen sources do not carry over.
std::shared_ptr<const LookupEngine> engine() {
  static auto e = test::LookupFixtureEngine();
  return e;
}

// `answers` counts the successful calls of Next, not the pieces of text: "!!" counts as an answer
// although it adds nothing to `out`.
struct Conversation {
  std::string out;
  bool closing = false;
  int answers = 0;
};

// The whole input arrives in one piece, as from a client that pipelines. `end` says that the peer
// has finished sending, which turns an unfinished last line into a query.
Conversation talk(std::string_view input, const Limits& limits = {}, bool end = false) {
  Session s(limits, [] { return engine(); });
  s.Received(input);
  if (end) s.EndOfInput();
  Conversation c;
  while (s.Next(c.out)) ++c.answers;
  // Asked only after the last answer, because it is the handling of the lines that decides whether
  // the connection stays open.
  c.closing = s.Closing();
  return c;
}

// Opens each RIPE-style answer, errors included; answers to "!" commands go without it, since
// their clients read the length line first.
const std::string kBanner = "% This is the KYVO registry's whois service.\n\n";
// Ends with one line end. A RIPE-style answer adds the blank line after the object, so the tests
// append another "\n".
const std::string kAs3 =
    "aut-num:            AS4242420003\n"
    "as-name:            THREE\n"
    "mnt-by:             KYVO-MNT\n"
    "source:             KYVO\n";

std::string framed(const std::string& data) {
  return "A" + std::to_string(data.size() + 1) + "\n" + data + "\nC\n";
}

TEST(WhoisSessionTest, RipeStyleQueriesAsTheCommandLineClientSendsThem) {
  struct Case {
    std::string line;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"as4242420003", {kAs3}, {"%ERROR"}},
      {"-i mnt-by -T aut-num alpha-mnt",
       {"aut-num:            AS4242420001\n"},
       {"inetnum:", "mntner:"}},
      {"-T route 172.20.1.7", {"route:              172.20.1.0/24\n"}, {"inetnum:"}},
      {"-r -B 172.20.1.7",
       {"inetnum:            172.20.1.0 - 172.20.1.255\n", "route:              172.20.1.0/24\n"},
       {"172.20.0.0/16"}},
      {"-x 172.20.1.0/23", {"%ERROR:101: no entries found\n"}, {}},
      {"-l -T inetnum 172.20.1.0/24", {"cidr:               172.20.0.0/16\n"}, {"172.20.1.0/24"}},
      {"-L -T inetnum 172.20.1.0/24",
       {"cidr:               172.20.1.0/24\n", "cidr:               172.20.0.0/16\n",
        "cidr:               0.0.0.0/0\n"},
       {}},
      {"-m -T inetnum 172.20.0.0/16",
       {"cidr:               172.20.1.0/24\n", "cidr:               172.20.2.0/24\n"},
       {"172.20.1.128/25", "172.20.0.0/16"}},
      {"-M -T inet6num ::/0",
       {"cidr:               fd00:1::1/128\n"},
       {"cidr:               ::/0"}},
      {"fd00:1::1",
       {"inet6num:           fd00:1::1/128\n", "route6:             fd00:1::1/128\n"},
       {}},
      {"-s OTHERNET -T route 10.1.2.3", {"route:              10.1.0.0/16\n"}, {}},
      // An inetnum's range, when it spans one prefix.
      {"-x 172.20.1.0 - 172.20.1.255",
       {"cidr:               172.20.1.0/24\n", "route:              172.20.1.0/24\n"},
       {"172.20.0.0/16"}},
      {"-x 172.20.1.0 - 172.20.2.255", {"%ERROR:101: no entries found\n"}, {}},
      {"0.0.0.0 - 255.255.255.255", {"cidr:               0.0.0.0/0\n"}, {}},
      {"-s KYVO -T route 10.1.2.3", {"%ERROR:101: no entries found\n"}, {"route:"}},
      {"-s NOPE AS4242420001", {"%ERROR:102: unknown source NOPE\n"}, {"aut-num:"}},
      {"-T nothing AS4242420001", {"%ERROR:103: unknown object type nothing\n"}, {}},
      {"-i descr x", {"%ERROR:104: attribute descr is not indexed for inverse look-ups\n"}, {}},
      {"-z AS4242420001", {"%ERROR:111: invalid option supplied: -z\n"}, {"aut-num:"}},
      {"-x ALPHA-MNT", {"%ERROR:115: "}, {"mntner:"}},
      {"-x -M 10.0.0.0/8", {"%ERROR:109: "}, {}},
      {"-q sources", {"KYVO:3:N:0-0\nOTHERNET:3:N:0-0\n"}, {}},
      {"-q types", {"\nroute-set\n"}, {"schema"}},
  };
  for (const auto& c : cases) {
    Conversation r = talk(c.line + "\r\n");
    // Without -k one query is the whole conversation, so the session closes after a refused query
    // as well.
    EXPECT_EQ(r.answers, 1) << c.line;
    EXPECT_TRUE(r.closing) << c.line;
    EXPECT_TRUE(r.out.starts_with(kBanner)) << c.line;
    EXPECT_TRUE(r.out.ends_with("\n\n")) << c.line << "\n" << r.out;
    for (const auto& p : c.present)
      EXPECT_NE(r.out.find(p), std::string::npos) << c.line << "\n" << r.out;
    for (const auto& a : c.absent)
      EXPECT_EQ(r.out.find(a), std::string::npos) << c.line << "\n" << r.out;
  }
  // One whole answer, byte for byte.
  EXPECT_EQ(talk("AS4242420003\r\n").out, kBanner + kAs3 + "\n");
  // Objects in the order of the types, each followed by a blank line.
  std::string two = talk("172.20.1.5\r\n").out;
  EXPECT_LT(two.find("inetnum:"), two.find("route:"));
  EXPECT_NE(two.find("source:             KYVO\n\nroute:"), std::string::npos);
}

TEST(WhoisSessionTest, IrrStyleCommandsWithExactFraming) {
  struct Case {
    // The first letter tells the outcome: A with a length and data, C for success without data, D
    // for a key that is not found, F for an error. Thus the existing but empty AS-EMPTY gives C
    // and the unknown AS-NOPE gives D. Without ",1" a set lists its direct members, AS-BETA among
    // them; with it only the AS numbers behind them are left.
    std::string command, answer;
  } cases[] = {
      {"!gas4242420001", "A28\n172.20.0.0/16 172.20.1.5/32\nC\n"},
      {"!6AS4242420001", "A12\nfd00:1::/48\nC\n"},
      {"!gAS4242420004", "D\n"},
      {"!gAS-ALPHA", "F not an AS number: AS-ALPHA\n"},
      {"!iAS-ALPHA", "A34\nAS4242420002 AS-BETA AS4242420001\nC\n"},
      {"!ias-alpha,1", "A39\nAS4242420001 AS4242420002 AS4242420003\nC\n"},
      {"!iRS-ALPHA,1", "A38\n10.1.0.0/16 172.20.1.0/24 fd00:1::/48\nC\n"},
      {"!iAS-NOPE", "D\n"},
      {"!iAS-EMPTY,1", "C\n"},
      {"!a4AS-ALPHA", "A54\n10.1.0.0/16 172.20.0.0/16 172.20.1.0/24 172.20.1.5/32\nC\n"},
      {"!a6AS-ALPHA", "A26\nfd00:1::/48 fd00:1::1/128\nC\n"},
      {"!aRS-BETA", "A38\n10.1.0.0/16 172.20.1.0/24 fd00:1::/48\nC\n"},
      // bgpq4's probe for !a, with and without a family.
      {"!a", "F Missing required set name for A query\n"},
      {"!a4", "F Missing required set name for A query\n"},
      {"!a6 ", "F Missing required set name for A query\n"},
      {"!maut-num,as4242420003", framed(kAs3.substr(0, kAs3.size() - 1))},
      {"!mroute,172.20.1.0_24", framed("route:              172.20.1.0/24\n"
                                       "origin:             AS4242420002\n"
                                       "origin:             AS4242420003\n"
                                       "max-length:         28\n"
                                       "mnt-by:             ALPHA-MNT\n"
                                       "source:             KYVO")},
      {"!maut-num,AS1", "D\n"},
      {"!maut-num", "F !m needs a type and a key: !mTYPE,KEY\n"},
      {"!r172.20.1.0/24,o", "A26\nAS4242420002 AS4242420003\nC\n"},
      {"!r172.20.1.0/25,o", "D\n"},
      {"!r172.20.1.0/24,x", "F unknown option for !r: x\n"},
      {"!rnot-a-prefix", "F not a prefix: not-a-prefix\n"},
      {"!s-lc", "A14\nKYVO,OTHERNET\nC\n"},
      {"!sNOPE", "F unknown source NOPE\n"},
      {"!j-*", "A26\nKYVO:N:0-0\nOTHERNET:N:0-0\nC\n"},
      {"!nbgpq4 1.9", "C\n"},
      {"!t30", "C\n"},
      {"!tsoon", "F !t needs a number of seconds\n"},
      {"!v", "A24\nmorvane whois service 1\nC\n"},
      {"!x", "F unrecognised command: !x\n"},
  };
  for (const auto& c : cases) {
    Conversation r = talk(c.command + "\n");
    EXPECT_EQ(r.out, c.answer) << c.command;
    EXPECT_TRUE(r.closing) << c.command;
  }
  // A !r search gives the route objects, separated by blank lines.
  Conversation l = talk("!r172.20.1.5/32,L\n");
  // The L option includes the prefix asked for and the less specific ones around it, so both the
  // /32 and the /16 are expected.
  EXPECT_NE(l.out.find("route:              172.20.1.5/32\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("route:              172.20.0.0/16\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("source:             KYVO\n\nroute:"), std::string::npos) << l.out;
}

TEST(WhoisSessionTest, PipelinedCommandsInMultipleCommandModeAndSources) {
  // As bgpq4 writes them: one write, lower-case "as", the answer to !n awaited.
  Conversation r = talk(
      "!!\n!nbgpq4 1.9\n!sOTHERNET\n!gas4242420003\n!s-lc\n!sKYVO,othernet\n"
      "!gas4242420003\n");
  // "!!" prints nothing, then "!n" and "!sOTHERNET" give a C each. With that source alone
  // AS4242420003 has one prefix, 11 characters and a line end, hence A12; once both sources are
  // chosen, it has two and A26. The choice lasts from one command to the next.
  EXPECT_EQ(r.out,
            "C\nC\nA12\n10.1.0.0/16\nC\nA9\nOTHERNET\nC\nC\nA26\n10.1.0.0/16 172.20.1.0/24\nC\n");
  EXPECT_FALSE(r.closing);
  // "!q" ends even a multiple-command conversation, without output, and the command after it is
  // dropped.
  EXPECT_TRUE(talk("!!\n!q\n!gas4242420003\n").closing);
  EXPECT_EQ(talk("!!\n!q\n!gas4242420003\n").out, "");
  // Without !! the first command ends the conversation and the rest is not read.
  Conversation one = talk("!gas4242420003\n!gas4242420001\n");
  EXPECT_EQ(one.answers, 1);
  EXPECT_TRUE(one.closing);
}

TEST(WhoisSessionTest, KeepAliveModeMarksTheEndOfEachAnswer) {
  Conversation r = talk("-k\r\nAS4242420003\r\n-k AS-NOPE\r\n\r\n");
  // Each answer has one more line end than outside this mode, and that empty line is what tells
  // the client where it stops. The opening "-k" and the empty line at the end add nothing.
  EXPECT_EQ(r.out, kBanner + kAs3 + "\n\n" + kBanner + "%ERROR:101: no entries found\n\n\n");
  EXPECT_FALSE(r.closing);
  // Once the mode is on, "-k" without a query turns it off and closes, whether it was turned on by
  // a line of its own or together with a query.
  EXPECT_TRUE(talk("-k\r\nAS4242420003\r\n-k\r\n").closing);
  EXPECT_TRUE(talk("-k AS4242420003\r\n-k\r\n").closing);
}

TEST(WhoisSessionTest, BadInputGetsAnAnswer) {
  Limits small;
  // The line end does not count: 64 characters followed by "\r\n" are still looked up and merely
  // not found, while 65 are refused even before any line end has arrived.
  small.maxLine = 64;
  struct Case {
    // Inputs with a zero byte are built with their length, as a plain literal would stop there:
    // "!!\n", "!g\0\n" and "!gas4242420003\n" are 3, 4 and 15 bytes, 22 together.
    std::string input;
    bool end;
    std::string answerStart;
    bool closing;
  } cases[] = {
      // A line over the limit, with or without its line end.
      {std::string(65, 'a'), false, kBanner + "%ERROR:107: input line too long\n", true},
      {std::string(200, 'a') + "\n", false, kBanner + "%ERROR:107: input line too long\n", true},
      {"!!\n" + std::string(65, 'a'), false, "F query line too long\n", true},
      {std::string(64, 'a') + "\r\n", false, kBanner + "%ERROR:101", true},
      // Bytes that no query holds.
      {std::string("AS\0\x01\x7f\n", 6), false, kBanner + "%ERROR:108: bad character in input\n",
       true},
      {std::string("!!\n!g\0\n!gas4242420003\n", 22), false, "F bad character in input\nA26\n",
       false},
      // Half-sent: an unfinished line waits, and counts once the peer has finished sending.
      {"AS42424200", false, "", false},
      {"AS4242420003", true, kBanner + kAs3, true},
      {"", true, "", true},
      {"\r\n", false, kBanner + "%ERROR:106: no search key specified\n", true},
  };
  for (const auto& c : cases) {
    Conversation r = talk(c.input, small, c.end);
    EXPECT_TRUE(r.out.starts_with(c.answerStart)) << testing::PrintToString(c.input) << "\n"
                                                  << r.out;
    // Any text starts with the empty string, so the check above proves nothing for these cases and
    // the output is compared whole.
    if (c.answerStart.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.closing, c.closing) << testing::PrintToString(c.input);
  }
}

TEST(WhoisSessionTest, AnswersOverTheCapAreRefused) {
  Limits tiny;
  // The 54 bytes that "!a4" announces fit under 100, while the objects maintained by KYVO-MNT do
  // not.
  tiny.maxAnswer = 100;
  EXPECT_NE(talk("-i mnt-by KYVO-MNT\r\n", tiny).out.find("%ERROR:120: answer too large"),
            std::string::npos);
  EXPECT_EQ(talk("!a4AS-ALPHA\n", tiny).out,
            "A54\n10.1.0.0/16 172.20.0.0/16 172.20.1.0/24 172.20.1.5/32\nC\n");
  // Now the same 54 bytes are too many, as are the 113 of the aut-num object. The refusal replaces
  // the whole answer, so no length line or partial data comes first.
  tiny.maxAnswer = 20;
  EXPECT_EQ(talk("!a4AS-ALPHA\n", tiny).out, "F answer too large\n");
  EXPECT_EQ(talk("!maut-num,AS4242420003\n", tiny).out, "F answer too large\n");
}

// Thousands of recursive expansions of sets that loop, pipelined in one write, are answered
// one by one, each the same.
TEST(WhoisSessionTest, ThousandsOfLoopingExpansions) {
  std::string input = "!!\n";
  const int n = 5000;
  // Both sets expand to the same three AS numbers, so the expected answer does not depend on which
  // was asked.
  for (int i = 0; i < n; ++i) input += i % 2 ? "!iAS-BETA,1\n" : "!iAS-ALPHA,1\n";
  Session s(Limits{}, [] { return engine(); });
  s.Received(input);
  std::string out;
  int answers = 0;
  while (s.Next(out)) ++answers;
  // The extra one is the "!!" in front, which yields an answer without text; the size check below
  // therefore counts `n` answers only.
  EXPECT_EQ(answers, n + 1);
  const std::string one = "A39\nAS4242420001 AS4242420002 AS4242420003\nC\n";
  // Each answer is 45 bytes: 4 for the length line, 39 of data and 2 for the "C" line, so 225,000
  // in all.
  EXPECT_EQ(out.size(), one.size() * n);
  EXPECT_EQ(out.substr(out.size() - one.size()), one);
}

TEST(WhoisSessionTest, BeforeTheFirstLoad) {
  // The session is given a function rather than an engine, and here it returns null, as when
  // nothing has been published.
  Session s(Limits{}, [] { return std::shared_ptr<const LookupEngine>(); });
  s.Received("!!\n!gas1\nAS1\n");
  std::string out;
  while (s.Next(out)) {
  }
  // "!!" is accepted without an engine and keeps the conversation open, so both later lines are
  // answered, each with the error form of its own dialect.
  EXPECT_EQ(out,
            "F registry not loaded yet\n" + kBanner + "%ERROR:201: registry not loaded yet\n\n");
}

}  // namespace
}  // namespace morvane::whois
