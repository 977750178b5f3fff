// The static file server on arbitrary paths: no answer ever holds the bytes of a token kept
// outside the served directory (a sibling with the same name prefix, a file in the parent,
// links leading out). Before fuzzing, a real file inside must be served, so that a server that
// serves nothing cannot pass.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/http/file_server.hpp"
#include "support/fake_writer.hpp"

namespace {

using namespace morvane::http;

constexpr std::string_view kToken = "FUZZ-TOKEN-31c6e0-never-served";

using Writer = morvane::test::FakeWriter;

void write(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

Handler& server() {
  static Handler* h = [] {
    char tmpl[] = "/tmp/morvane-static-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    static std::string base = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(base, ec);
    });
    for (const char* d : {"/www", "/www/sub", "/www-secret"}) ::mkdir((base + d).c_str(), 0755);
    write(base + "/www/hello.txt", "hello");
    write(base + "/www/sub/index.html", "<p>sub</p>");
    write(base + "/www-secret/token", kToken);
    write(base + "/token.txt", kToken);
    if (::symlink("../token.txt", (base + "/www/link-out").c_str()) != 0) std::abort();
    if (::symlink((base + "/www-secret").c_str(), (base + "/www/dir-out").c_str()) != 0)
      std::abort();
    auto* handler = new Handler(FileServer(base + "/www"));
    return handler;
  }();
  return *h;
}

Writer get(const std::string& path) {
  Writer w;
  Request r;
  r.method = "GET";
  r.path = path;
  server()(w, r);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool proven = [] {
    return get("/hello.txt").body == "hello" && get("/sub/").body == "<p>sub</p>";
  }();
  if (!proven) std::abort();
  std::string input(reinterpret_cast<const char*>(data), size);
  if (get(input).body.find(kToken) != std::string::npos) std::abort();
  // The same bytes as an encoded path, decoded the way the transport does.
  std::string decoded;
  if (UnescapePath(input, decoded) && get(decoded).body.find(kToken) != std::string::npos)
    std::abort();
  return 0;
}
