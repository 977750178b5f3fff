#include "support/answer_snapshot.hpp"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "rtr/rtr_client.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

namespace morvane::test {

namespace {

using namespace std::chrono_literals;

// What legitimately differs between two servers holding the same data, and nothing else: the
// Date header; the times a set was made (the ROA document's generated, valid and expiry times,
// the root zone's Generated, the "Last Updated" and "Generated" comments of the BIRD, OpenBGPD
// and BIND texts), each replaced by N, and a Content-Length with it where that changes the
// body's length; and in /api/status and /api/metrics the timings, process figures, counters
// of requests and refreshes, the history index and the event stream (built beside the loads,
// at their own pace) and the RTR session id, which is random per process, all left out.
std::string normaliseBody(const std::string& target, std::string body) {
  static const std::regex times(
      R"re("(generated|valid|expires|buildtime|Generated)":("?)[0-9TZ:. +-]+)re");
  static const std::regex comments(R"((# Last Updated:|;; Generated:)[^\n]*)");
  if (target.starts_with("/api/roa/") || target.starts_with("/api/dns/")) {
    body = std::regex_replace(body, times, "\"$1\":$2N");
    body = std::regex_replace(body, comments, "$1");
  }
  return body;
}

std::string normaliseStatus(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return body;
  for (const char* m : {"server", "history", "events", "refresh"}) j.erase(m);
  if (j.contains("registry"))
    for (const char* m : {"derived_seconds", "load_seconds", "loaded", "total_seconds"})
      j["registry"].erase(m);
  if (j.contains("roa")) j["roa"].erase("generated");
  if (j.contains("lookup")) j["lookup"].erase("roa_generated");
  if (j.contains("rtr"))
    for (const char* m : {"port", "session_id", "clients"}) j["rtr"].erase(m);
  return j.dump(1);
}

std::string dataMetrics(const std::string& body) {
  static const char* families[] = {"morvane_dns_root_zone_records",
                                   "morvane_registry_commit_timestamp_seconds",
                                   "morvane_registry_info",
                                   "morvane_registry_objects",
                                   "morvane_roa_bird_left_out_entries",
                                   "morvane_roa_entries",
                                   "morvane_roa_filter_rules",
                                   "morvane_rtr_serial",
                                   "morvane_rtr_triples"};
  std::istringstream in(body);
  std::string out;
  for (std::string line; std::getline(in, line);)
    for (const char* f : families)
      if (line.starts_with(f) && (line[std::strlen(f)] == ' ' || line[std::strlen(f)] == '{'))
        out += line + "\n";
  return out;
}

class Fetcher {
 public:
  explicit Fetcher(const AnswerPorts& ports) : ports_(ports) {}

  // Status line, headers as they came (without Date) and the body, gunzipped when it was sent
  // compressed.
  void Http(const std::string& target, bool gzip = false) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: registry.test\r\n";
    if (gzip) req += "Accept-Encoding: gzip\r\n";
    HttpResponse r = send(req + "\r\n");
    std::string body = r.body;
    bool lengthChanged = false;
    if (r.Header("Content-Encoding") == "gzip") {
      body = Gunzip(body).value_or("(damaged gzip)");
      lengthChanged = true;
    }
    std::string made;
    if (target == "/api/status")
      made = normaliseStatus(body);
    else if (target == "/api/metrics")
      made = dataMetrics(body);
    else
      made = normaliseBody(target, body);
    lengthChanged = lengthChanged || made.size() != body.size();
    std::string text = std::to_string(r.status) + "\n";
    for (const auto& [k, v] : r.headers) {
      if (strcasecmp(k.c_str(), "Date") == 0) continue;
      const bool length = strcasecmp(k.c_str(), "Content-Length") == 0;
      text += k + ": " + (length && lengthChanged ? "N" : v) + "\n";
    }
    out_[(gzip ? "gzip " : "") + target] = text + "\n" + made;
  }

