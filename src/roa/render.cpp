#include "roa/render.hpp"

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "roa/routes.hpp"

namespace morvane {

namespace {

// One entry per ROA entry: capped per load.
constinit log::CappedMessage leftOut{log::Level::Warning, "ROA entry left out of BIRD tables"};

// The IPv4 rules first, then the IPv6 rules, each as the selection asks.
void renderFilters(const std::vector<ROAFilter>& rules, bool v4, bool v6, std::string& out) {
  json::Writer w(out);
  w.BeginArray();
  for (int fam : {4, 6}) {
    if (!(fam == 4 ? v4 : v6)) continue;
    for (const ROAFilter& f : rules)
      if (f.IPType == fam) AppendFilterRule(w, f);
  }
  w.EndArray();
}

}  // namespace

void AppendBirdLine(std::string& out, const char* keyword, const PrefixROA& e) {
  out += keyword;
  out += e.Prefix;
  out += " max ";
  AppendNumber(out, e.MaxLen);
  out += " as ";
  out.append(e.ASN, 2);
  out += ";\n";
}

void AppendDocumentEntry(std::string& out, const PrefixROA& e) {
  out += "{\"prefix\":";
  json::AppendString(out, e.Prefix);
  out += ",\"maxLength\":";
  AppendNumber(out, e.MaxLen);
  out += ",\"asn\":";
  json::AppendString(out, e.ASN);
  out += '}';
}

std::string BirdHeader(const ROA& set) {
  return "#\n# morvane ROA Generator\n# Last Updated: " + FormatFull(set.CTime) +
         "\n# Commit: " + set.Commit + "\n#\n";
}

void RenderBirdLines(ROAFamily& family) {
  for (const PrefixROA& e : family.Entries) {
    if (const char* problem = ExclusionText(e.Exclusion)) {
      leftOut.Write(
          {{"prefix", e.Prefix}, {"maxLength", e.MaxLen}, {"asn", e.ASN}, {"error", problem}});
      continue;
    }
    AppendBirdLine(family.Bird[0], "roa ", e);
    AppendBirdLine(family.Bird[1], "route ", e);
    ++family.BirdLines;
  }
  // The tables are kept for the whole load; grown line by line, they would hold up to as much
  // again in unused capacity.
  family.Bird[0].shrink_to_fit();
  family.Bird[1].shrink_to_fit();
}

void RenderROA(ROA& set) {
  set.Rendered.BirdHeader = BirdHeader(set);
  FilterAnswers& f = set.Rendered.Filters;
  renderFilters(set.Filters, false, false, f.None);
  renderFilters(set.Filters, true, false, f.IPv4);
  renderFilters(set.Filters, false, true, f.IPv6);
  renderFilters(set.Filters, true, true, f.Both);
  set.Rendered.Rejected = RenderRejected(set);
}

void RenderDocumentHead(const ROAMetaData& meta, std::string& head) {
  head = "{\"metadata\":{\"counts\":";
  AppendNumber(head, meta.Counts);
  head += ",\"generated\":";
  AppendNumber(head, meta.Generated);
  head += ",\"valid\":";
}

void RenderDocument(const ROA& set, const ROAMetaData& meta, std::string& head, std::string& tail) {
  RenderDocumentHead(meta, head);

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
      AppendDocumentEntry(tail, e);
    }
  }
  tail += "]}";
  // Kept for the whole load: the reservation above is an upper bound.
  tail.shrink_to_fit();
}

}  // namespace morvane
