/*
 * Checks the JSON answer helper and the request logging wrapper against a fake writer that records
 * status, headers and body. The logger is run twice over the same request, once at each level, to
 * tell its own entry from the handler's.
 */
#include "server/response.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/fake_writer.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

TEST(ResponseJSONTest, HeadersAndBodyUnchanged) {
  test::FakeWriter w;
  w.Header().Set("Content-Type", "text/html");
  ResponseJSON(w, http::Request{}, R"({"A":1,"a":"\u003cb\u003e"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.body, R"({"A":1,"a":"\u003cb\u003e"})");
}

TEST(ResponseJSONTest, SharedAnswerIsNotCopiedAndNullWhenEmpty) {
  test::FakeWriter w;
  ResponseJSON(w, http::Request{}, std::make_shared<const std::string>("[]"));
  EXPECT_EQ(w.body, "[]");
  // A shared string has to go out through the writer's shared path; an empty pointer below still
  // gives valid JSON, the text null.
  EXPECT_EQ(w.sharedWrites, 1);
  test::FakeWriter none;
  ResponseJSON(none, http::Request{}, std::shared_ptr<const std::string>());
  EXPECT_EQ(none.body, "null");
}

TEST(RequestLoggerTest, DebugEntryBeforeTheHandlerOnlyAtDebug) {
  test::LogCapture cap;
  http::Request r;
  r.method = "GET";
  r.target = "/api/roa/json?x=1";
  r.remote = "[::1]:4242";
  auto h = requestLogger([](http::ResponseWriter&, http::Request&) { log::Info("handler ran"); });
  test::FakeWriter w;

  // The level is set after wrapping, so the wrapper must look at it on each call.
  log::SetLevel(log::Level::Debug);
  h(w, r);
  auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Get("msg"), "HTTP Request");
  EXPECT_EQ(entries[0].Get("level"), "debug");
  EXPECT_EQ(entries[0].Get("method"), "GET");
  EXPECT_EQ(entries[0].Get("URL"), "/api/roa/json?x=1");
  EXPECT_EQ(entries[0].Get("Remote"), "[::1]:4242");
  EXPECT_EQ(entries[1].Get("msg"), "handler ran");

  // Drops the first run's entries, which would otherwise satisfy or break the checks below.
  cap.Clear();
  log::SetLevel(log::Level::Info);
  h(w, r);
  EXPECT_TRUE(cap.Find("HTTP Request").empty());
  EXPECT_EQ(cap.Find("handler ran").size(), 1u);
}

}  // namespace
}  // namespace morvane