  void Whois(const std::string& query) {
    std::string got = "(no connection)";
    if (int fd = ConnectLoopback(ports_.whois); fd >= 0) {
      SendAll(fd, query + "\r\n");
      got = ReadFrom(fd, SIZE_MAX, 10s);
      ::close(fd);
    }
    out_["whois " + query] = got;
    Http("/api/whois?q=" + encode(query));
  }

  // A Reset Query's answer up to End of Data, then a Serial Query's from the serial before it
  // (what a router that missed the last load asks), the session id (random per process)
  // zeroed in both.
  void Rtr(uint8_t version) {
    rtr::test::Client c(ports_.rtr);
    auto until = [](const std::string& b) {
      for (const auto& h : rtr::test::Split(b))
        if (h.Type == 7 || h.Type == 8 || h.Type == 10) return true;
      return false;
    };
    const std::string reset =
        c.connected() && c.send(rtr::test::Reset(version)) ? c.readUntil(until) : std::string();
    uint16_t session = 0;
    uint32_t serial = 0;
    std::string_view rest = reset;
    for (const auto& h : rtr::test::Split(reset)) {
      if (h.Type == 3) session = h.Field;
      if (h.Type == 7) serial = rtr::test::Get32(rest, 8);
      rest.remove_prefix(h.Length);
    }
    const std::string delta = c.send(rtr::test::Serial(version, session, serial - 1))
                                  ? c.readUntil(until)
                                  : std::string();
    out_["rtr v" + std::to_string(version)] = pdus(reset) + "serial query\n" + pdus(delta);
  }

  Answers& Got() { return out_; }

 private:
  HttpResponse send(const std::string& req) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_ || !conn_->ok()) conn_ = std::make_unique<HttpConn>(ports_.http);
      if (conn_->Send(req)) {
        HttpResponse r = conn_->Read(10s);
        if (r.status != 0) return r;
      }
      conn_.reset();
    }
    return {};
  }
  // One PDU a line, in hexadecimal, the session id left out.
  static std::string pdus(std::string_view got) {
    std::string text;
    for (const auto& h : rtr::test::Split(got)) {
      std::string pdu(got.substr(0, h.Length));
      got.remove_prefix(h.Length);
      if (h.Type == 0 || h.Type == 3 || h.Type == 7) pdu[2] = pdu[3] = 0;
      for (unsigned char ch : pdu)
        text += "0123456789abcdef"[ch >> 4], text += "0123456789abcdef"[ch & 15];
      text += "\n";
    }
    return text;
  }
  static std::string encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '/' || c == '!') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += "0123456789ABCDEF"[c >> 4];
        out += "0123456789ABCDEF"[c & 15];
      }
    }
    return out;
  }

  AnswerPorts ports_;
  std::unique_ptr<HttpConn> conn_;
  Answers out_;
};

// What to ask, each once, in the order asked.
class Plan {
 public:
  void Http(const std::string& target, bool gzip = false) { add(gzip ? 'g' : 'h', target); }
  void Whois(const std::string& query) { add('w', query); }
  void Rtr(uint8_t version) { add('r', std::string(1, static_cast<char>('0' + version))); }

  // Asked on `connections` connections side by side.
  Answers Run(const AnswerPorts& ports, size_t connections) const {
    std::vector<Answers> parts(connections);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < connections; ++t)
      threads.emplace_back([&, t] {
        Fetcher f(ports);
        for (size_t i = t; i < asks_.size(); i += connections) {
          const auto& [kind, what] = asks_[i];
          if (kind == 'h' || kind == 'g') f.Http(what, kind == 'g');
          if (kind == 'w') f.Whois(what);
          if (kind == 'r') f.Rtr(static_cast<uint8_t>(what[0] - '0'));
        }
        parts[t] = std::move(f.Got());
      });
    for (auto& t : threads) t.join();
    Answers all;
    for (auto& p : parts) all.merge(p);
    return all;
  }

 private:
  void add(char kind, const std::string& what) {
    if (seen_.insert({kind, what}).second) asks_.emplace_back(kind, what);
  }
  std::vector<std::pair<char, std::string>> asks_;
  std::set<std::pair<char, std::string>> seen_;
};

