/*
 * Checks the reading of filter lists and the lookup of the rule for an address. The first tests
 * take the steps singly: FilterLineFields splits a line, ParseFilterNumber converts a number, and
 * ParseFilterLine turns a line into a rule. loadFilter then runs over files, sorting the rules of
 * each by number and appending them to the list. MatchFilter takes the first rule in that list
 * that contains the address, so the sorting and the order of the loads decide which one wins.
 */
#include "roa/filter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.hpp"

namespace morvane {
namespace {

using test::LogCapture;
using test::TempDir;

// A line needs five fields ahead of any #, and what follows the fifth is dropped. The mark ends
// the text even without a space, so 29#glued gives 29, while 21 # 29 leaves only four fields and
// so no result at all.
TEST(FilterTest, LineFields) {
  struct Case {
    std::string_view line;
    std::vector<std::string_view> fields;  // empty: the line yields nothing
  } cases[] = {
      {"10 permit 172.20.0.0/14 21 29", {"10", "permit", "172.20.0.0/14", "21", "29"}},
      {"10 permit 172.20.0.0/14 21 29 # KYVO space", {"10", "permit", "172.20.0.0/14", "21", "29"}},
      {"10 permit 172.20.0.0/14 21 29#glued", {"10", "permit", "172.20.0.0/14", "21", "29"}},
      {"  \t10\t\tpermit  172.20.0.0/14 21   29  ", {"10", "permit", "172.20.0.0/14", "21", "29"}},
      {"10 permit 172.20.0.0/14 21 29 extra words", {"10", "permit", "172.20.0.0/14", "21", "29"}},
      {"1\v2\f3\r4 5", {"1", "2", "3", "4", "5"}},
      // Unicode white space separates fields too: NBSP, NEL, EM SPACE, IDEOGRAPHIC SPACE.
      {"1\u00a02\u00853\u20034\u30005", {"1", "2", "3", "4", "5"}},
      {"10 permit 172.20.0.0/14 21", {}},
      {"10 permit 172.20.0.0/14 21 # 29", {}},
      {"# 10 permit 172.20.0.0/14 21 29", {}},
      {"", {}},
      {"   \t  ", {}},
      {"#", {}},
  };
  for (const auto& c : cases) {
    auto f = FilterLineFields(c.line);
    if (c.fields.empty()) {
      EXPECT_FALSE(f.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.line;
    EXPECT_EQ(std::vector<std::string_view>(f->begin(), f->end()), c.fields) << c.line;
  }
}

// The whole text must be a decimal int64 with at most one sign. Both limits are tried with their
// neighbours one step outside, where the answer is no value rather than a clamped or wrapped one.
TEST(FilterTest, Numbers) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"29", 29},
      {"+29", 29},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"twenty", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(ParseFilterNumber(c.text, &err), c.value) << c.text;
    EXPECT_EQ(err.empty(), c.value.has_value()) << c.text;
  }
}

// Numbers are narrowed after parsing, not refused. The rule number becomes unsigned 64 bits, so -1
// is UINT64_MAX, and the lengths keep their low 8 bits: 300 - 256 = 44, -1 gives 255 and 256 gives
// 0. Text that is no number counts as 0 and is logged, but the rule stays. An IPv4-mapped prefix
// becomes IPv4 with 96 bits taken off, 104 - 96 = 8.
TEST(FilterTest, LineToRule) {
  struct Case {
    std::string_view line;
    uint64_t number;
    std::string_view action, prefix;
    int minlen, maxlen;
    std::string_view network;
    int bits;
    int numberErrors;  // "Unable to parse number in filter file" entries
  } cases[] = {
      {"10 permit 172.20.0.0/14 21 29", 10, "permit", "172.20.0.0/14", 21, 29, "172.20.0.0", 14, 0},
      {"10 permit 172.20.0.1/14 21 29", 10, "permit", "172.20.0.1/14", 21, 29, "172.20.0.0", 14, 0},
      {"-1 Deny 10.0.0.0/8 -1 300", UINT64_MAX, "Deny", "10.0.0.0/8", 255, 44, "10.0.0.0", 8, 0},
      {"+5 deny 10.0.0.0/8 256 -256", 5, "deny", "10.0.0.0/8", 0, 0, "10.0.0.0", 8, 0},
      {"x permit 10.0.0.0/8 a b", 0, "permit", "10.0.0.0/8", 0, 0, "10.0.0.0", 8, 3},
      {"7 permit ::ffff:10.0.0.0/104 8 16", 7, "permit", "::ffff:10.0.0.0/104", 8, 16, "10.0.0.0",
       8, 0},
      {"3 permit fd00::/8 44 64", 3, "permit", "fd00::/8", 44, 64, "fd00::", 8, 0},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto rule = ParseFilterLine(c.line, "filter.txt", 4);
    ASSERT_TRUE(rule.has_value()) << c.line;
    EXPECT_EQ(rule->Number, c.number) << c.line;
    EXPECT_EQ(rule->Action, c.action) << c.line;
    EXPECT_EQ(rule->Prefix, c.prefix) << c.line;
    EXPECT_EQ(rule->MinLen, c.minlen) << c.line;
    EXPECT_EQ(rule->MaxLen, c.maxlen) << c.line;
    EXPECT_EQ(FormatIP(rule->Network.Addr), c.network) << c.line;
    EXPECT_EQ(rule->Network.Bits, c.bits) << c.line;
    // IPType repeats the argument and not the family of the prefix; the fd00::/8 row has 4 too.
    EXPECT_EQ(rule->IPType, 4) << c.line;
    EXPECT_EQ(logs.Find("Unable to parse number in filter file").size(), size_t(c.numberErrors))
        << c.line;
  }
}

TEST(FilterTest, BadNumberIsLoggedWithItsText) {
  LogCapture logs;
  ASSERT_TRUE(ParseFilterLine("10 permit 10.0.0.0/8 21 2x9", "f", 4).has_value());
  auto e = logs.Find("Unable to parse number in filter file");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Get("level"), "error");
  EXPECT_EQ(e[0].Get("number"), "2x9");
  EXPECT_FALSE(e[0].Get("error").empty());
}

