/*
 * Checks how answers are tagged, revalidated and compressed, using a fake writer that records
 * status, headers and body. AnswerETag turns the data's identity and the request into a tag, and
 * AnswerNotModified uses such a tag to set the validators or to end the request with a 304. The
 * three writers then cover a body made of prepared parts, one made whole and one made piece by
 * piece. For each, the test compares the coding chosen from Accept-Encoding and the body after
 * unpacking.
 */
#include "server/answer.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/fake_writer.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using test::FakeWriter;

// Path, raw path and target are all the same text, so these requests have no query string and
// nothing to decode.
http::Request request(std::string path, std::vector<std::pair<std::string, std::string>> h = {}) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = r.rawPath = std::move(path);
  for (const auto& [k, v] : h) r.headers.Add(k, v);
  return r;
}

TEST(AnswerETag, NamesTheDataAndWhatSelectsTheAnswer) {
  const DataTag base{.commit = "c0ffee", .commitTime = 1766000000, .content = 42};
  const std::string tag = AnswerETag(base, "/api/roa/json", {});
  // The W/ marks a weak tag, which promises the same content but not the same bytes; plain and
  // compressed forms of an answer can therefore share it.
  EXPECT_TRUE(std::regex_match(tag, std::regex(R"(W/"[0-9a-f]{16}")"))) << tag;
  EXPECT_EQ(AnswerETag(base, "/api/roa/json", {}), tag);
  // Each entry changes one thing against the base: commit, commit time, content, path or extra
  // field. The last two move bytes across a field border instead, so that the joined text stays
  // alike.
  const std::string others[] = {
      AnswerETag({.commit = "c0ffef", .commitTime = 1766000000, .content = 42}, "/api/roa/json",
                 {}),
      AnswerETag({.commit = "c0ffee", .commitTime = 1766000001, .content = 42}, "/api/roa/json",
                 {}),
      AnswerETag({.commit = "c0ffee", .commitTime = 1766000000, .content = 43}, "/api/roa/json",
                 {}),
      AnswerETag(base, "/api/roa/bird/2/4", {}),
      AnswerETag(base, "/api/roa/json", {"raw"}),
      // Fields are kept apart: moving bytes from one to the next is another answer.
      AnswerETag({.commit = "c0ffee/api", .commitTime = 1766000000, .content = 42}, "/roa/json",
                 {}),
      AnswerETag(base, "/api/roa/js", {"on"}),
  };
  for (const auto& o : others) EXPECT_NE(o, tag);
}

// Without a commit (git could not name it) the data's digest names the data; with one, the
// digest changes nothing, so replicas and earlier builds agree on the tags of a commit.
TEST(AnswerETag, TheDataDigestNamesTheDataOnlyWithoutACommit) {
  const DataTag commit{.commit = "c0ffee", .content = 42, .data = 1};
  EXPECT_EQ(AnswerETag(commit, "/api/registry/", {}),
            AnswerETag({.commit = "c0ffee", .content = 42}, "/api/registry/", {}));
  EXPECT_EQ(AnswerETag(commit, "/api/registry/", {}),
            AnswerETag({.commit = "c0ffee", .content = 42, .data = 2}, "/api/registry/", {}));
  // With an empty commit, two different data sets would otherwise get the same tag, and clients
  // would keep a stale copy.
  const DataTag none{.commit = "", .content = 42, .data = 1};
  EXPECT_EQ(AnswerETag(none, "/api/registry/", {}), AnswerETag(none, "/api/registry/", {}));
  EXPECT_NE(AnswerETag(none, "/api/registry/", {}),
            AnswerETag({.commit = "", .content = 42, .data = 2}, "/api/registry/", {}));
}

