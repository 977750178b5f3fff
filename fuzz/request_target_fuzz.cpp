// The router on arbitrary request targets: it never crashes, answers only 200 (a route),
// 301, 404 or 405, and a 301 leads to a clean path that is not redirected again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http/router.hpp"
#include "platform/http/transport.hpp"
#include "support/fake_writer.hpp"

namespace {

using namespace morvane::http;

using Writer = morvane::test::FakeWriter;

Handler ok() {
  return [](ResponseWriter& w, Request& r) {
    for (const auto& [k, v] : r.vars) {
      // Variables are whole, non-empty segments.
      if (v.empty() || v.find('/') != std::string::npos) std::abort();
    }
    w.Write("ok");
  };
}

Router& router() {
  // Built on the first call and kept for the life of the process, so every input meets the same
  // route table.
  static Router* root = [] {
    auto* r = new Router;
    // A middleware that hands back the handler it was given: requests pass through the middleware
    // chain while the answers stay those of the routes.
    r->Use([](Handler next) { return next; });
    Router& api = r->PathPrefix("/api").Subrouter();
    api.PathPrefix("/dns").Methods({"GET"}).Subrouter().HandleFunc("/root-zone", ok());
    Router& reg = api.PathPrefix("/registry").Methods({"GET"}).Subrouter();
    // Patterns of zero to four segments below /api/registry, so a path such as /api/registry/a/b
    // can fill two variables for ok() to check.
    for (const char* t : {"/", "/.meta", "/{type}", "/{type}/{object}", "/{type}/{object}/{key}",
                          "/{type}/{object}/{key}/{attribute}"}) {
      reg.HandleFunc(t, ok());
    }
    Router& roa = api.PathPrefix("/roa").Methods({"GET"}).Subrouter();
    roa.HandleFunc("/json", ok());
    roa.HandleFunc("/bird/{version}/{type}", ok());
    r->PathPrefix("/").Methods({"GET"}).SetHandler(ok());
    return r;
  }();
  return *root;
}

Writer serve(const std::string& method, const std::string& target) {
  Writer w;
  Request r;
  r.method = method;
  r.target = target;
  if (!SplitTarget(r)) {
    w.status = 400;  // the transport refuses these before any routing
    return w;
  }
  router().ServeHTTP(w, r);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* methods[] = {"GET", "POST", "HEAD", "get"};
  // The first byte picks the method and the rest is the target: 'G' is 71, and 71 % 4 = 3 gives
  // "get", a method in the wrong case. A single byte leaves the target empty.
  std::string method = methods[data[0] % 4];
  std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
  Writer w = serve(method, target);
  if (w.status == 400) return 0;
  if (w.status != 200 && w.status != 301 && w.status != 404 && w.status != 405) std::abort();
  if (w.status == 301) {
    std::string loc(w.headers.Get("Location"));
    // A client reads a Location starting with "//" as a host name, so such a redirect would leave
    // this server.
    if (loc.empty() || loc[0] != '/' || loc.starts_with("//")) std::abort();
    // Follows the redirect once with the same method. A 404 or 405 is accepted there, but a 400
    // would mean that SplitTarget refuses the router's own Location.
    Writer again = serve(method, loc);
    if (again.status == 301 || again.status == 400) std::abort();
  }
  return 0;
}
