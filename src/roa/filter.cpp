/*
 * Turns filter list text into rules and finds the rule that covers an address. loadFilter settles
 * which file to read and passes its bytes to AddFilterRules, which has ParseFilterText split them
 * into lines and ParseFilterLine build a rule from each, then sorts the result and appends it. A
 * bad number costs one value and a bad prefix one line, but an overlong line rejects the whole
 * text. MatchFilter relies on the order this leaves, since the first hit wins.
 */
#include "roa/filter.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace morvane {

namespace {

// One entry per line of a filter list or per route object: capped per load.
constinit log::CappedMessage badNumber{log::Level::Error, "Unable to parse number in filter file"};
constinit log::CappedMessage badCIDR{log::Level::Error, "Unable to parse CIDR in filter file"};
constinit log::CappedMessage unmatched{log::Level::Error, "Couldn't match address to filter !"};

// Keeps the value modulo 256: 24 stays 24, 256 becomes 0 and -1 becomes 255.
uint8_t lowByte(int64_t v) {
  return static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xff);
}

// A failed conversion costs only the value.
int64_t convert(std::string_view text) {
  std::string err;
  auto v = ParseFilterNumber(text, &err);
  if (v) return *v;
  badNumber.Write({{"number", text}, {"error", err}});
  return 0;
}

}  // namespace

// The fields are views into `line`, so the text behind it must outlive them.
std::optional<std::array<std::string_view, 5>> FilterLineFields(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::array<std::string_view, 5> fields;
  size_t count = 0, i = 0;
  while (i < line.size() && count < 5) {
    size_t sp;
    while (i < line.size() && (sp = SpaceAt(line, i)) > 0) i += sp;
    // Trailing space ends here; without this check, four fields and a blank would count an empty
    // fifth.
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && SpaceAt(line, i) == 0) ++i;
    fields[count++] = line.substr(start, i - start);
  }
  if (count < 5) return std::nullopt;
  return fields;
}

std::optional<int64_t> ParseFilterNumber(std::string_view text, std::string* error) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto failWith = [&](const char* why) -> std::optional<int64_t> {
    if (error) *error = "parsing \"" + std::string(text) + "\": " + why;
    return std::nullopt;
  };
  if (digits.empty()) return failWith("invalid syntax");
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  // Overflow is remembered rather than returned at once, so that a stray character further on is
  // still reported as invalid syntax.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return failWith("invalid syntax");
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests value * 10 + d > limit without computing it. For a positive number, 922337203685477580
    // followed by 7 passes, while a following 8 lowers the bound to 922337203685477579 and
    // overflows.
    if (value > (limit - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return failWith("value out of range");
  // Negated while unsigned, because the magnitude 2^63 has no positive int64_t to negate.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::optional<ROAFilter> ParseFilterLine(std::string_view line, std::string_view path,
                                         uint8_t iptype) {
  auto fields = FilterLineFields(line);
  if (!fields) return std::nullopt;
  auto [number, action, prefix, minlen, maxlen] = *fields;
  std::string err;
  // Parsed before the numbers, so a line dropped for its prefix logs nothing about them.
  auto cidr = ParseCIDR(prefix, &err);
  if (!cidr) {
    badCIDR.Write({{"path", path}, {"prefix", prefix}, {"error", err}});
    return std::nullopt;
  }
  ROAFilter f;
  f.Number = static_cast<uint64_t>(convert(number));
  f.MinLen = lowByte(convert(minlen));
  f.MaxLen = lowByte(convert(maxlen));
  // Action and Prefix are copied into strings here, which lets the rule outlive the file's text.
  f.Action = action;
  f.Prefix = prefix;
  f.Network = cidr->Net;
  f.IPType = iptype;
  return f;
}

std::optional<std::vector<ROAFilter>> ParseFilterText(std::string_view text, std::string_view path,
                                                      uint8_t iptype, std::string* error) {
  std::vector<ROAFilter> rules;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The length leaves out the line feed but counts a carriage return: 65535 bytes pass, 65536
    // fail and discard the rules gathered so far.
    if (end - pos >= kFilterLineLimit) {
      if (error) *error = "token too long: line longer than 65535 bytes";
      return std::nullopt;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto rule = ParseFilterLine(line, path, iptype)) rules.push_back(std::move(*rule));
    // A final line feed puts `pos` at the end of the text, so no empty last line follows.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return rules;
}

bool loadFilter(const std::string& path, uint8_t iptype, std::vector<ROAFilter>& filters,
                const std::string& root) {
  std::string target = path;
  // A link out of the working copy would have a file of the host read, or a device without end;
  // a data directory that leads out of it reads as missing.
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string dirTarget;
  // With an empty root neither check runs and `target` stays equal to `path`. Log entries name
  // `path`, whichever target is read.
  if (!root.empty() && (!InsideRoot(dir, root, dirTarget) || !InsideRoot(path, root, target))) {
    log::Error("Unable to open filter file",
               {{"path", path},
                {"error", "open " + path + ": link leads outside the registry directory"}});
    return false;
  }
  ReadBuffer buffer;
  FileRead file = ReadRegularFile(target, buffer);
  if (file.status != FileRead::Status::Read) {
    log::Error(file.status == FileRead::Status::ReadFailed ? "Scanner error reading filter file"
                                                           : "Unable to open filter file",
               {{"path", path}, {"error", file.Describe(path)}});
    return false;
  }
  std::string err;
  if (!AddFilterRules(file.bytes, path, iptype, filters, &err)) {
    log::Error("Scanner error reading filter file", {{"path", path}, {"error", err}});
    return false;
  }
  return true;
}

bool AddFilterRules(std::string_view text, std::string_view path, uint8_t iptype,
                    std::vector<ROAFilter>& rules, std::string* error) {
  // Parsed into a vector of its own, so a failure leaves `rules` untouched and the sort covers
  // this list alone: 10 and 20 already present, then a list holding 5, give 10, 20, 5.
  auto parsed = ParseFilterText(text, path, iptype, error);
  if (!parsed) return false;
  // Equal numbers keep no defined order.
  std::sort(parsed->begin(), parsed->end(),
            [](const ROAFilter& a, const ROAFilter& b) { return a.Number < b.Number; });
  rules.insert(rules.end(), std::make_move_iterator(parsed->begin()),
               std::make_move_iterator(parsed->end()));
  return true;
}

const ROAFilter* MatchFilter(const std::vector<ROAFilter>& rules, const IPAddr& ip) {
  for (const auto& f : rules)
    if (f.Network.Contains(ip)) return &f;
  unmatched.Write({{"IP", FormatIP(ip)}});
  return nullptr;
}

// Writes the stored values: a rule numbered -1 appears as 18446744073709551615, and the lengths as
// reduced to one byte.
void AppendFilterRule(json::Writer& w, const ROAFilter& f) {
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

}  // namespace morvane
