/*
 * Checks how a DNSZone renders its records, commit and generation time as BIND text and as JSON,
 * and how WriteBindAnswer serves the text. The fixture pins the local time zone before each test
 * and builds wall times with a chosen fraction, so outputs can be compared byte for byte. Tests
 * fill a zone through AddRecord, set Commit and Generated directly and then render it; tables
 * drive the line format and the fraction rules.
 */
#include "dns/zone.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "support/fake_writer.hpp"
#include "support/registry_builder.hpp"

namespace morvane {
namespace {

using namespace std::chrono;

// Fixed local zone so that the time texts are exact.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes setenv replace a TZ that the environment already has.
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; without it a zone loaded earlier could stay in use.
    tzset();
  }
  // 2026-12-20 20:40:13 UTC plus `frac`, 12 s and 1 ns after the process started.
  static WallTime At(nanoseconds frac) {
    WallTime t;
    // The clock's tick may be coarser than a nanosecond, and chrono refuses such a lossy
    // conversion unless it is cast.
    t.wall =
        system_clock::time_point(duration_cast<system_clock::duration>(seconds(1797799213) + frac));
    // Does not depend on `frac`, so the expected BIND headers end in the same m=+12.000000001.
    t.mono = seconds(12) + nanoseconds(1);
    return t;
  }
};

struct LineCase {
  const char* label;
  DNSRecord record;
  const char* line;
};

// The record's fields are name, type, content and comment, in that order. Tabs separate the
// columns, and only a comment that is not empty adds a tab, a semicolon and a blank. Four empty
// fields therefore still leave three tabs around IN.
const LineCase lineCases[] = {
    {"ns with comment",
     {"kyvo", "NS", "ns1.kyvo.", "KYVO Authoritative Zone"},
     "kyvo\tIN\tNS\tns1.kyvo.\t; KYVO Authoritative Zone"},
    {"no comment, nothing after content",
     {"ns1.kyvo", "A", "172.20.0.53", ""},
     "ns1.kyvo\tIN\tA\t172.20.0.53"},
    {"ds data unchanged",
     {"kyvo", "DS", "64441 10 2 6dadda00f5986bd2", "c"},
     "kyvo\tIN\tDS\t64441 10 2 6dadda00f5986bd2\t; c"},
    {"line feed kept", {"x", "NS", "a\nb.", "c\nd"}, "x\tIN\tNS\ta\nb.\t; c\nd"},
    {"empty fields", {"", "", "", ""}, "\tIN\t\t"},
};

TEST_F(ZoneTest, RecordLines) {
  for (const auto& c : lineCases) {
    // The text already in the string shows that AppendBind adds to it and does not replace it; the
    // expected line has no line feed at its end.
    std::string line = "before ";
    c.record.AppendBind(line);
    EXPECT_EQ(line, std::string("before ") + c.line) << c.label;
  }
}

TEST_F(ZoneTest, AddRecordKeepsOrderAndFields) {
  DNSZone z;
  z.AddRecord("kyvo", "NS", "ns1.kyvo.", "c1");
  z.AddRecord("ns1.kyvo", "AAAA", "fd42::53", "");
  // Stops the test here on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(z.Records.size(), 2u);
  EXPECT_EQ(z.Records[0].Name, "kyvo");
  EXPECT_EQ(z.Records[0].Comment, "c1");
  EXPECT_EQ(z.Records[1].Type, "AAAA");
  EXPECT_EQ(z.Records[1].Content, "fd42::53");
}

TEST_F(ZoneTest, BindTextHeaderAndRecords) {
  DNSZone z;
  z.Commit = "0123abcd";
  z.Generated = At(milliseconds(500));
  // Without records the text is the three header lines alone. 500 ms prints as .5, without
  // trailing zeros.
  EXPECT_EQ(z.BindText(),
            ";; KYVO Root Zone Records\n"
            ";; Commit Reference: 0123abcd\n"
            ";; Generated: 2026-12-20 20:40:13.5 +0000 UTC m=+12.000000001\n");
  // Records added after a first rendering must show up in the next one.
  z.AddRecord("kyvo", "NS", "ns1.kyvo.", "KYVO Authoritative Zone");
  z.AddRecord("ns1.kyvo", "A", "172.20.0.53", "");
  EXPECT_EQ(z.BindText(),
            ";; KYVO Root Zone Records\n"
            ";; Commit Reference: 0123abcd\n"
            ";; Generated: 2026-12-20 20:40:13.5 +0000 UTC m=+12.000000001\n"
            "kyvo\tIN\tNS\tns1.kyvo.\t; KYVO Authoritative Zone\n"
            "ns1.kyvo\tIN\tA\t172.20.0.53\n");
}

