// Whole requests, as a client would send them and cut at arbitrary points, through the real
// connection, parser, router and handlers over an in-memory stream. Judged by properties:
// - nothing throws out of a handler or a connection step, and nothing is logged as failed;
// - every answer is a well-formed HTTP/1.1 response;
// - each answer is the one its own request gets when served alone (none answered twice, none
//   missing, none made from another request's bytes); only a last refusal answers no request;
// - no answer holds a byte of the token kept outside the web root.
// Before fuzzing, a static file and an API answer must come through, so that a server that
// serves nothing cannot pass.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dns/dnsapi.hpp"
#include "platform/http/connection.hpp"
#include "platform/log.hpp"
#include "query/regapi.hpp"
#include "registry/current.hpp"
#include "roa/roaapi.hpp"
#include "server/event_bus.hpp"
#include "server/morvane.hpp"
#include "support/fake_writer.hpp"

namespace {

using namespace morvane;
using namespace morvane::http;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Stream = beast::test::stream;

constexpr std::string_view kToken = "FUZZ-TOKEN-8e1f27-outside-the-web-root";

void write(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

struct Seen {
  Request request;  // as the transport handed it over, before routing
};

struct Harness {
  Router root;
  ServerOptions options;
  std::vector<Seen> seen;

  Harness() {
    char tmpl[] = "/tmp/morvane-transport-fuzz-XXXXXX";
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
    if (::symlink((base + "/www-secret").c_str(), (base + "/www/dir-out").c_str()) != 0) {
      std::abort();
    }
    ::mkdir((base + "/registry").c_str(), 0755);
    std::filesystem::copy(std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/query/data",
                          base + "/registry/data", std::filesystem::copy_options::recursive);

    // Any failure the transport or a handler logs is a finding.
    log::SetSink([](std::string_view line) {
      for (std::string_view bad :
           {"HTTP connection failed", "HTTP handler failed", "HTTP event loop failed"}) {
        if (line.find(bad) != std::string_view::npos) {
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::abort();
        }
      }
    });
    log::SetLevel(log::Level::Error);

    SimpleEventBus& bus = EventBus();
    bus.Listen("APIEndpoint", InitDNSAPI);
    bus.Listen("RegistryUpdate", DNSUpdate);
    bus.Listen("APIEndpoint", InitRegistryAPI);
    bus.Listen("APIEndpoint", InitROAAPI);
    bus.Listen("RegistryUpdate", ROAUpdate);
    bus.Listen("RegistryUpdate", RegistryAPIUpdate);
    reloadRegistry(base + "/registry/data", "0123456789abcdef0123456789abcdef01234567");
    InstallRoutes(root, base + "/www");

    options.readTimeout = std::chrono::seconds(5);
    options.writeTimeout = std::chrono::seconds(5);
    options.idleTimeout = std::chrono::seconds(5);
    options.handler = [this](ResponseWriter& w, Request& r) {
      seen.push_back({r});
      try {
        root.ServeHTTP(w, r);
      } catch (...) {
        std::abort();
      }
    };
  }

  // The answer of one request served alone.
  morvane::test::FakeWriter alone(const Request& r) {
    morvane::test::FakeWriter w;
    Request copy = r;
    root.ServeHTTP(w, copy);
    return w;
  }

  // Serves `input`, cut at `cuts`, on one connection; returns everything written back.
  std::string serve(std::string_view input, const std::vector<size_t>& cuts) {
    seen.clear();
    detail::Loop loop(std::chrono::milliseconds(250));
    auto& ctx = loop.Context();
    Stream server(ctx), client(ctx);
    server.connect(client);
    std::make_shared<detail::Connection<Stream>>(loop, options, std::move(server))->Start();
    size_t at = 0;
    for (size_t cut : cuts) {
      if (cut <= at || cut >= input.size()) continue;
      send(client, input.substr(at, cut - at));
      at = cut;
      ctx.poll();
    }
    send(client, input.substr(at));
    ctx.poll();
    // The client is done sending: the server sees the end after what it has not read yet, and
    // what it writes still reaches the client.
    client.close();
    ctx.poll();
    std::string out(client.str());
    loop.Stop(std::chrono::milliseconds(0));
    ctx.poll();
    return out;
  }

  static void send(Stream& s, std::string_view data) {
    if (data.empty()) return;
    beast::error_code ec;
    boost::asio::write(s, boost::asio::buffer(data.data(), data.size()), ec);
  }
};

Harness& harness() {
  static Harness* h = new Harness;
  return *h;
}

// Reads the answers in `wire` one after another and checks them against the requests seen.
struct Answer {
  int status = 0;
  std::string_view connection;
  std::string_view body;
};

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes one answer off the front of `wire`: a status line "HTTP/1.1 NNN reason", header lines
// "Name: value" without stray line breaks, and exactly one Content-Length on every answer that
// has a body, followed by that many bytes. Aborts on anything else.
Answer takeAnswer(std::string_view& wire, bool head) {
  size_t end = wire.find("\r\n\r\n");
  if (end == std::string_view::npos) std::abort();
  std::string_view block = wire.substr(0, end + 2);
  wire.remove_prefix(end + 4);
  Answer a;
  size_t eol = block.find("\r\n");
  std::string_view line = block.substr(0, eol);
  if (line.size() < 13 || !line.starts_with("HTTP/1.1 ") || line[12] != ' ') std::abort();
  for (size_t k = 9; k < 12; ++k) {
    if (line[k] < '0' || line[k] > '9') std::abort();
  }
  a.status = std::stoi(std::string(line.substr(9, 3)));
  if (a.status < 100 || a.status > 599) std::abort();
  block.remove_prefix(eol + 2);
  int lengths = 0;
  size_t length = 0;
  while (!block.empty()) {
    eol = block.find("\r\n");
    line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) std::abort();
    for (size_t k = 0; k < colon; ++k) {
      if (!tokenChar(line[k])) std::abort();
    }
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (name == "Content-Length") {
      ++lengths;
      if (value.empty() || value.size() > 12) std::abort();
      length = 0;
      for (char c : value) {
        if (c < '0' || c > '9') std::abort();
        length = length * 10 + static_cast<size_t>(c - '0');
      }
    } else if (name == "Connection") {
      a.connection = value;
    } else if (name == "Transfer-Encoding") {
      std::abort();  // every answer is sent with a known length
    }
  }
  bool bodiless = a.status < 200 || a.status == 204 || a.status == 304;
  if (bodiless) {
    if (lengths != 0) std::abort();
    return a;
  }
  if (lengths != 1) std::abort();
  if (head) return a;
  if (wire.size() < length) std::abort();
  a.body = wire.substr(0, length);
  wire.remove_prefix(length);
  return a;
}

// Reads the answers in `wire` one after another and checks them against the requests seen. A
// request that carries the token itself may see it echoed (in a redirect's Location).
void check(Harness& h, std::string_view input, const std::string& wire) {
  if (input.find(kToken) == std::string_view::npos && wire.find(kToken) != std::string::npos) {
    std::fwrite(wire.data(), 1, wire.size(), stderr);
    std::abort();
  }
  std::string_view rest = wire;
  size_t answered = 0;
  bool refused = false;
  while (!rest.empty()) {
    if (refused) std::abort();  // nothing may follow a refusal
    bool head = answered < h.seen.size() && h.seen[answered].request.method == "HEAD";
    Answer a = takeAnswer(rest, head);
    if (a.status == 100) continue;
    if (answered == h.seen.size()) {
      // No request of its own: only the transport's refusal, which closes the connection.
      if (a.status != 400 && a.status != 413 && a.status != 431) std::abort();
      if (a.connection != "close") std::abort();
      refused = true;
      continue;
    }
    auto expected = h.alone(h.seen[answered].request);
    if (a.status != expected.status) std::abort();
    if (!head && a.status != 304 && a.body != expected.body) std::abort();
    ++answered;
  }
  if (answered != h.seen.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  static bool proven = [&h] {
    std::string wire = h.serve(
        "GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /api/registry/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        {});
    check(h, "", wire);
    return h.seen.size() == 2 && wire.find("\r\n\r\nhello") != std::string::npos &&
           wire.find("\"mntner\"") != std::string::npos;
  }();
  if (!proven) std::abort();
  if (size < 8) return 0;
  // The first bytes choose where the rest is cut.
  uint64_t seed = 0;
  std::memcpy(&seed, data, 8);
  std::string_view input(reinterpret_cast<const char*>(data) + 8, size - 8);
  std::mt19937_64 rng(seed);
  std::vector<size_t> cuts;
  if (!input.empty()) {
    size_t count = seed % 9;
    for (size_t i = 0; i < count; ++i) cuts.push_back(rng() % input.size());
    std::sort(cuts.begin(), cuts.end());
  }
  check(h, input, h.serve(input, cuts));
  return 0;
}