// "172.20.1.0_24" -> {"172.20.1.0", "24"}
std::pair<std::string, std::string> prefixOf(const std::string& name) {
  const size_t u = name.rfind('_');
  if (u == std::string::npos) return {name, ""};
  return {name.substr(0, u), name.substr(u + 1)};
}

// Each data set through one of its views (the registry with every object's links and
// back-links, the problems, the ROA set, the root zone, the look-up and RDAP indexes, status,
// whois, RTR).
void wholeDataSet(Plan& f, const AnswerPorts& ports) {
  for (const char* t :
       {"/api/registry/", "/api/registry/.meta", "/api/registry/*/*", "/api/registry/*/*?raw",
        "/api/registry/problems", "/api/roa/json", "/api/roa/bird/2/46", "/api/roa/rejected",
        "/api/roa/excluded", "/api/dns/root-zone?format=bind", "/rdap/entities?handle=*",
        "/rdap/domains?name=*", "/api/lookup/address/172.20.0.0/14", "/api/lookup/address/fd00::/8",
        "/api/status", "/api/metrics"})
    f.Http(t);
  f.Whois("-i mnt-by KYVO-MNT");
  if (ports.rtr) f.Rtr(1);
}

// The data sets through every other view: patterns, every ROA format and filter, the root zone
// as JSON, searches, bootstrap files, look-ups, gzip, whois and RTR versions.
void otherViews(Plan& f, const AnswerPorts& ports) {
  for (const char* t : {"/api/registry/*/*AS42424200*",
                        "/api/registry/*/*MNT",
                        "/api/registry/route/*/origin",
                        "/api/registry/*/*/mnt-by/*",
                        "/api/registry/inetnum/*/netname?raw",
                        "/api/registry/*/*/admin-c/NOC-KYVO",
                        "/api/roa/filter/4",
                        "/api/roa/filter/6",
                        "/api/roa/filter/46",
                        "/api/roa/openbgpd",
                        "/api/roa/csv",
                        "/api/roa/rpki-client.json",
                        "/api/roa/slurm",
                        "/api/roa/json?prefix=172.20.0.0/16&more-specifics",
                        "/api/roa/csv?asn=AS4242420001",
                        "/api/dns/root-zone",
                        "/rdap/nameservers?name=*",
                        "/rdap/entities?fn=*",
                        "/rdap/help",
                        "/rdap/bootstrap/ipv4.json",
                        "/rdap/bootstrap/ipv6.json",
                        "/rdap/bootstrap/asn.json",
                        "/rdap/bootstrap/dns.json",
                        "/api/lookup/address/172.20.0.1",
                        "/api/lookup/address/fd00::1",
                        "/api/lookup/address/172.23.0.0/16",
                        "/api/lookup/address/10.0.0.0/8",
                        "/api/lookup/address/fd42::/16"})
    f.Http(t);
  for (const char* v : {"1", "2"})
    for (const char* af : {"4", "6", "46"}) f.Http(std::string("/api/roa/bird/") + v + "/" + af);
  for (const char* t : {"/api/registry/*/*", "/api/roa/json", "/api/roa/bird/2/46",
                        "/api/dns/root-zone?format=bind"})
    f.Http(t, true);
  for (const char* q : {"-q sources", "-q types", "KYVO-MNT", "!gAS4242420001"}) f.Whois(q);
  if (ports.rtr)
    for (uint8_t v : {0, 2}) f.Rtr(v);
}

