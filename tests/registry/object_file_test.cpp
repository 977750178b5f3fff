// The object file format: the four kinds of line, line ends, the line limit, and the lines
// that a well-formed file does not hold.
#include "registry/object_file.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/memory.hpp"
#include "registry_fixture.hpp"

namespace morvane {
namespace {

using test::Lines;

Lines parse(std::string_view bytes) {
  Arena arena;
  return test::Pairs(parseAttributes(bytes, "t/obj", arena));
}

struct LineCase {
  const char* name;
  std::string input;
  Lines want;
  size_t shortLines;
};

const std::string k20 = "remarks:            ";  // a key line of exactly 20 bytes

const LineCase kLineCases[] = {
    {"key line", "mnt-by:             KYVO-MNT\n", {{"mnt-by", "KYVO-MNT"}}, 0},
    {"bare key", "remarks:\n", {{"remarks", ""}}, 0},
    {"key line of 20 bytes", k20 + "\n", {{"remarks", ""}}, 0},
    {"key line of 21 bytes", k20 + "x\n", {{"remarks", "x"}}, 0},
    {"bytes between colon and column are lost",
     "a:" + std::string(18, 'X') + "value\n",
     {{"a", "value"}},
     0},
    {"empty key", test::KeyLine("", "v"), {{"", "v"}}, 0},
    {"colon at offset 19", "1234567890123456789:value\n", {{"1234567890123456789", "value"}}, 0},
    {"colon at offset 20 continues",
     "descr:              one\n12345678901234567890:two\n",
     {{"descr", "one\n:two"}},
     0},
    {"url value keeps its colon",
     "www:                http://x.kyvo/\n",
     {{"www", "http://x.kyvo/"}},
     0},
    {"plus line adds one line feed", "descr:              a\n+\n", {{"descr", "a\n"}}, 0},
    {"plus line text is lost",
     "descr:              a\n+ this text goes nowhere at all\n",
     {{"descr", "a\n"}},
     0},
    {"plus line with colon",
     "descr:              a\n+x:                 y\n",
     {{"descr", "a\n"}},
     0},
    {"continuation", "descr:              a\n                    b c\n", {{"descr", "a\nb c"}}, 0},
    {"continuation loses its first 20 bytes",
     "descr:              a\nANYTHING GOES HERE!!b\n",
     {{"descr", "a\nb"}},
     0},
    {"paragraphs",
     "descr:              a\n+\n                    b\nnext:               c\n",
     {{"descr", "a\n\nb"}, {"next", "c"}},
     0},
    {"short line of 20 bytes",
     "descr:              a\n12345678901234567890\n",
     {{"descr", "a"}},
     1},
    {"21 bytes without colon continue",
     "descr:              a\n123456789012345678901\n",
     {{"descr", "a\n1"}},
     0},
    {"short line does not end the value",
     "descr:              a\nshort\n                    b\n",
     {{"descr", "a\nb"}},
     1},
    {"CR LF line ends",
     "a:                  1\r\n                    2\r\n+\r\nb:\r\n",
     {{"a", "1\n2\n"}, {"b", ""}},
     0},
    {"every trailing CR goes", "a:                  1\r\r\n", {{"a", "1"}}, 0},
    {"a lone CR inside stays", "a:                  1\r2\n", {{"a", "1\r2"}}, 0},
    {"last line without line feed",
     "a:                  1\nb:                  2",
     {{"a", "1"}, {"b", "2"}},
     0},
    {"spaces and tabs stay", "a:                   x \t\n", {{"a", " x \t"}}, 0},
    {"order of the file",
     "b:                  1\na:                  2\nb:                  3\n",
     {{"b", "1"}, {"a", "2"}, {"b", "3"}},
     0},
    {"NUL bytes are data",
     std::string("a:                  \0x\n", 23),
     {{"a", std::string("\0x", 2)}},
     0},
    {"empty file", "", {}, 0},
    // Lines a well-formed file does not hold: nothing in them is lost and reading goes on.
    {"empty lines are skipped",
     "\na:                  1\n\n\r\n                    2\n\n",
     {{"a", "1\n2"}},
     0},
    {"continuation before the first key",
     "                    early\na:                  1\n",
     {{"", "early"}, {"a", "1"}},
     0},
    {"plus line before the first key",
     "+\n                    more\na:                  1\n",
     {{"", "\nmore"}, {"a", "1"}},
     0},
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class LineKindTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineKindTest, Attributes) {
  const LineCase& c = GetParam();
  test::LogCapture log;
  EXPECT_EQ(parse(c.input), c.want);
  EXPECT_EQ(log.Find("Short line detected").size(), c.shortLines);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineKindTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(ObjectFileTest, ShortLineEntry) {
  test::LogCapture log;
  Arena arena;
  parseAttributes("a:                  1\n  odd line\r\n", "data/person/X", arena);
  auto entries = log.Find("Short line detected");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Get("level"), "warning");
  EXPECT_EQ(entries[0].Get("length"), "10");
  EXPECT_EQ(entries[0].Get("line"), "  odd line");
  EXPECT_EQ(entries[0].Get("path"), "data/person/X");
}

TEST(ObjectFileTest, LineLimit) {
  std::string head = test::KeyLine("a", "1");
  std::string atLimit = "b:" + std::string(20 - 2, ' ') + std::string(65535 - 20, 'v');
  ASSERT_EQ(atLimit.size(), 65535u);
  Lines got = parse(head + atLimit + "\n" + test::KeyLine("c", "3"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].second.size(), 65515u);

  // One byte more ends the file silently; what came before stays, nothing after is read.
  for (std::string over :
       {atLimit + "v\n", atLimit + "v", atLimit + "\r\n", std::string(70000, ':')}) {
    test::LogCapture log;
    EXPECT_EQ(parse(head + over + test::KeyLine("c", "3")), (Lines{{"a", "1"}}));
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(ObjectFileTest, ValuesAreCopiesThatOutliveTheInput) {
  Arena arena;
  std::vector<RegAttribute> got;
  {
    std::string input = test::KeyLine("a", "one") + "                    two\n";
    got = parseAttributes(input, "x", arena);
    input.assign(input.size(), '#');
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Key(), "a");
  EXPECT_EQ(got[0].RawValue(), "one\ntwo");
  EXPECT_EQ(got[0].Value(), got[0].RawValue());
}

// The resident size of this process, from /proc/self/statm; 0 when it cannot be read.
size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A hostile commit's object of a million attributes, or of one attribute a million lines long,
// is read and dropped again: the reading thread keeps nothing of its size once its memory has
// been handed back (the refresh task reads on, for as long as the server runs).
TEST(ObjectFileTest, ALargeFileLeavesNothingResidentOnceRead) {
  // As the server sets it (server/morvane.cpp): a large block is mapped apart and unmapped when
  // freed, rather than cut from an arena whose top malloc_trim leaves resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  constexpr size_t kLines = 1'000'000;
  constexpr size_t kMargin = 16 << 20;  // the file is about 33 MB, its attributes 16 MB
  struct Case {
    const char* name;
    std::string first, line;
    size_t attributes;
  } cases[] = {
      {"many attributes", test::KeyLine("mntner", "BIG-MNT"), test::KeyLine("mnt-by", "BIG-MNT"),
       kLines + 1},
      {"one long attribute", test::KeyLine("remarks", "start"),
       std::string(20, ' ') + "continued line\n", 1},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::string text = c.first;
    text.reserve(c.first.size() + kLines * c.line.size());
    for (size_t i = 0; i < kLines; ++i) text += c.line;
    const std::string path = dir.path() + "/BIG";
    test::WriteFile(path, text);
    text = {};
    // Each case reads on a thread of its own, which stays alive while it is measured, as the
    // refresh task does.
    size_t before = 0, after = 0, read = 0;
    std::thread([&] {
      ReleaseFreedMemory();
      before = residentBytes();
      {
        Arena arena;
        read = loadAttributes(path, arena).size();
      }
      ReleaseFreedMemory();
      after = residentBytes();
    }).join();
    EXPECT_EQ(read, c.attributes) << c.name;
    ASSERT_GT(before, 0u);
    EXPECT_LT(after, before + kMargin)
        << c.name << ": " << (after - before) / (1 << 20) << " MiB more";
  }
}

}  // namespace
}  // namespace morvane
