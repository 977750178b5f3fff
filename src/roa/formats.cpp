#include "roa/formats.hpp"

#include "platform/json.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "platform/timetext.hpp"
#include "registry/current.hpp"
#include "roa/render.hpp"
#include "server/load_status.hpp"

namespace morvane {

namespace {

// The prefix as a router takes it, from the values parsed at compilation: a v4-mapped network
// of an IPv6 table stays in its IPv6 form, as RTR sends it.
void appendPrefix(std::string& out, const PrefixROA& e, int family) {
  unsigned bits = e.Net.Bits;
  if (family == 6 && e.Net.Addr.Family == 4) {
    out += "::ffff:";
    bits += 96;
  }
  out += FormatIP(e.Net.Addr);
  out += '/';
  AppendNumber(out, bits);
}

void appendEntry(std::string& out, RoaFormat format, const PrefixROA& e, int family,
                 uint32_t expires) {
  switch (format) {
    case RoaFormat::OpenBGPD:
      out += '\t';
      appendPrefix(out, e, family);
      out += " maxlen ";
      AppendNumber(out, e.MaxLen);
      out += " source-as ";
      AppendNumber(out, e.Origin);
      out += '\n';
      return;
    case RoaFormat::CSV:
      out += "AS";
      AppendNumber(out, e.Origin);
      out += ',';
      appendPrefix(out, e, family);
      out += ',';
      AppendNumber(out, e.MaxLen);
      out += ',';
      out += kTrustAnchor;
      out += '\n';
      return;
    case RoaFormat::RpkiClient:
    case RoaFormat::Slurm:
      break;
  }
  const bool rpki = format == RoaFormat::RpkiClient;
  out += "{\"asn\":";
  AppendNumber(out, e.Origin);
  out += ",\"prefix\":\"";
  appendPrefix(out, e, family);
  out += rpki ? "\",\"maxLength\":" : "\",\"maxPrefixLength\":";
  AppendNumber(out, e.MaxLen);
  if (!rpki) {
    out += ",\"comment\":\"";
    out += kTrustAnchor;
    out += "\"}";
    return;
  }
  out += ",\"ta\":\"";
  out += kTrustAnchor;
  out += "\",\"expires\":";
  AppendNumber(out, expires);
  out += '}';
}

// What comes before the entries, before the first, between two, after the last (when there
// are any) and at the end. The JSON lists hold one entry a line.
struct Frame {
  std::string_view head, open, separator, close, tail;
};

Frame frameOf(RoaFormat format) {
  switch (format) {
    case RoaFormat::OpenBGPD:
      return {"roa-set {\n", "", "", "", "}\n"};
    case RoaFormat::CSV:
      return {"ASN,IP Prefix,Max Length,Trust Anchor\n", "", "", "", ""};
    case RoaFormat::RpkiClient:
      return {"\"roas\":[", "\n", ",\n", "\n", "]}\n"};
    case RoaFormat::Slurm:
      break;
  }
  return {
      "{\"slurmVersion\":1,\"validationOutputFilters\":{\"prefixFilters\":[],"
      "\"bgpsecFilters\":[]},\"locallyAddedAssertions\":{\"prefixAssertions\":[",
      "\n", ",\n", "\n", "],\"bgpsecAssertions\":[]}}\n"};
}

// The answer of `format` after the BIRD header that OpenBGPD's begins with.
void renderBody(std::string& out, RoaFormat format, const ROA& set, const RoaSelection* sel,
                uint32_t expires, uint64_t* count) {
  const Frame frame = frameOf(format);
  out += frame.head;
  uint64_t n = 0;
  for (int family : {4, 6}) {
    for (const PrefixROA& e : family == 4 ? set.IPv4 : set.IPv6) {
      if (e.Exclusion != RoaExclusion::None || (sel && !sel->Selects(e))) continue;
      out += n++ > 0 ? frame.separator : frame.open;
      appendEntry(out, format, e, family, expires);
    }
  }
  if (count) *count = n;
  if (n > 0) out += frame.close;
  out += frame.tail;
}

}  // namespace

std::string RenderFormat(RoaFormat format, const ROA& set, const RoaSelection* sel,
                         uint32_t expires, uint64_t* count) {
  std::string out;
  // OpenBGPD reads the BIRD header's lines as comments.
  if (format == RoaFormat::OpenBGPD) out += set.Rendered.BirdHeader;
  renderBody(out, format, set, sel, expires, count);
  return out;
}

void RenderFormats(ROA& set) {
  FormatAnswers& f = set.Rendered.Formats;
  struct Job {
    RoaFormat format;
    std::string& text;
    gzip::Segment& gz;
  } jobs[] = {{RoaFormat::OpenBGPD, f.OpenBGPD, f.OpenBGPDGz},
              {RoaFormat::CSV, f.CSV, f.CSVGz},
              {RoaFormat::Slurm, f.Slurm, f.SlurmGz}};
  // Each is megabytes at a large registry, and deflate takes one core.
  RunSideBySide(std::size(jobs), [&](size_t i) {
    // OpenBGPD's without the header, which names the load and is sent before it.
    renderBody(jobs[i].text, jobs[i].format, set, nullptr, 0, nullptr);
    jobs[i].gz = gzip::DeflateSideBySide(jobs[i].text);
  });
  f.Sealed =
      SealedParts::Take({{&f.OpenBGPD, &f.OpenBGPDGz}, {&f.CSV, &f.CSVGz}, {&f.Slurm, &f.SlurmGz}});
}

std::shared_ptr<const RpkiClientRoas> MakeRpkiClientRoas(const ROA& set, uint32_t expires) {
  // Made again whenever the end of validity moves, for every load: rendered and compressed in
  // parts side by side, which the answer holds one after another.
  const Frame frame = frameOf(RoaFormat::RpkiClient);
  const size_t v4 = set.IPv4.size(), total = v4 + set.IPv6.size();
  auto entry = [&](size_t i) -> const PrefixROA& {
    return i < v4 ? set.IPv4[i] : set.IPv6[i - v4];
  };
  size_t first = 0;
  while (first < total && entry(first).Exclusion != RoaExclusion::None) ++first;
  const size_t parts = std::min(SideBySideThreads(), total / 16384 + 1);
  std::vector<std::string> texts(parts + 2);
  std::vector<gzip::Segment> gz(parts + 2);
  std::vector<uint64_t> counts(parts, 0);
  texts[0] = frame.head;
  RunSideBySide(parts, [&](size_t p) {
    std::string& out = texts[p + 1];
    for (size_t i = total * p / parts; i < total * (p + 1) / parts; ++i) {
      const PrefixROA& e = entry(i);
      if (e.Exclusion != RoaExclusion::None) continue;
      out += i == first ? frame.open : frame.separator;
      appendEntry(out, RoaFormat::RpkiClient, e, i < v4 ? 4 : 6, expires);
      ++counts[p];
    }
    gz[p + 1] = gzip::Deflate(out);
  });
  auto roas = std::make_shared<RpkiClientRoas>();
  roas->Expires = expires;
  for (uint64_t n : counts) roas->Entries += n;
  if (roas->Entries > 0) texts.back() = frame.close;
  texts.back() += frame.tail;
  gz.front() = gzip::Deflate(texts.front());
  gz.back() = gzip::Deflate(texts.back());
  size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  roas->Text.reserve(bytes);
  for (const std::string& t : texts) roas->Text += t;
  roas->Gz = gzip::Join(gz);
  roas->Sealed = SealedParts::Take({{&roas->Text, &roas->Gz}});
  return roas;
}

std::string RpkiClientMetadata(const ROA& set, int64_t confirmed, uint64_t entries) {
  std::string out = "{\"metadata\":{\"buildtime\":\"";
  out += FormatRFC3339UTC(confirmed);
  out += "\",\"generated\":";
  AppendNumber(out, static_cast<uint64_t>(confirmed));
  out += ",\"vrps\":";
  AppendNumber(out, entries);
  out += ",\"commit\":";
  json::AppendString(out, set.Commit);
  out += "},";
  return out;
}

int64_t ConfirmedAt(const ROA& set) {
  const int64_t compiled = set.CTime.UnixSeconds();
  std::shared_ptr<const RefreshRecord> refresh = LastRefresh();
  if (!refresh || !refresh->succeeded) return compiled;
  const int64_t refreshed = refresh->lastSuccess.UnixSeconds();
  if (refreshed <= compiled) return compiled;
  // A refresh that loaded a registry whose set could not be compiled confirms nothing of it.
  std::shared_ptr<const Registry> registry = CurrentRegistry();
  if (!registry || registry->Commit != set.Commit || registry->DataDigest != set.DataDigest)
    return compiled;
  return refreshed;
}

std::string SelectedDocumentEntries(const ROA& set, const RoaSelection& sel, uint64_t& count) {
  std::string out;
  count = 0;
  for (const auto* list : {&set.IPv4, &set.IPv6}) {
    for (const PrefixROA& e : *list) {
      if (!sel.Selects(e)) continue;
      if (count++ > 0) out += ',';
      AppendDocumentEntry(out, e);
    }
  }
  return out;
}

std::string SelectedBirdLines(const ROA& set, const RoaSelection& sel, const char* keyword, bool v4,
                              bool v6) {
  std::string out;
  for (int family : {4, 6}) {
    if (!(family == 4 ? v4 : v6)) continue;
    for (const PrefixROA& e : family == 4 ? set.IPv4 : set.IPv6) {
      if (e.Exclusion == RoaExclusion::None && sel.Selects(e)) AppendBirdLine(out, keyword, e);
    }
  }
  return out;
}

}  // namespace morvane