TEST(AnswerNotModified, SetsValidatorsAndAnswers304ForACurrentCopy) {
  const DataTag tag{.commit = "c0ffee", .commitTime = 1766000000};
  FakeWriter first;
  // False means that the caller still has to write the answer. The validators are already set by
  // then, but the status is not sent, so the caller can add headers.
  EXPECT_FALSE(AnswerNotModified(first, request("/api/registry/"), tag));
  const std::string etag(first.headers.Get("ETag"));
  EXPECT_EQ(first.headers.Get("Last-Modified"), "Wed, 17 Dec 2025 19:33:20 GMT");
  EXPECT_EQ(first.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(first.wroteHeader);

  FakeWriter again;
  // True means that the answer is complete and the caller must write nothing more. The validators
  // are repeated on the 304 so that the client can refresh its stored copy.
  EXPECT_TRUE(AnswerNotModified(again, request("/api/registry/", {{"If-None-Match", etag}}), tag));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.headers.Get("ETag"), etag);
  EXPECT_EQ(again.headers.Get("Last-Modified"), "Wed, 17 Dec 2025 19:33:20 GMT");

  // Without a commit date there is no Last-Modified, and If-Modified-Since has nothing to match.
  FakeWriter undated;
  EXPECT_FALSE(AnswerNotModified(
      undated, request("/", {{"If-Modified-Since", "Wed, 17 Dec 2025 19:33:20 GMT"}}),
      {.commit = "c0ffee"}));
  EXPECT_FALSE(undated.headers.Has("Last-Modified"));
}

// A prepared answer of three parts, the middle one made per request, as the ROA document is.
struct Prepared {
  std::string head = "{\"head\":\"" + std::string(1500, 'h') + "\",\"valid\":";
  std::string tail = ",\"tail\":\"" + std::string(800, 't') + "\"}";
  // Declared after the texts because their initialisers read them; members are initialised in
  // order of declaration.
  gzip::Segment headGz = gzip::Deflate(head), tailGz = gzip::Deflate(tail);
};

TEST(WritePrepared, CodingFollowsAcceptEncodingAndTheSize) {
  auto p = std::make_shared<Prepared>();
  const std::string small = "[1,2,3]";
  // Seven bytes, too few for compressing to pay. The compressed copy exists all the same, so that
  // the writer has it when plain text is refused.
  const gzip::Segment smallGz = gzip::Deflate(small);
  struct Case {
    // No field and an empty field are separate cases: a null pointer leaves the header out, while
    // "" sends it with no value. Both end in a plain answer.
    const char* acceptEncoding;  // nullptr: no field
    // The two differ in one row only. "gzip, identity;q=0" refuses plain text, so even the small
    // body is compressed, whereas "identity;q=0" alone names no coding to use instead and stays
    // plain.
    bool gzipLarge, gzipSmall;
  } cases[] = {
      {nullptr, false, false},
      {"gzip", true, false},
      {"gzip;q=0", false, false},
      {"identity;q=0", false, false},
      {"*", true, false},
      {"br", false, false},
      {"", false, false},
      {"gzip, identity;q=0", true, true},
      {"x-gzip;q=0.2, br", true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.acceptEncoding) h.emplace_back("Accept-Encoding", c.acceptEncoding);
    const std::string label = c.acceptEncoding ? c.acceptEncoding : "(none)";

    FakeWriter large;
    // The middle part has no compressed copy, as it is made per request. The writer must still fit
    // it between the two prepared segments so that the whole unpacks as one text. The shared
    // pointer is passed along because the parts only refer to strings that it owns.
    WritePrepared(large, request("/x", h), p,
                  {{p->head, &p->headGz}, {"1767225600"}, {p->tail, &p->tailGz}});
    const std::string plain = p->head + "1767225600" + p->tail;
    EXPECT_EQ(large.headers.Get("Content-Encoding"), c.gzipLarge ? "gzip" : "") << label;
    // A body that does not unpack turns into "damaged", which equals none of the expected texts,
    // so the row fails with its label instead of reading an empty optional.
    EXPECT_EQ(c.gzipLarge ? test::Gunzip(large.body).value_or("damaged") : large.body, plain)
        << label;
    if (c.gzipLarge) {
      // The plain text has 1519 + 10 + 811 = 2340 bytes, so the compressed one must stay below
      // 234. Long runs of one letter make that easy, and a body sent uncompressed inside gzip
      // would miss it.
      EXPECT_LT(large.body.size(), plain.size() / 10) << label;
    }

    FakeWriter tiny;
    WritePrepared(tiny, request("/x", h), p, {{small, &smallGz}});
    EXPECT_EQ(tiny.headers.Get("Content-Encoding"), c.gzipSmall ? "gzip" : "") << label;
    EXPECT_EQ(c.gzipSmall ? test::Gunzip(tiny.body).value_or("damaged") : tiny.body, small)
        << label;
  }
}