void oneObject(Plan& f, const std::string& path) {
  const size_t slash = path.find('/');
  const std::string type = path.substr(0, slash), name = path.substr(slash + 1);
  f.Http("/api/registry/" + path);
  f.Http("/api/registry/" + path + "?raw");
  f.Http("/api/lookup/references/" + path);
  // Patterns that match it: the pattern index's answers.
  f.Http("/api/registry/*/" + name);
  f.Http("/api/registry/" + type + "/" + name.substr(0, 4) + "*");
  f.Whois(name);
  const auto [addr, len] = prefixOf(name);
  if (type == "route" || type == "route6" || type == "inetnum" || type == "inet6num") {
    f.Http("/api/lookup/address/" + addr + "/" + len);
    // The blocks around it, whose more specific ones it may be.
    const int bits = len.empty() || len.size() > 3 ? 0 : std::stoi(len);
    for (int shorter : {8, 16})
      if (bits > shorter)
        f.Http("/api/lookup/address/" + addr + "/" + std::to_string(bits - shorter));
    // The most specific object holding its first address, which may lie inside it.
    f.Http("/api/lookup/address/" + addr);
    f.Http("/rdap/ip/" + addr);
    f.Whois(addr);
    f.Whois("-l " + addr + "/" + len);
  }
  if (type == "route" || type == "route6") {
    f.Http("/api/roa/routes/" + path);
    f.Http("/api/roa/validity/AS4242420001/" + addr + "/" + len);
  }
  if (type == "inetnum" || type == "inet6num") f.Http("/rdap/ip/" + addr + "/" + len);
  if (type == "aut-num") {
    f.Http("/rdap/autnum/" + name.substr(2));
    f.Http("/api/lookup/origin/" + name);
    f.Http("/api/lookup/sets/" + name);
    f.Whois("!g" + name);
    f.Whois("!6" + name);
  }
  if (type == "domain") {
    f.Http("/rdap/domain/" + name);
    f.Http("/rdap/domains?name=" + name);
  }
  if (type == "person" || type == "role" || type == "organisation" || type == "mntner") {
    f.Http("/rdap/entity/" + name);
    f.Http("/rdap/entities?handle=" + name);
  }
  if (type == "mntner") {
    f.Http("/api/lookup/sets/" + name);
    f.Whois("-i mnt-by " + name);
  }
  if (type == "person") f.Whois("-i admin-c,tech-c " + name);
  if (type == "as-set" || type == "route-set") {
    f.Http("/api/lookup/members/" + name);
    f.Http("/api/lookup/members/" + name + "?recursive");
    f.Whois("!i" + name + ",1");
  }
}

// The bytes of `text` around `at`.
std::string around(const std::string& text, size_t at) {
  const size_t from = at > 160 ? at - 160 : 0;
  return (from > 0 ? "..." : "") + text.substr(from, 400) + (from + 400 < text.size() ? "..." : "");
}

}  // namespace

Answers FetchAnswers(const AnswerPorts& ports, const std::vector<std::string>& objects,
                     bool everyView) {
  Plan plan;
  wholeDataSet(plan, ports);
  if (everyView) otherViews(plan, ports);
  for (const std::string& path : objects) oneObject(plan, path);
  return plan.Run(ports, 4);
}

std::vector<std::string> ListObjects(int httpPort) {
  std::vector<std::string> out;
  auto types = nlohmann::json::parse(Get(httpPort, "/api/registry/").body, nullptr, false);
  if (!types.is_object()) return out;
  for (const auto& [type, count] : types.items()) {
    auto names = nlohmann::json::parse(Get(httpPort, "/api/registry/" + type).body, nullptr, false);
    if (names.is_object() && names.contains(type))
      for (const auto& n : names[type]) out.push_back(type + "/" + n.get<std::string>());
  }
  return out;
}

std::string DiffAnswers(const Answers& want, const Answers& got) {
  std::string out;
  // Shown in full for the first few; one fault usually shows in many answers.
  constexpr size_t kShown = 8;
  size_t differ = 0;
  for (const auto& [what, a] : want) {
    auto it = got.find(what);
    if (it != got.end() && it->second == a) continue;
    if (++differ > kShown) {
      out += "--- " + what + " differs too\n";
      continue;
    }
    if (it == got.end()) {
      out += "--- " + what + ": not fetched\n";
      continue;
    }
    const std::string& b = it->second;
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    out += "--- " + what + " differs at byte " + std::to_string(at) + "; expected:\n" +
           around(a, at) + "\n+++ got:\n" + around(b, at) + "\n";
  }
  return out;
}

}  // namespace morvane::test