TEST_F(ZoneTest, EmptyCommitKeepsTrailingBlank) {
  DNSZone z;
  z.Generated = At(nanoseconds(0));
  const std::string text = z.BindText();
  // Matching the line feeds on both sides pins the blank after the colon as the last character of
  // the line.
  EXPECT_NE(text.find("\n;; Commit Reference: \n"), std::string::npos) << text;
}

struct TimeCase {
  nanoseconds frac;
  const char* bind;  // third header line
  const char* json;  // "Generated"
};

// A zero fraction drops the point as well, 1 ns needs all nine digits, and 120 us is .000120000,
// which loses its four trailing zeros.
const TimeCase timeCases[] = {
    {nanoseconds(0), ";; Generated: 2026-12-20 20:40:13 +0000 UTC m=+12.000000001",
     "2026-12-20T20:40:13Z"},
    {nanoseconds(1), ";; Generated: 2026-12-20 20:40:13.000000001 +0000 UTC m=+12.000000001",
     "2026-12-20T20:40:13.000000001Z"},
    {microseconds(120), ";; Generated: 2026-12-20 20:40:13.00012 +0000 UTC m=+12.000000001",
     "2026-12-20T20:40:13.00012Z"},
};

TEST_F(ZoneTest, GeneratedFractionRulesInBothForms) {
  for (const auto& c : timeCases) {
    DNSZone z;
    z.Generated = At(c.frac);
    const std::string bind = z.BindText();
    // The added line feed ties the match to the end of the line, so extra text after the monotonic
    // part would fail.
    EXPECT_NE(bind.find(std::string(c.bind) + "\n"), std::string::npos) << bind;
    EXPECT_EQ(nlohmann::json::parse(z.JSONText())["Generated"], c.json);
  }
}

TEST_F(ZoneTest, JSONOfZoneWithoutRecords) {
  DNSZone z;
  z.Commit = "abc";
  z.Generated = At(milliseconds(250));
  // A zone with no records gives null and not an empty array. The comparison is on raw text, so
  // the order of the keys counts too.
  EXPECT_EQ(z.JSONText(),
            R"({"Records":null,"Commit":"abc","Generated":"2026-12-20T20:40:13.25Z"})");
}

TEST_F(ZoneTest, JSONRecordsInOrderCommentOnlyWhenSet) {
  DNSZone z;
  z.Commit = "c";
  z.Generated = At(nanoseconds(0));
  z.AddRecord("kyvo", "NS", "ns1.kyvo.", "Forward Zone");
  z.AddRecord("ns1.kyvo", "A", "<1>&", "");
  EXPECT_EQ(
      z.JSONText(),
      R"({"Records":[{"Name":"kyvo","Type":"NS","Content":"ns1.kyvo.","Comment":"Forward Zone"},)"
      R"({"Name":"ns1.kyvo","Type":"A","Content":"\u003c1\u003e\u0026"}],)"
      R"("Commit":"c","Generated":"2026-12-20T20:40:13Z"})");
  // An independent parser reads the same values back.
  auto j = nlohmann::json::parse(z.JSONText());
  // The escapes are only a spelling: parsed, the content is the original text again.
  EXPECT_EQ(j["Records"][1]["Content"], "<1>&");
  EXPECT_FALSE(j["Records"][1].contains("Comment"));
}

TEST_F(ZoneTest, WriteBindAnswerSetsPlainTextAndCORS) {
  DNSZone z;
  z.Generated = At(nanoseconds(0));
  z.AddRecord("kyvo", "NS", "ns1.kyvo.", "");
  auto text = std::make_shared<const std::string>(z.BindText());
  test::FakeWriter w;
  WriteBindAnswer(w, text);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  // The body must equal the text without any change, such as an added line feed.
  EXPECT_EQ(w.body, *text);
}

}  // namespace
}  // namespace morvane