TEST(WritePrepared, PartsWithoutTheirCopyGoPlain) {
  auto p = std::make_shared<Prepared>();
  const gzip::Segment missing;  // a data set built without its compressed copies
  FakeWriter w;
  // A pointer to an empty segment differs from no pointer at all: the part should have had a copy
  // but lacks it. One such part makes the whole answer plain, even though the tail has its copy,
  // because one body cannot mix codings.
  WritePrepared(w, request("/x", {{"Accept-Encoding", "gzip"}}), p,
                {{p->head, &missing}, {p->tail, &p->tailGz}});
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
  EXPECT_EQ(w.body, p->head + p->tail);
}

TEST(WriteMade, CompressesLargeAnswersForClientsThatAcceptGzip) {
  // 5001 bytes, well compressible; the different last byte shows a body cut short at the end.
  auto large = std::make_shared<const std::string>(std::string(5000, 'a') + "b");
  for (bool accepts : {false, true}) {
    FakeWriter w;
    std::vector<std::pair<std::string, std::string>> h;
    if (accepts) h.emplace_back("Accept-Encoding", "gzip");
    WriteMade(w, request("/x", h), large);
    EXPECT_EQ(w.headers.Get("Content-Encoding"), accepts ? "gzip" : "");
    EXPECT_EQ(accepts ? test::Gunzip(w.body).value_or("damaged") : w.body, *large);
  }
  // Below the size from which compressing pays, the answer goes plain unless identity is refused.
  auto small = std::make_shared<const std::string>(std::string(kGzipMadeMinSize - 1, 's'));
  FakeWriter plain;
  WriteMade(plain, request("/x", {{"Accept-Encoding", "gzip"}}), small);
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  EXPECT_EQ(plain.body, *small);
  FakeWriter forced;
  WriteMade(forced, request("/x", {{"Accept-Encoding", "gzip, identity;q=0"}}), small);
  EXPECT_EQ(forced.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(test::Gunzip(forced.body), *small);
}

TEST(WriteMadeStream, OnePartOrManyPlainOrCompressed) {
  // Two large parts and a tiny last one, 140001 bytes in all. Different letters show parts that
  // are swapped or repeated, and the "c" shows a last part that was lost.
  const std::vector<std::string> many = {std::string(70000, 'a'), std::string(70000, 'b'), "c"};
  const std::vector<std::string> one = {"{\"small\":1}"};
  struct Case {
    const std::vector<std::string>* parts;
    const char* acceptEncoding;
    // A single small part goes plain although gzip is accepted, since its size is known before
    // anything is sent; refusing identity forces compression even there.
    bool gzip;
  } cases[] = {
      {&many, nullptr, false},
      {&many, "gzip", true},
      {&many, "gzip;q=0", false},
      {&one, "gzip", false},
      {&one, "gzip, identity;q=0", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.acceptEncoding) h.emplace_back("Accept-Encoding", c.acceptEncoding);
    size_t next = 0;
    std::string plain;
    for (const auto& p : *c.parts) plain += p;
    FakeWriter w;
    WriteMadeStream(w, request("/x", h), [&](std::string& out) {
      // Appends one part per call and returns whether more will follow, so three parts give true,
      // true, false. A call after false would index past the end of the vector.
      out += (*c.parts)[next++];
      return next < c.parts->size();
    });
    const std::string label = std::to_string(c.parts->size()) + " parts, " +
                              (c.acceptEncoding ? c.acceptEncoding : "(none)");
    // The producer ran once for each part: the writer neither stopped early nor asked again after
    // the end.
    EXPECT_EQ(next, c.parts->size()) << label;
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "") << label;
    EXPECT_EQ(c.gzip ? test::Gunzip(w.body).value_or("damaged") : w.body, plain) << label;
  }
}

}  // namespace
}  // namespace morvane
