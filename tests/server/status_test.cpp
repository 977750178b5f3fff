/*
 * Checks the path from a request to its metrics: MeasuredWriter passes an answer through while
 * noting status and bytes, the finished request is counted under a route, and MetricsText renders
 * the counts. The status and metrics handlers then combine registered sources into one answer
 * each. Request counters, routes and sources outlive a single test, so the tests compare counts
 * before and after an action instead of expecting absolute totals.
 */
#include "server/status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/metrics_text.hpp"
#include "server/request_metrics.hpp"
#include "support/fake_writer.hpp"

namespace morvane {
namespace {

// Reads one sample from the rendered text. The leading line feed and trailing space make the whole
// series match, not a prefix of a longer one; those two characters are the 2 skipped before the
// number. A series not yet written counts as 0, so differences work from the first request on. A
// series on the very first line would not be found.
double sampleOf(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

TEST(MetricsTextTest, FamiliesSamplesAndEscapes) {
  MetricsText m;
  // In help text a backslash and a line feed are escaped; label values, as in the next sample,
  // have their double quotes escaped too.
  m.Family("morvane_x_total", "counter", "Help with a \\ and\na line feed.");
  m.Sample("morvane_x_total", {{"route", "/a\"b\\c\nd"}, {"code", "200"}}, uint64_t{7});
  m.Sample("morvane_x_total", {}, int64_t{-2});
  m.Gauge("morvane_y_seconds", "Y.", 0.25);
  EXPECT_EQ(m.Text(),
            "# HELP morvane_x_total Help with a \\\\ and\\na line feed.\n"
            "# TYPE morvane_x_total counter\n"
            "morvane_x_total{route=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 7\n"
            "morvane_x_total -2\n"
            "# HELP morvane_y_seconds Y.\n"
            "# TYPE morvane_y_seconds gauge\n"
            "morvane_y_seconds 0.25\n");
  // Small values such as 1e-5 are written out in plain decimals, while 1e-30 keeps its exponent.
  // Infinities take the signed spelling +Inf and -Inf.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {1e-5, "0.00001"},
               {2.3045e-05, "0.000023045"},
               {1e-30, "1e-30"},
               {0.0001, "0.0001"},
               {2.5, "2.5"},
               {1797820278.5, "1797820278.5"},
               {1.0 / 0.0, "+Inf"},
               {-1.0 / 0.0, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(FormatMetricValue(c.v), c.text) << c.text;
}

TEST(MeasuredWriterTest, NotesTheStatusSentAndTheBodyBytes) {
  test::FakeWriter inner;
  MeasuredWriter w(inner, "/x", MeasuredWriter::Clock::now());
  w.Write("abc");
  w.WriteHeader(404);  // after the body: no effect, as on the wire
  w.WriteShared(std::make_shared<const std::string>("de"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Bytes(), 5u);
  EXPECT_EQ(inner.body, "abcde");

  test::FakeWriter inner2;
  MeasuredWriter w2(inner2, "/x", MeasuredWriter::Clock::now());
  // The first status wins, both in what is measured and in what reaches the inner writer.
  w2.WriteHeader(503);
  w2.WriteHeader(200);
  EXPECT_EQ(w2.Status(), 503);
  EXPECT_EQ(inner2.status, 503);
}

TEST(RequestMetricsTest, RoutesByPrefixWithFallBacks) {
  ASSERT_TRUE(AddMetricsRoute("/api/lookup"));
  // A route below one of the API's own counts apart from it.
  ASSERT_TRUE(AddMetricsRoute("/api/roa/changes"));
  // A prefix matches only at a path segment's end: /api/registryx falls back to /api and /apix to
  // /. Where several routes match, the longest counts, so /api/roa/changes/... does not add to
  // /api/roa.
  struct Case {
    const char* path;
    const char* route;
  } cases[] = {{"/api/registry/route/x", "/api/registry"},
               {"/api/registry", "/api/registry"},
               {"/api/registryx", "/api"},
               {"/api/lookup/1.2.3.4", "/api/lookup"},
               {"/index.html", "/"},
               {"/apix", "/"},
               {"/api/status", "/api/status"},
               {"/api/roa/changes/abcdef0/1234567", "/api/roa/changes"},
               {"/api/roa/json", "/api/roa"}};
  for (const auto& c : cases) {
    MetricsText before;
    WriteRequestMetrics(before);
    std::string series =
        std::string("morvane_http_requests_total{route=\"") + c.route + "\",code=\"418\"}";
    // Recorded between two renderings, so the difference of 1 belongs to this request alone, even
    // where two cases share a route.
    RecordRequest(c.path, 418, std::chrono::microseconds(300), 10);
    MetricsText after;
    WriteRequestMetrics(after);
    EXPECT_EQ(sampleOf(after.Text(), series) - sampleOf(before.Text(), series), 1) << c.path;
  }
  // 300 microseconds: above the 0.00025 bound, within the 0.0005 one.
  MetricsText m;
  // The table sends one request to /api/lookup, which makes the absolute bucket counts 0 and 1
  // predictable.
  WriteRequestMetrics(m);
  EXPECT_EQ(
      sampleOf(m.Text(),
               R"(morvane_http_request_duration_seconds_bucket{route="/api/lookup",le="0.00025"})"),
      0);
  EXPECT_EQ(
      sampleOf(m.Text(),
               R"(morvane_http_request_duration_seconds_bucket{route="/api/lookup",le="0.0005"})"),
      1);
}

// A writer whose Defer keeps the work for later, as the transport's workers do.
struct DeferringWriter : test::FakeWriter {
  // A refusal answers 503 itself and drops the work; otherwise the work is kept for the test to
  // run by hand.
  bool Defer(std::function<void(http::ResponseWriter&)> work) override {
    if (refuse) {
      WriteHeader(503);
      return false;
    }
    kept = std::move(work);
    return true;
  }
  std::function<void(http::ResponseWriter&)> kept;
  bool refuse = false;
};

TEST(MeasuredWriterTest, DeferredAnswerIsRecordedOnceWhenTheWorkerIsDone) {
  const std::string series = R"(morvane_http_requests_total{route="/api",code="299"})";
  const std::string refused = R"(morvane_http_requests_total{route="/api",code="503"})";
  auto count = [](const std::string& s) {
    MetricsText m;
    WriteRequestMetrics(m);
    return sampleOf(m.Text(), s);
  };
  double before = count(series), refusedBefore = count(refused);
  DeferringWriter inner;
  MeasuredWriter w(inner, "/api/slow", MeasuredWriter::Clock::now());
  EXPECT_TRUE(w.Defer([](http::ResponseWriter& dw) {
    dw.WriteHeader(299);
    dw.Write("late");
  }));
  // Finish comes while the work is still waiting, so it must not record anything; the count moves
  // only after the kept work has run.
  w.Finish();
  EXPECT_EQ(count(series), before);
  ASSERT_TRUE(inner.kept);
  // The kept work is handed the inner writer, yet status 299 is still counted, so what
  // MeasuredWriter passed on does the measuring itself.
  inner.kept(inner);
  EXPECT_EQ(inner.body, "late");
  EXPECT_EQ(count(series), before + 1);

  DeferringWriter full;
  full.refuse = true;
  MeasuredWriter w2(full, "/api/slow", MeasuredWriter::Clock::now());
  EXPECT_FALSE(w2.Defer([](http::ResponseWriter&) {}));
  // With the work refused nothing will run later, so Finish has to record the 503 that the inner
  // writer sent.
  w2.Finish();
  EXPECT_EQ(count(refused), refusedBefore + 1);
}

// A writer that asks for the parts of a streamed body later, as the transport does.
struct StreamingWriter : test::FakeWriter {
  void WriteStream(BodySource next) override { source = std::move(next); }
  BodySource source;
};

TEST(MeasuredWriterTest, StreamedPartsPassThroughAndCountAsTheyAreMade) {
  const std::string bytes = R"(morvane_http_response_body_bytes_total{route="/api/roa"})";
  auto count = [&] {
    MetricsText m;
    WriteRequestMetrics(m);
    return sampleOf(m.Text(), bytes);
  };
  double before = count();
  StreamingWriter inner;
  MeasuredWriter w(inner, "/api/roa/x", MeasuredWriter::Clock::now());
  int parts = 0;
  w.WriteStream([&parts](std::string& part) {
    part += "part";
    // Returns true for the first two parts and false with the third, whose bytes still belong to
    // the body: 3 parts of 4 bytes give the 12 counted below.
    return ++parts < 3;
  });
  // The body has not been made yet at this point; its bytes are counted as the source is called,
  // after Finish.
  w.Finish();
  ASSERT_TRUE(inner.source);
  EXPECT_EQ(parts, 0);  // nothing made before the transport asks
  std::string body, part;
  for (bool more = true; more;) {
    part.clear();
    more = inner.source(part);
    body += part;
  }
  EXPECT_EQ(body, "partpartpart");
  EXPECT_EQ(count(), before + 12);
}

TEST(StatusHandlerTest, UnavailableUntilEverySourceIsReady) {
  // Static, so that the captureless ready callback can read it and it stays valid for as long as
  // the source is registered.
  static bool loaded = false;
  AddStatusSource({.name = "zeta",
                   .status = [](json::Writer& j) { j.String("z"); },
                   .metrics = [](MetricsText& m) { m.Gauge("morvane_zeta", "Z.", 3); },
                   .ready = [] { return loaded; }});
  // Has neither metrics nor a ready callback; the 200 in the second round shows that a source
  // without one does not hold readiness back.
  AddStatusSource(
      {.name = "alpha", .status = [](json::Writer& j) { j.Int(1); }, .metrics = {}, .ready = {}});
  http::Request r;
  for (bool ready : {false, true}) {
    loaded = ready;
    test::FakeWriter w;
    statusHandler(w, r);
    EXPECT_EQ(w.status, ready ? 200 : 503);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j["ready"], ready);
    EXPECT_EQ(j["zeta"], "z");
    // In ascending order of the member names.
    EXPECT_LT(w.body.find("\"alpha\""), w.body.find("\"ready\""));
    EXPECT_LT(w.body.find("\"ready\""), w.body.find("\"server\""));
    EXPECT_LT(w.body.find("\"server\""), w.body.find("\"zeta\""));

    test::FakeWriter mw;
    metricsHandler(mw, r);
    EXPECT_EQ(mw.status, 200);
    // The line feeds on both sides make this match a whole line, value included. Metrics are
    // served with 200 even while not ready, with morvane_ready telling the state.
    EXPECT_NE(mw.body.find("\nmorvane_zeta 3\n"), std::string::npos);
    EXPECT_NE(mw.body.find(std::string("\nmorvane_ready ") + (ready ? "1" : "0") + "\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace morvane