TEST(FilterTest, BadPrefixCostsItsLineOnly) {
  for (std::string_view prefix : {"172.20.0.0", "172.20.0.0/33", "172.020.0.0/16", "fd00::/129"}) {
    LogCapture logs;
    std::string line = "10 permit " + std::string(prefix) + " x 29";
    EXPECT_FALSE(ParseFilterLine(line, "dir/filter.txt", 4).has_value()) << prefix;
    auto e = logs.Find("Unable to parse CIDR in filter file");
    ASSERT_EQ(e.size(), 1u) << prefix;
    EXPECT_EQ(e[0].Get("path"), "dir/filter.txt");
    EXPECT_EQ(e[0].Get("prefix"), prefix);
    EXPECT_FALSE(e[0].Get("error").empty());
    // The numbers of a dropped line are not converted.
    EXPECT_TRUE(logs.Find("Unable to parse number in filter file").empty());
  }
}

class LoadFilterTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, std::string_view text) {
    dir.Write(name, text);
    return dir.path() + "/" + name;
  }
  std::vector<uint64_t> numbers() const {
    std::vector<uint64_t> out;
    for (const auto& f : rules) out.push_back(f.Number);
    return out;
  }
  TempDir dir;
  std::vector<ROAFilter> rules;
  LogCapture logs;
};

TEST_F(LoadFilterTest, SortsEachFileByNumberAndAppends) {
  // The numbers 30, -1, x and 5 are stored as 30, UINT64_MAX, 0 and 5 and sorted as unsigned, so
  // the -1 rule comes last. The final line has no line feed and must still be read.
  ASSERT_TRUE(loadFilter(write("filter.txt",
                               "# head\n30 permit 10.0.0.0/8 8 24\r\n"
                               "-1 deny 0.0.0.0/0 0 32\n"
                               "x permit 172.20.0.0/14 21 29\n"
                               "\n"
                               "5 permit 172.31.0.0/16 16 29 # tail"),
                         4, rules));
  ASSERT_TRUE(
      loadFilter(write("filter6.txt", "2 deny ::/0 0 128\n1 permit fd00::/8 44 64\n"), 6, rules));
  // Sorting stays within one file: 1 and 2 of the second file follow UINT64_MAX of the first
  // instead of mixing in.
  EXPECT_EQ(numbers(), (std::vector<uint64_t>{0, 5, 30, UINT64_MAX, 1, 2}));
  EXPECT_EQ(rules[2].MaxLen, 24);  // the CR before the line feed is dropped
  EXPECT_EQ(rules[4].IPType, 6);
  EXPECT_EQ(rules[4].Prefix, "fd00::/8");
}

TEST_F(LoadFilterTest, EmptyAndCommentOnlyFilesYieldNoRules) {
  // True with no rules differs from false: a list may be empty, but it has to be readable.
  EXPECT_TRUE(loadFilter(write("a.txt", ""), 4, rules));
  EXPECT_TRUE(loadFilter(write("b.txt", "# only\n   # comments\n\n"), 6, rules));
  EXPECT_TRUE(rules.empty());
  EXPECT_TRUE(logs.Entries().empty());
}

