/*
 * Tests the HTTP pieces that need no connection: the header list, query and escape decoding, the
 * plain error answer, target splitting, the response head, the framing check and the choice of
 * content type. Most tests loop over a table of inputs and expected results and print the input
 * when a row fails. No state passes between tests; each builds its own Headers, Request or
 * FakeWriter, calls the function and compares what it returned or filled in.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/http/content_type.hpp"
#include "platform/http/transport.hpp"
#include "support/fake_writer.hpp"

namespace morvane::http {
namespace {

// Add keeps duplicates, and Get then answers with the first. Set drops both "X-A" and "x-a" and
// puts the new field at the end, so two fields remain and "B" has moved to the front.
TEST(Headers, NamesIgnoreCaseAndKeepOrder) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("B", "3");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_TRUE(h.Has("b"));
  EXPECT_FALSE(h.Has("c"));
  h.Set("x-A", "4");
  ASSERT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.All()[0].first, "B");
  EXPECT_EQ(h.Get("X-A"), "4");
  h.Del("b");
  // Get gives an empty string for an absent name, so only Has can tell an absent field from an
  // empty one.
  EXPECT_EQ(h.Get("B"), "");
}

struct QueryCase {
  const char* rawQuery;
  const char* name;
  bool has;
  std::vector<std::string> values;
};

// Pairs are split before they are decoded: "a%3D=1" has the name "a=", and "a=b=c" splits at its
// first "=" only. Decoded names must match exactly, including case. A pair with a bad escape is
// dropped alone, so "a=%zz&a=ok" still yields "ok".
TEST(Request, QueryParsing) {
  const QueryCase cases[] = {
      {"raw", "raw", true, {""}},
      {"raw=", "raw", true, {""}},
      {"x=1&raw", "raw", true, {""}},
      {"raw=0", "raw", true, {"0"}},
      {"rawx=1", "raw", false, {}},
      {"RAW", "raw", false, {}},
      {"", "raw", false, {}},
      {"a=1&a=2&b=3", "a", true, {"1", "2"}},
      {"a=%20b+c", "a", true, {" b c"}},
      {"a%3D=1", "a=", true, {"1"}},
      {"r%61w", "raw", true, {""}},
      {"a=%zz&a=ok", "a", true, {"ok"}},
      {"&&a=1&", "a", true, {"1"}},
      {"format=bind&format=json", "format", true, {"bind", "json"}},
      {"a=b=c", "a", true, {"b=c"}},
  };
  for (const auto& c : cases) {
    Request r;
    r.rawQuery = c.rawQuery;
    // A name without a value counts as present with one empty value, so both calls are checked on
    // each row.
    EXPECT_EQ(r.HasQuery(c.name), c.has) << c.rawQuery;
    EXPECT_EQ(r.QueryValues(c.name), c.values) << c.rawQuery;
  }
}

TEST(Request, VarLooksUpByName) {
  Request r;
  r.vars = {{"type", "person"}, {"object", "A"}};
  EXPECT_EQ(r.Var("object"), "A");
  EXPECT_EQ(r.Var("key"), "");
}

// The two decoders differ on "+" alone: a path keeps it, a query turns it into a space. A "%"
// without two hex digits after it makes both fail, and the output is then not compared.
TEST(Escapes, UnescapeTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* path;   // UnescapePath
    const char* query;  // UnescapeQuery
  } cases[] = {
      {"%41b", true, "Ab", "Ab"},   {"a+b", true, "a+b", "a b"},
      {"%2F%2e", true, "/.", "/."}, {"%", false, "", ""},
      {"%4", false, "", ""},        {"%zz", false, "", ""},
      {"a%", false, "", ""},        {"%e2%82%ac", true, "\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    // Both calls share this string, so a decoder must replace its content: for "%41b" the second
    // call has to leave "Ab", not "AbAb".
    std::string out;
    EXPECT_EQ(UnescapePath(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.path) << c.in;
    }
    EXPECT_EQ(UnescapeQuery(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.query) << c.in;
    }
  }
  std::string nul;
  ASSERT_TRUE(UnescapePath("a%00b", nul));
  // The length is given because a plain literal would end at the NUL and compare as "a".
  EXPECT_EQ(nul, std::string("a\0b", 3));
}

TEST(Escapes, EscapePathRoundTrips) {
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/\xc3\xa9/\"<>\\"), "/%C3%A9/%22%3C%3E%5C");
  EXPECT_EQ(EscapePath("/route/172.20.0.0_24:@!$&'()*+,;=~-"),
            "/route/172.20.0.0_24:@!$&'()*+,;=~-");
  // Every byte value from 0 to 255 must survive the round trip. This depends on "%" itself being
  // escaped; left alone, it would be read as the start of an escape.
  std::string weird;
  for (int c = 0; c < 256; ++c) weird.push_back(static_cast<char>(c));
  std::string back;
  ASSERT_TRUE(UnescapePath(EscapePath(weird), back));
  EXPECT_EQ(back, weird);
}

TEST(ErrorAnswer, PlainTextWithLineFeed) {
  test::FakeWriter w;
  // A length set earlier describes some other body. Error must remove it, or the client would wait
  // for 99 bytes while the message has 19.
  w.Header().Set("Content-Length", "99");
  Error(w, "404 page not found", 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.Has("Content-Length"));
}

// The query starts at the first "?", so "/a?b?c" leaves "b?c". An absolute target loses its scheme
// and host, and an empty path becomes "/".
TEST(Transport, SplitTarget) {
  struct Case {
    const char* target;
    bool ok;
    const char* rawPath;
    const char* path;
    const char* rawQuery;
  } cases[] = {
      {"/api/roa/json?x=1", true, "/api/roa/json", "/api/roa/json", "x=1"},
      {"/a%20b?", true, "/a%20b", "/a b", ""},
      {"/a?b?c", true, "/a", "/a", "b?c"},
      {"http://example/p/q?r", true, "/p/q", "/p/q", "r"},
      {"http://example", true, "/", "/", ""},
      {"http://example?x", true, "/", "/", "x"},
      {"/%zz", false, "", "", ""},
      {"*", true, "*", "*", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(SplitTarget(r), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawQuery, c.rawQuery) << c.target;
  }
}

// AppendHead writes the length and connection fields from its arguments and ignores those in the
// headers: the 5 set here gives way to 42. CR, LF and NUL in a value each become a space, so a
// value cannot begin a header line of its own.
TEST(Transport, HeadOwnsFramingAndCleansValues) {
  Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("Content-Length", "5");
  h.Set("Transfer-Encoding", "chunked");
  h.Set("Connection", "keep-alive");
  h.Set("X-Evil", "a\r\nSet-Cookie: x=1");
  h.Set("X-Long", std::string("0123456789abcdefghij\n", 21) + std::string(1, '\0') + "z");
  std::string out;
  AppendHead(out, 200, h, "Sun, 20 Dec 2026 20:40:13 GMT", 42, false, false);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "X-Evil: a  Set-Cookie: x=1\r\nX-Long: 0123456789abcdefghij  z\r\n"
            "Date: Sun, 20 Dec 2026 20:40:13 GMT\r\n"
            "Content-Length: 42\r\n\r\n");
  Headers d;
  d.Set("Date", "own");
  // The string still holds the first head, yet only the new one is expected, so the call replaces
  // the content. A Date in the headers wins over the argument, and a length of -1 leaves out
  // Content-Length.
  AppendHead(out, 304, d, "cached", -1, true, false);
  EXPECT_EQ(out, "HTTP/1.1 304 Not Modified\r\nDate: own\r\nConnection: close\r\n\r\n");
  // An unknown status has no reason text but keeps the space after the number. A length of 0 is
  // written, unlike -1.
  AppendHead(out, 799, {}, "D", 0, false, true);
  EXPECT_EQ(out, "HTTP/1.1 799 \r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
}

// Version 11 needs exactly one Host, version 10 allows none, and two are refused even when equal.
// Transfer-Encoding fields are read as one list in order, which must name chunked once and last:
// "gzip" then "chunked" passes, the reverse fails. Empty list items are skipped, so ", ," counts
// as no coding.
TEST(Transport, FramingValid) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned version;
    bool valid;
  } cases[] = {
      {{{"Host", "a"}}, 11, true},
      {{}, 10, true},
      {{{"host", "a"}}, 10, true},
      {{}, 11, false},
      {{{"Host", "a"}, {"HOST", "b"}}, 11, false},
      {{{"Host", "a"}, {"Host", "a"}}, 10, false},
      {{{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, 11, true},
      {{{"Host", "a"}, {"Transfer-Encoding", "gzip, CHUNKED"}}, 11, true},
      {{{"Host", "a"}, {"Transfer-Encoding", "gzip"}, {"transfer-encoding", " chunked "}},
       11,
       true},
      {{{"Host", "a"}, {"Transfer-Encoding", "chunked;q=1"}}, 11, true},
      {{{"Host", "a"}, {"Transfer-Encoding", "chunked, identity"}}, 11, false},
      {{{"Host", "a"}, {"Transfer-Encoding", "chunked, chunked"}}, 11, false},
      {{{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, 11, false},
      {{{"Host", "a"}, {"Transfer-Encoding", "xchunked"}}, 11, false},
      {{{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, 11, false},
      {{{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, 10, false},
      {{{"Host", "a"}, {"Transfer-Encoding", ", ,"}}, 11, true},
  };
  for (const auto& c : cases) {
    Headers h;
    std::string shown;
    for (const auto& [k, v] : c.fields) {
      // Add keeps repeated names as separate fields; Set would merge them and the duplicate rows
      // would test nothing.
      h.Add(k, v);
      shown += k + ": " + v + "; ";
    }
    EXPECT_EQ(FramingValid(h, c.version), c.valid) << shown << "HTTP " << c.version;
  }
}

// Only the shape is checked, since the value follows the clock.
TEST(Transport, CachedDateIsAnHTTPDate) {
  std::string d(CachedDate());
  EXPECT_TRUE(std::regex_match(
      d, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << d;
}

// An empty type means that the name alone does not settle it. Case is ignored in the extension, as
// "site.CSS" shows.
TEST(ContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"site.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"p.png", "image/png"},
      {"p.JPG", "image/jpeg"},
      {"f.woff2", "font/woff2"},
      {"w.wasm", "application/wasm"},
      {"x.tar.gz", ""},
      {"noext", ""},
      {"dir.d/file", ""},
      {".hidden", ""},
      {"trailing.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

// With the truncated flag, a UTF-8 sequence cut at the end still counts as text: "\xe2\x82" is two
// bytes of three. Without it the same bytes are binary, as are overlong forms, surrogates and NUL.
// A tag must end after its name, so "<p class=x>" is HTML but "<pre" is not.
TEST(ContentType, Sniffing) {
  struct Case {
    // Rows given as plain literals stop at their first NUL, so the PNG sample is 8 bytes long. A
    // row that needs the NUL itself passes a length.
    std::string sample;
    bool truncated;
    const char* type;
  } cases[] = {
      {"  <!DOCTYPE html><p>", false, "text/html; charset=utf-8"},
      {"<html>", false, "text/html; charset=utf-8"},
      {"<p class=x>", false, "text/html; charset=utf-8"},
      {"<pre", false, "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", false, "text/xml; charset=utf-8"},
      {"%PDF-1.7", false, "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0", false, "image/png"},
      {"\xFF\xD8\xFF\xE0", false, "image/jpeg"},
      {"GIF89a..", false, "image/gif"},
      {std::string("PK\x03\x04rest", 8), false, "application/zip"},
      {"\x1F\x8B\x08\0", false, "application/x-gzip"},
      {"plain text \xc3\xa9\n", false, "text/plain; charset=utf-8"},
      {"", false, "text/plain; charset=utf-8"},
      {"cut \xe2\x82", true, "text/plain; charset=utf-8"},
      {"cut \xe2\x82", false, "application/octet-stream"},
      {"bad \xc0\xaf", false, "application/octet-stream"},
      {"surrogate \xed\xa0\x80", false, "application/octet-stream"},
      {std::string("nul\0", 4), false, "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SniffContentType(c.sample, c.truncated), c.type) << c.sample;
}

}  // namespace
}  // namespace morvane::http
