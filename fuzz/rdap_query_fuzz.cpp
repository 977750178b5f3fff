// RDAP queries from arbitrary bytes, the text after "/rdap/" (path and query), over the RDAP
// fixture. Properties, beyond not crashing: every answer is 200, 400, 404 or 501 as RDAP JSON
// (the bootstrap files as JSON), or the router's own 301 and 404; an error's body is an error
// object naming its status; a search never lists more than the cap. A real object is answered
// first, so that a server answering nothing cannot pass.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lookup/engine.hpp"
#include "platform/http/router.hpp"
#include "platform/log.hpp"
#include "rdap/index.hpp"
#include "rdap/rdapapi.hpp"
#include "registry/loader.hpp"
#include "support/fake_writer.hpp"

namespace {

using namespace morvane;

void check(bool ok) {
  if (!ok) std::abort();
}

test::FakeWriter serve(http::Router& root, std::string_view target) {
  http::Request r;
  r.method = "GET";
  r.target = std::string(target);
  const size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  test::FakeWriter w;
  if (!http::UnescapePath(r.rawPath, r.path)) return w;
  r.headers.Set("Host", "rdap.fuzz");
  root.ServeHTTP(w, r);
  return w;
}

http::Router& router() {
  static http::Router* root = [] {
    log::SetLevel(log::Level::Fatal);
    auto reg = LoadRegistry(std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/rdap/data", "fuzz");
    std::shared_ptr<const Registry> shared = reg;
    PublishLookup(LookupEngine::Build(shared, std::nullopt));
    RdapUpdate({shared});
    auto* r = new http::Router;
    InitRDAP({r});
    auto w = serve(*r, "/rdap/domain/kyvo");
    check(w.Status() == 200 && w.body.find("\"ldhName\":\"kyvo\"") != std::string::npos);
    return r;
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  http::Router& root = router();
  std::string target = "/rdap/" + std::string(reinterpret_cast<const char*>(data), size);
  if (target.find_first_of(std::string_view("\0\r\n #", 5)) != std::string::npos) return 0;
  test::FakeWriter w = serve(root, target);
  if (!w.wroteHeader) return 0;  // a path that does not decode
  const int s = w.Status();
  if (s == 301) return 0;
  if (s == 404 && w.headers.Get("Content-Type").starts_with("text/plain")) return 0;
  check(s == 200 || s == 400 || s == 404 || s == 501);
  const bool bootstrap = s == 200 && target.starts_with("/rdap/bootstrap/");
  check(w.headers.Get("Content-Type") ==
        (bootstrap ? "application/json" : "application/rdap+json"));
  check(w.headers.Get("Access-Control-Allow-Origin") == "*");
  auto j = nlohmann::json::parse(w.body, nullptr, false);
  check(j.is_object());
  if (s != 200) {
    check(j.value("errorCode", 0) == s);
    return 0;
  }
  for (const char* member :
       {"domainSearchResults", "nameserverSearchResults", "entitySearchResults"})
    if (j.contains(member)) check(j[member].size() <= RdapIndex::kSearchLimit);
  return 0;
}
