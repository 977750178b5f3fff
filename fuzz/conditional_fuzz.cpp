// Accept-Encoding and the validators of conditional requests on arbitrary field values, split
// from the input at line feeds (Accept-Encoding, If-None-Match, If-Modified-Since). Properties:
// an empty list element changes nothing; a match of If-None-Match names the tag (or is "*") and
// survives one more tag in the list; with If-None-Match, If-Modified-Since decides nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/conditional.hpp"

namespace {

using namespace morvane::http;

std::string_view nextField(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view f = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return f;
}

bool same(AcceptedCodings a, AcceptedCodings b) {
  return a.gzip == b.gzip && a.identity == b.identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string ae(nextField(in)), inm(nextField(in)), ims(nextField(in));

  const AcceptedCodings codings = ParseAcceptEncoding(ae);
  if (!same(codings, ParseAcceptEncoding(ae + ",")) ||
      !same(codings, ParseAcceptEncoding(" ," + ae)))
    std::abort();

  const std::string etag = "W/\"3f2a9c\"";
  const bool hit = NoneMatchHits(inm, etag);
  if (hit && inm.find("*") == std::string::npos && inm.find("\"3f2a9c\"") == std::string::npos)
    std::abort();
  if (hit && inm.find('*') == std::string::npos && !NoneMatchHits(inm + ", \"other\"", etag))
    std::abort();

  Headers h;
  h.Add("If-None-Match", inm);
  h.Add("If-Modified-Since", ims);
  const auto lastModified = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000));
  if (NotModified(h, etag, lastModified) != hit) std::abort();
  Headers onlyDate;
  onlyDate.Add("If-Modified-Since", ims);
  (void)NotModified(onlyDate, etag, lastModified);
  return 0;
}
