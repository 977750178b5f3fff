/*
 * Writes one commit as a server-sent event and works out the ROA counts it carries. HistoryRoa
 * moves a sorted, distinct set forward one commit at a time: changesSet decides whether a compile
 * is needed, compile builds the new set, and CountRoaChanges compares it with the old. Advance
 * must be called for consecutive commits, as changesSet looks only at the step from c - 1.
 */
#include "history/commit_events.hpp"

#include <algorithm>

#include "history/commit_data.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/timetext.hpp"

namespace morvane {

namespace {

void sortUnique(std::vector<RoaContent>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The number of contents of `a` that `b` lacks; both sorted and distinct.
uint64_t onlyIn(const std::vector<RoaContent>& a, const std::vector<RoaContent>& b) {
  // One pass over both lists, with `j` never moving back, which is why both must be sorted. With a
  // = {1, 3, 5} and b = {3, 4}, 1 is counted, 3 is matched and 5 is counted once `b` has run out,
  // giving 2.
  uint64_t n = 0;
  auto j = b.begin();
  for (const RoaContent& c : a) {
    while (j != b.end() && *j < c) ++j;
    if (j == b.end() || c < *j) ++n;
  }
  return n;
}

}  // namespace

std::vector<RoaContent> RoaContents(const ROA& set) {
  std::vector<RoaContent> out;
  out.reserve(set.IPv4.size() + set.IPv6.size());
  for (const auto* list : {&set.IPv4, &set.IPv6})
    for (const PrefixROA& e : *list) out.push_back({e.Prefix, e.MaxLen, e.ASN});
  sortUnique(out);
  return out;
}

RoaCounts CountRoaChanges(const std::vector<RoaContent>& before,
                          const std::vector<RoaContent>& after) {
  // An entry whose maximum length goes from 24 to 28 counts as one announced and one withdrawn.
  return {.announced = onlyIn(after, before), .withdrawn = onlyIn(before, after)};
}

std::string EventText(const HistoryIndex& x, uint32_t c, RoaCounts roa) {
  const CommitInfo& info = x.Commit(c);
  uint64_t counts[3] = {0, 0, 0};
  for (uint32_t e : x.CommitChanges(c)) ++counts[static_cast<int>(EntryKind(e))];
  const std::string hash = x.Hex(c);
  // The JSON is appended to this string and must stay on one line, since a line break would end
  // the data field.
  std::string out = "id: " + hash + "\ndata: ";
  json::Writer jw(out);
  jw.BeginObject();
  jw.Key("commit");
  jw.String(hash);
  jw.Key("time");
  jw.String(FormatRFC3339UTC(info.time));
  jw.Key("author");
  jw.String(x.Text(info.author));
  jw.Key("subject");
  jw.String(x.Text(info.subject));
  jw.Key("objects");
  jw.BeginObject();
  for (ChangeKind k : {ChangeKind::Added, ChangeKind::Modified, ChangeKind::Deleted}) {
    jw.Key(ChangeName(k));
    jw.Uint(counts[static_cast<int>(k)]);
  }
  jw.EndObject();
  jw.Key("roa");
  jw.BeginObject();
  jw.Key("announced");
  jw.Uint(roa.announced);
  jw.Key("withdrawn");
  jw.Uint(roa.withdrawn);
  jw.EndObject();
  jw.EndObject();
  out += "\n\n";
  return out;
}

// Whether commit `c` changed a file the ROA set is made of. The filter lists are no objects
// of the index: their blobs are compared.
bool HistoryRoa::changesSet(uint32_t c) {
  // The first commit has none before it, and c - 1 would wrap round.
  if (c == 0) return true;
  for (uint32_t e : index_.CommitChanges(c)) {
    std::string_view path = index_.Path(EntryIndex(e));
    if (path.starts_with("route/") || path.starts_with("route6/") || path.starts_with("schema/"))
      return true;
  }
  // The two versions of each list sit side by side, so the loop compares 0 with 1 and 2 with 3.
  // Comparing the results as well catches a list that was added or removed.
  const std::string now = index_.Hex(c), before = index_.Hex(c - 1);
  const std::string names[] = {now + ":data/filter.txt", before + ":data/filter.txt",
                               now + ":data/filter6.txt", before + ":data/filter6.txt"};
  std::vector<std::string> bytes;
  std::vector<BlobReader::Result> got = blobs_.Read(names, bytes);
  for (size_t i = 0; i < 4; i += 2)
    if (got[i] != got[i + 1] || bytes[i] != bytes[i + 1]) return true;
  return false;
}

bool HistoryRoa::compile(uint32_t c, std::vector<RoaContent>& out, bool& noSet) {
  static constexpr std::string_view kTypes[] = {"route", "route6"};
  CommitData data;
  if (!ReadCommitData(index_, c, blobs_, kTypes, {}, true, data)) return false;
  RoaSide side;
  // Also true when a list is present but its rules are rejected; no entries are compiled then, so
  // `out` ends up empty.
  noSet = !CompileRoaSide(data, side);
  out.clear();
  out.reserve(side.entries.size());
  for (auto& e : side.entries) out.push_back(std::move(e.content));
  sortUnique(out);
  return true;
}

bool HistoryRoa::At(uint32_t c, std::vector<RoaContent>& out) {
  bool noSet = false;
  return compile(c, out, noSet);
}

bool HistoryRoa::Advance(uint32_t c, std::vector<RoaContent>& set, RoaCounts& counts) {
  counts = {};
  if (!changesSet(c)) return true;
  std::vector<RoaContent> after;
  bool noSet = false;
  if (!compile(c, after, noSet)) return false;
  // No set in this commit: the one before it stays published.
  if (noSet) return true;
  // Counted before the swap, while `set` still holds the contents at c - 1.
  counts = CountRoaChanges(set, after);
  set.swap(after);
  return true;
}

}  // namespace morvane
