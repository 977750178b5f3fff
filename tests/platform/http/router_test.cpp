/*
 * Tests routing by sending made-up requests through route trees and reading the recorded answer.
 * Handlers write their own name and the path variables, so the body shows which route was taken
 * and what it captured. The fixture builds one tree for the dispatch table, the path list and the
 * redirects; the remaining router tests build small trees of their own. Middleware notes each
 * call, which shows whether and in what order a request passed through it.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include "support/fake_writer.hpp"

namespace morvane::http {
namespace {

using test::FakeWriter;

// A handler that answers its name and the path variables it received.
Handler named(std::string name) {
  // The name is copied into the handler, which lives on in the route tree after this function has
  // returned.
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.vars) body += " " + k + "=" + v;
    w.Write(body);
  };
}

// Fills in the path fields that the router reads, without going through the transport. Without a
// "?" the search gives npos and substr takes the whole target. The check is an EXPECT because a
// fatal assertion cannot be used in a function that returns a value.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  EXPECT_TRUE(UnescapePath(r.rawPath, r.path)) << target;
  return r;
}

// The system's shape: middleware on the root, an /api sub-router with GET-only sub-routers,
// and a GET-only catch-all "/" route registered last.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Use([this](Handler next) {
      // The inner handler runs long after the wrapping call has ended, so it holds its own copy of
      // next.
      return [this, next](ResponseWriter& w, Request& r) {
        middlewareCalls.push_back(r.path);
        next(w, r);
      };
    });
    // Routes are added through references to sub-routers that the tree already holds, so later
    // additions show up when root serves.
    Router& api = root.PathPrefix("/api").Subrouter();
    Router& dns = api.PathPrefix("/dns").Methods({"GET"}).Subrouter();
    dns.HandleFunc("/root-zone", named("dns"));
    Router& reg = api.PathPrefix("/registry").Methods({"GET"}).Subrouter();
    reg.HandleFunc("/", named("root"));
    // Must stand before "/{type}": the first registered match wins, and the variable would take
    // ".meta" as a type.
    reg.HandleFunc("/.meta", named("meta"));
    reg.HandleFunc("/{type}", named("type"));
    reg.HandleFunc("/{type}/{object}", named("object"));
    reg.HandleFunc("/{type}/{object}/{key}", named("key"));
    root.Path("/dup").SetHandler(named("first"));
    root.Path("/dup").SetHandler(named("second"));
    // Methods accepts lower case here and still matches a POST request. The request's own method
    // is not folded: "get" is answered with 405.
    root.Path("/only-post").Methods({"post"}).SetHandler(named("post"));
    // A route that fails on the method does not end the search. GET "/either" passes over this one
    // and is answered by the next, with 200 instead of 405.
    root.Path("/either").Methods({"POST"}).SetHandler(named("either-post"));
    root.Path("/either").Methods({"GET"}).SetHandler(named("either-get"));
    root.Path("/t/{a}").Subrouter().HandleFunc("/x/{b}", named("nested"));
    root.Path("/file/{name}.json").SetHandler(named("json"));
    // The prefix "/" fits every path, so it has to come last or it would take every GET. It also
    // turns a POST to an unknown path into 405, because the path matched and only the method did
    // not.
    root.PathPrefix("/").Methods({"GET"}).SetHandler(named("static"));
  }

  // The request is dropped on return, so a test that wants to read its variables afterwards has to
  // build its own.
  FakeWriter serve(const std::string& method, const std::string& target) {
    FakeWriter w;
    Request r = makeRequest(method, target);
    root.ServeHTTP(w, r);
    return w;
  }

  Router root;
  // Gets one entry per middleware run. Each test starts with a new fixture and so with an empty
  // list, but several serve calls in one test add up.
  std::vector<std::string> middlewareCalls;
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;
};

// Makes each table row a test of its own with a new tree, so the middleware count belongs to a
// single request.
class RouterMatchTest : public RouterTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouterMatchTest, Dispatches) {
  const RouteCase& c = GetParam();
  FakeWriter w = serve(c.method, c.target);
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.body, c.body);
  // Every route whose path matched takes GET alone.
  EXPECT_EQ(w.headers.Get("Allow"), c.status == 405 ? "GET" : "");
  // Only matched routes pass the middleware.
  EXPECT_EQ(middlewareCalls.size(), c.status == 200 ? 1u : 0u);
}

// Rows that look alike differ by a slash: "/api/registry/" is a route, while "/api/registry" is
// not and reaches the catch-all. HEAD does not count as GET and gets 405.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterMatchTest,
    ::testing::Values(
        RouteCase{"GET", "/api/registry/", 200, "root"},
        RouteCase{"GET", "/api/registry/.meta", 200, "meta"},
        RouteCase{"GET", "/api/registry/person", 200, "type type=person"},
        RouteCase{"GET", "/api/registry/*", 200, "type type=*"},
        RouteCase{"GET", "/api/registry/person/ALICE", 200, "object type=person object=ALICE"},
        RouteCase{"GET", "/api/registry/a/b/c", 200, "key type=a object=b key=c"},
        // Variables are decoded; an encoded slash separates segments like a plain one.
        RouteCase{"GET", "/api/registry/inet%20num", 200, "type type=inet num"},
        RouteCase{"GET", "/api/registry/route%2F172.20.0.0_24", 200,
                  "object type=route object=172.20.0.0_24"},
        RouteCase{"GET", "/api/registry/p?raw", 200, "type type=p"},
        RouteCase{"GET", "/api/dns/root-zone", 200, "dns"},
        // What the /api routes do not take falls through to the catch-all.
        RouteCase{"GET", "/api/registry", 200, "static"},
        RouteCase{"GET", "/api/registryx", 200, "static"},
        RouteCase{"GET", "/api/registry/a/b/c/d", 200, "static"},
        RouteCase{"GET", "/api/registry/a/", 200, "static"},
        RouteCase{"GET", "/api/nothing", 200, "static"},
        RouteCase{"GET", "/css/site.css", 200, "static"}, RouteCase{"GET", "/", 200, "static"},
        // Registration order decides between routes that both match.
        RouteCase{"GET", "/dup", 200, "first"}, RouteCase{"GET", "/either", 200, "either-get"},
        RouteCase{"POST", "/either", 200, "either-post"},
        RouteCase{"POST", "/only-post", 200, "post"},
        // A sub-router below a template continues it.
        RouteCase{"GET", "/t/1/x/2", 200, "nested a=1 b=2"},
        RouteCase{"GET", "/file/zone.json", 200, "json name=zone"},
        // Path matched, method not: 405 with nothing in the body.
        RouteCase{"POST", "/api/registry/person", 405, ""},
        RouteCase{"HEAD", "/api/dns/root-zone", 405, ""}, RouteCase{"POST", "/index.html", 405, ""},
        RouteCase{"get", "/api/registry/", 405, ""}));

// What the server logs at start and its man page lists: each route with a handler once, in
// registration order, sub-routers' routes under their route's path.
TEST_F(RouterTest, PathsListEveryRouteWithAHandler) {
  // Routes hidden by an earlier one are listed too, hence "/dup" twice. Methods are not shown, a
  // prefix route with a handler ends in "*", and a route that only carries a sub-router has no
  // line of its own.
  const std::vector<std::string> want = {
      "/api/dns/root-zone",
      "/api/registry/",
      "/api/registry/.meta",
      "/api/registry/{type}",
      "/api/registry/{type}/{object}",
      "/api/registry/{type}/{object}/{key}",
      "/dup",
      "/dup",
      "/only-post",
      "/either",
      "/either",
      "/t/{a}/x/{b}",
      "/file/{name}.json",
      "/*",
  };
  EXPECT_EQ(root.Paths(), want);
}

// The decoded path is cleaned and then escaped again, while the query is copied as it came.
// "/%2e%2e/x" decodes to "/../x" and becomes "/x". In "/%3F/." the question mark must be escaped
// again, or the client would read it as the start of a query. Double slashes at the front
// collapse, since a Location starting with "//" would name a host.
TEST_F(RouterTest, UncleanPathRedirectsWithQueryAndSkipsMiddleware) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api/registry/../roa/json", "/api/roa/json"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/api/registry/.", "/api/registry"},
      {"/..", "/"},
      {"/%2e%2e/x", "/x"},
      {"/x%20y/./?raw&a=%20", "/x%20y/?raw&a=%20"},
      {"/a/%3F/../b?q=1", "/a/b?q=1"},
      {"/%3F/.", "/%3F"},
      {"//evil.example/", "/evil.example/"},
  };
  for (const auto& c : cases) {
    FakeWriter w = serve("GET", c.target);
    // The GET catch-all would match these paths too, so a 301 shows that the redirect is decided
    // before any route is tried.
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.body, "") << c.target;
  }
  EXPECT_TRUE(middlewareCalls.empty());
}

// This tree has no catch-all. "/api/y" fits the prefix but no route below it, and must end as 404,
// not 405.
TEST(RouterDefaults, NotFoundIsPlainTextAndSkipsMiddleware) {
  Router root;
  int calls = 0;
  root.Use([&](Handler next) {
    return [&, next](ResponseWriter& w, Request& r) {
      ++calls;
      next(w, r);
    };
  });
  root.PathPrefix("/api").Subrouter().HandleFunc("/x", named("x"));
  for (const char* target : {"/", "/nothing", "/api/y", "/apix"}) {
    FakeWriter w;
    Request r = makeRequest("GET", target);
    root.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(calls, 0);
}

TEST(RouterDefaults, MiddlewareWrapsOutermostFirstAcrossSubrouters) {
  Router root;
  std::string trace;
  // Three nested lambdas: the first fixes the name, the second receives the next handler, the
  // third runs per request. Name and next are copied because they end with their calls; trace is
  // shared by reference.
  auto mark = [&](std::string name) {
    return [&, name](Handler next) {
      return [&, name, next](ResponseWriter& w, Request& r) {
        trace += name + ">";
        next(w, r);
      };
    };
  };
  root.Use(mark("outer"));
  root.Use(mark("inner"));
  Router& api = root.PathPrefix("/api").Subrouter();
  api.Use(mark("api"));
  api.HandleFunc("/x", [&](ResponseWriter&, Request&) { trace += "handler"; });
  FakeWriter w;
  Request r = makeRequest("GET", "/api/x");
  root.ServeHTTP(w, r);
  // Middleware registered first is outermost, and a sub-router's own runs inside that of its
  // parents.
  EXPECT_EQ(trace, "outer>inner>api>handler");
}

// For "/1/2" the first route can bind a and b before it fails for want of "/only". Those bindings
// must be gone when the second route matches, or the body would list them as well.
TEST(RouterVars, VarsOfFailedAttemptsDoNotLeak) {
  Router root;
  root.HandleFunc("/{a}/{b}/only", named("three"));
  root.HandleFunc("/{c}/{d}", named("two"));
  FakeWriter w;
  Request r = makeRequest("GET", "/1/2");
  root.ServeHTTP(w, r);
  EXPECT_EQ(w.body, "two c=1 d=2");
  EXPECT_EQ(r.Var("c"), "1");
  EXPECT_EQ(r.Var("a"), "");
}

// The result starts with "/", and ".." at the root stays there. In "/a/./b/../c/" the "." vanishes
// and ".." removes b, giving "/a/c/". A final slash is kept, but a final ".." leaves none:
// "/a/b/.." becomes "/a". Names such as "..." and ".meta" are ordinary segments.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/../..", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/a/./b/../c/", "/a/c/"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"/a//b//", "/a/b/"},
      {"/../a/", "/a/"},
      {"/.meta", "/.meta"},
      {"/a/...", "/a/..."},
  };
  // Clean input such as "/a/b/" must come back unchanged; otherwise the router would redirect a
  // clean path again and again.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace morvane::http
