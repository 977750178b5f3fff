#include "roa/render.hpp"

#include <charconv>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace morvane {

namespace {

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// BIRD reads the origin as a decimal number of at most 32 bits.
bool birdASN(std::string_view asn) {
  if (asn.size() < 3) return false;
  uint64_t v = 0;
  for (char c : asn.substr(2)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffffffffu) return false;
  }
  return true;
}

void appendBirdLine(std::string& out, const char* keyword, const PrefixROA& e) {
  out += keyword;
  out += e.Prefix;
  out += " max ";
  appendNumber(out, e.MaxLen);
  out += " as ";
  out.append(e.ASN, 2);
  out += ";\n";
}

void renderBird(ROA& set) {
  set.Rendered.BirdHeader = "#\n# morvane ROA Generator\n# Last Updated: " + FormatFull(set.CTime) +
                            "\n# Commit: " + set.Commit + "\n#\n";
  const std::vector<PrefixROA>* lists[2] = {&set.IPv4, &set.IPv6};
  for (int fam = 0; fam < 2; ++fam) {
    std::string& bird1 = set.Rendered.Bird[0][fam];
    std::string& bird2 = set.Rendered.Bird[1][fam];
    for (const PrefixROA& e : *lists[fam]) {
      if (const char* problem = BirdEntryProblem(e, fam == 0 ? 4 : 6)) {
        log::Warn(
            "ROA entry left out of BIRD tables",
            {{"prefix", e.Prefix}, {"maxLength", e.MaxLen}, {"asn", e.ASN}, {"error", problem}});
        continue;
      }
      appendBirdLine(bird1, "roa ", e);
      appendBirdLine(bird2, "route ", e);
    }
  }
}

void appendRule(json::Writer& w, const ROAFilter& f) {
  w.BeginObject();
  w.Key("nr");
  w.Uint(f.Number);
  w.Key("action");
  w.String(f.Action);
  w.Key("prefix");
  w.String(f.Prefix);
  w.Key("minlen");
  w.Uint(f.MinLen);
  w.Key("maxlen");
  w.Uint(f.MaxLen);
  w.EndObject();
}

// Index bit 0 selects the IPv4 rules, bit 1 the IPv6 rules.
void renderFilters(ROA& set) {
  for (int sel = 0; sel < 4; ++sel) {
    std::string& out = set.Rendered.Filters[sel];
    json::Writer w(out);
    w.BeginArray();
    for (int fam : {4, 6}) {
      if (!(sel & (fam == 4 ? 1 : 2))) continue;
      for (const ROAFilter& f : set.Filters)
        if (f.IPType == fam) appendRule(w, f);
    }
    w.EndArray();
  }
}

}  // namespace

const char* BirdEntryProblem(const PrefixROA& entry, int family) {
  auto c = ParseCIDR(entry.Prefix);
  if (!c) return "prefix does not parse";
  const unsigned width = family == 4 ? 32 : 128;
  if (c->SyntaxWidth != width) return "prefix of the other address family";
  if (c->HostBitsSet()) return "prefix has host bits set";
  if (entry.MaxLen < c->SyntaxBits || entry.MaxLen > width)
    return "maximum length outside the prefix length and the address width";
  if (!birdASN(entry.ASN)) return "origin is not AS followed by a 32-bit decimal number";
  return nullptr;
}

void RenderROA(ROA& set) {
  renderBird(set);
  renderFilters(set);
}

void RenderDocument(const ROA& set, const ROAMetaData& meta, std::string& head, std::string& tail) {
  head = "{\"metadata\":{\"counts\":";
  appendNumber(head, meta.Counts);
  head += ",\"generated\":";
  appendNumber(head, meta.Generated);
  head += ",\"valid\":";

  tail.clear();
  tail.reserve(64 * (set.IPv4.size() + set.IPv6.size()) + 16);
  // Signature and signatureDate are left out while empty, which they always are.
  if (!meta.Signature.empty()) {
    tail += ",\"signature\":";
    json::AppendString(tail, meta.Signature);
  }
  if (!meta.SignatureDate.empty()) {
    tail += ",\"signatureDate\":";
    json::AppendString(tail, meta.SignatureDate);
  }
  tail += "},\"roas\":[";
  bool first = true;
  for (const auto* list : {&set.IPv4, &set.IPv6}) {
    for (const PrefixROA& e : *list) {
      if (!first) tail += ',';
      first = false;
      tail += "{\"prefix\":";
      json::AppendString(tail, e.Prefix);
      tail += ",\"maxLength\":";
      appendNumber(tail, e.MaxLen);
      tail += ",\"asn\":";
      json::AppendString(tail, e.ASN);
      tail += '}';
    }
  }
  tail += "]}";
}

}  // namespace morvane
