/*
 * Runs tables of request header values through the functions that decide which content codings a
 * client takes and whether a conditional request can be answered as not modified. The first two
 * tests feed single field values to ParseAcceptEncoding and NoneMatchHits; the last builds whole
 * header sets for NotModified, where the entity-tag and the date compete. Rows share no state, and
 * a failed row prints its input while the rest still run.
 */
#include "platform/http/conditional.hpp"

#include <gtest/gtest.h>

#include "platform/timetext.hpp"

namespace morvane::http {
namespace {

TEST(AcceptEncoding, Table) {
  struct Case {
    const char* field;
    // A coding counts as accepted at any weight above zero: q=0.001 gives true, q=0.000 false. A
    // coding named outright overrides "*", even when "*" comes first, so "*;q=0, gzip" leaves gzip
    // true and identity false. Identity stays true unless it is refused by name or through "*",
    // and both can end up false.
    bool gzip, identity;
  } cases[] = {
      {"", false, true},
      {"gzip", true, true},
      {"GZip", true, true},
      {"x-gzip", true, true},
      {"gzip, deflate, br", true, true},
      {"deflate, gzip;q=0.5", true, true},
      {"gzip;q=0", false, true},
      {"gzip; q=0.000", false, true},
      {"gzip;q=0.001", true, true},
      {"br", false, true},
      {"identity", false, true},
      {"identity;q=0", false, false},
      {"gzip, identity;q=0", true, false},
      {"*", true, true},
      {"*;q=0", false, false},
      {"*;q=0, gzip", true, false},
      {"*, gzip;q=0", false, true},
      {"*;q=0, identity", false, true},
      {" , gzip ,", true, true},
      {"gzip;level=9", true, true},
      // Malformed: the whole field is ignored.
      {"gzip;q=2", false, true},
      {"gzip;q=0.5000", false, true},
      {"gzip;q=", false, true},
      {"gzip;q", false, true},
      {"gz ip", false, true},
      {"gzip;q=0, identity;q=x", false, true},
  };
  for (const auto& c : cases) {
    AcceptedCodings a = ParseAcceptEncoding(c.field);
    EXPECT_EQ(a.gzip, c.gzip) << c.field;
    EXPECT_EQ(a.identity, c.identity) << c.field;
  }
}

// Tags compare whole and case-sensitively, and "*" hits only when it is the entire field. A syntax
// error spoils a match found earlier in the list. In the row with the unclosed "x, the first tag
// runs on to the quote after W/, so the text behind it is no list.
TEST(NoneMatch, Table) {
  const std::string_view etag = "W/\"0123abcd\"";
  struct Case {
    const char* field;
    bool hit;
  } cases[] = {
      {"W/\"0123abcd\"", true},
      {"\"0123abcd\"", true},  // weak comparison: the weakness of either does not matter
      {"  W/\"0123abcd\"  ", true},
      {"\"x\", W/\"0123abcd\"", true},
      {"\"x\",W/\"0123abcd\",\"y\"", true},
      {"*", true},
      {" * ", true},
      {"W/\"0123abcD\"", false},
      {"W/\"0123abc\"", false},
      {"\"x\", \"y\"", false},
      // Malformed: never a match, so the answer is the full one.
      {"", false},
      {"0123abcd", false},
      {"w/\"0123abcd\"", false},
      {"W/\"0123abcd\" junk", false},
      {"\"x, W/\"0123abcd\"", false},
      {"*, W/\"0123abcd\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoneMatchHits(c.field, etag), c.hit) << c.field;
}

TEST(NotModified, NoneMatchWinsOverModifiedSince) {
  using Clock = std::chrono::system_clock;
  const std::string etag = "W/\"abc\"";
  // A whole number of seconds, because HTTP dates carry no fractions: `at` then equals the
  // modification time exactly, and `before` misses it by the smallest step. The long-form date in
  // the table lies about a year later, hence its match.
  const Clock::time_point modified = Clock::time_point(std::chrono::seconds(1766000000));
  const std::string at = FormatHTTPDate(modified);
  const std::string before = FormatHTTPDate(modified - std::chrono::seconds(1));
  const std::string after = FormatHTTPDate(modified + std::chrono::hours(1));
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    // When false, NotModified gets no time, so even an equal If-Modified-Since cannot match.
    bool known;  // whether the answer has a Last-Modified
    bool notModified;
  } cases[] = {
      {{}, true, false},
      {{{"If-None-Match", etag}}, true, true},
      {{{"if-none-match", "\"other\""}}, true, false},
      {{{"If-Modified-Since", at}}, true, true},
      {{{"If-Modified-Since", after}}, true, true},
      {{{"If-Modified-Since", before}}, true, false},
      {{{"If-Modified-Since", at}}, false, false},
      {{{"If-Modified-Since", "yesterday"}}, true, false},
      {{{"If-Modified-Since", "Sunday, 20-Dec-26 19:33:20 GMT"}}, true, true},
      // If-None-Match decides alone when it is there, even malformed.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", after}}, true, false},
      {{{"If-None-Match", etag}, {"If-Modified-Since", before}}, true, true},
      {{{"If-None-Match", "garbage"}, {"If-Modified-Since", after}}, true, false},
      // Repeated fields count as one list.
      {{{"If-None-Match", "\"a\""}, {"If-None-Match", etag}}, true, true},
  };
  for (const auto& c : cases) {
    Headers h;
    std::string text;
    // Add keeps both values of a repeated name, which the last row relies on.
    for (const auto& [k, v] : c.fields) {
      h.Add(k, v);
      text += k + ": " + v + "; ";
    }
    EXPECT_EQ(NotModified(h, etag, c.known ? std::optional(modified) : std::nullopt), c.notModified)
        << text << (c.known ? "" : "(no Last-Modified)");
  }
}

}  // namespace
}  // namespace morvane::http