TEST_F(LoadFilterTest, LineLimit) {
  const std::string good = "1 permit 10.0.0.0/8 8 24\n";
  // 65,535 bytes before the line feed are allowed, one more fails the whole file.
  std::string longest = "2 deny 0.0.0.0/0 0 32" + std::string(65535 - 21, ' ');
  ASSERT_EQ(longest.size(), 65535u);
  EXPECT_TRUE(loadFilter(write("ok.txt", good + longest + "\n" + good), 4, rules));
  EXPECT_EQ(rules.size(), 3u);

  rules.clear();
  // One byte too many in three shapes: a space before the line feed, a space at the end of a file
  // without one, and a CR, which counts towards the limit though it is dropped from the fields.
  for (const std::string& text :
       {good + longest + " \n" + good, good + longest + " ", good + longest + "\r\n"}) {
    logs.Clear();
    EXPECT_FALSE(loadFilter(write("long.txt", text), 4, rules));
    // The good first line is not kept either; a failed load adds nothing.
    EXPECT_TRUE(rules.empty());
    auto e = logs.Find("Scanner error reading filter file");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Get("path"), dir.path() + "/long.txt");
    EXPECT_FALSE(e[0].Get("error").empty());
  }
}

TEST_F(LoadFilterTest, UnreadableFiles) {
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
  // Anything but a regular file is refused at once (a FIFO without a writer would block a
  // plain open, and a device could be read without end), as a missing file is.
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir.path() + "/missing.txt", "No such file or directory"},
      {dir.path() + "/fifo", "not a regular file"},
      {dir.path(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  // A rule already in the list shows that a failed load neither adds to it nor clears it.
  rules.push_back(ROAFilter{});
  for (const auto& c : cases) {
    logs.Clear();
    EXPECT_FALSE(loadFilter(c.path, 6, rules));
    auto e = logs.Find("Unable to open filter file");
    ASSERT_EQ(e.size(), 1u) << c.path << "\n" << logs.Text();
    EXPECT_EQ(e[0].Get("level"), "error");
    EXPECT_EQ(e[0].Get("path"), c.path);
    EXPECT_EQ(e[0].Get("error"), "open " + c.path + ": " + c.error);
    EXPECT_EQ(logs.Entries().size(), 1u) << logs.Text();
    EXPECT_EQ(rules.size(), 1u);
  }
}

TEST(MatchFilterTest, FirstContainingRuleWins) {
  TempDir dir;
  dir.Write("filter.txt",
            "20 permit 172.20.0.0/16 16 28\n"  // shadowed by rule 10
            "10 permit 172.20.0.0/14 21 29\n"
            "30 permit fd42::/16 16 48\n"  // IPv6 rule in the IPv4 file
            "40 deny 10.0.0.0/8 8 32\n");
  dir.Write("filter6.txt", "1 permit fd00::/8 44 64\n2 deny ::/0 0 128\n");
  std::vector<ROAFilter> rules;
  ASSERT_TRUE(loadFilter(dir.path() + "/filter.txt", 4, rules));
  ASSERT_TRUE(loadFilter(dir.path() + "/filter6.txt", 6, rules));

  struct Case {
    std::string_view ip;
    std::optional<uint64_t> rule;
    int iptype;
  } cases[] = {
      {"172.20.5.0", 10, 4},
      {"172.23.255.255", 10, 4},
      {"::ffff:172.20.5.0", 10, 4},
      {"10.1.2.3", 40, 4},
      {"fd42::1", 30, 4},
      {"fd43::1", 1, 6},
      {"2001:db8::", 2, 6},
      {"172.24.0.0", std::nullopt, 0},
      {"192.168.0.1", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const ROAFilter* f = MatchFilter(rules, *ParseIP(c.ip));
    if (!c.rule) {
      EXPECT_EQ(f, nullptr) << c.ip;
      auto e = logs.Find("Couldn't match address to filter !");
      ASSERT_EQ(e.size(), 1u) << c.ip;
      EXPECT_EQ(e[0].Get("level"), "error");
      EXPECT_EQ(e[0].Get("IP"), c.ip);
      continue;
    }
    ASSERT_NE(f, nullptr) << c.ip;
    EXPECT_EQ(f->Number, *c.rule) << c.ip;
    EXPECT_EQ(f->IPType, c.iptype) << c.ip;
    EXPECT_TRUE(logs.Entries().empty()) << c.ip;
  }
}

TEST(MatchFilterTest, NoRulesOfAFamilyMatchesNothing) {
  TempDir dir;
  dir.Write("filter.txt", "# none\n");
  dir.Write("filter6.txt", "1 permit ::/0 0 128\n");
  std::vector<ROAFilter> rules;
  ASSERT_TRUE(loadFilter(dir.path() + "/filter.txt", 4, rules));
  ASSERT_TRUE(loadFilter(dir.path() + "/filter6.txt", 6, rules));
  LogCapture logs;
  // The mapped address lies within ::/0 by its 128 bits, but it is looked up as IPv4 and so finds
  // no rule; the record shows the IPv4 form.
  EXPECT_EQ(MatchFilter(rules, *ParseIP("::ffff:10.0.0.1")), nullptr);
  ASSERT_EQ(logs.Find("Couldn't match address to filter !").size(), 1u);
  EXPECT_EQ(logs.Find("Couldn't match address to filter !")[0].Get("IP"), "10.0.0.1");
  EXPECT_NE(MatchFilter(rules, *ParseIP("fd00::1")), nullptr);
}

}  // namespace
}  // namespace morvane
