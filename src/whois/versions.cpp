/*
 * Answers the version queries by turning the query's key into registry paths and reading the
 * changes the history index holds for each path. AnswerVersions takes the indexer's current
 * snapshot, finds the objects and hands over to one routine per kind of query. Version n is entry
 * n - 1 of PathChanges throughout, so the numbers of a listing can be used in a show or diff on
 * the same index.
 */
#include "whois/versions.hpp"

#include <algorithm>
#include <chrono>

#include "history/service.hpp"
#include "platform/arena.hpp"
#include "platform/timetext.hpp"

namespace morvane::whois {

namespace {

// Objects longer than this are not compared line by line (the comparison takes the product of
// the two lengths).
constexpr size_t kMaxDiffLines = 2000;

struct Found {
  uint32_t path = 0;
  std::string ref;  // "person/EVE-KYVO"
};

// The files of the objects named `key`, of the types asked for or of every type the history
// knows; a name as the registry files it ("10.0.0.0/24" as "10.0.0.0_24"), as given or in
// upper case.
std::vector<Found> objectsNamed(const HistoryIndex& x, const RipeQuery& q) {
  std::string name = q.search;
  std::replace(name.begin(), name.end(), '/', '_');
  std::string upper = name;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::vector<std::string> dirs;
  for (const std::string& t : q.types) dirs.emplace_back(TypeDirectory(t));
  if (q.types.empty()) dirs = x.Directories();
  std::vector<Found> out;
  for (const std::string& dir : dirs) {
    // A search without types covers every directory but this one, which has to be asked for by
    // type.
    if (dir == "schema" && q.types.empty()) continue;
    // The name as given is tried first, the upper-case form only if that is not there; the break
    // keeps a name already in upper case from being listed twice.
    for (const std::string* n : {&name, &upper}) {
      uint32_t id = 0;
      if (!x.FindPath(dir + "/" + *n, id)) continue;
      out.push_back({id, ObjectRef(dir + "/" + *n)});
      break;
    }
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.ref < b.ref; });
  return out;
}

std::string timeOf(const CommitInfo& c) {
  WallTime t;
  t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(c.time));
  return FormatRFC3339Seconds(t);
}

// Every change gets a row, deletions included, since skipping one would shift the numbers that
// versionText looks up.
void listVersions(const HistoryIndex& x, const Found& f, std::string& out) {
  out += "% Version history for object \"" + f.ref + "\"\n";
  out += "% You can use \"--show-version rev#\" to get an exact version of the object.\n\n";
  out += "rev#  Date                       Op.      Commit   Author: subject\n\n";
  int n = 0;
  for (uint32_t e : x.PathChanges(f.path)) {
    const uint32_t c = EntryIndex(e);
    std::string rev = std::to_string(++n);
    std::string when = timeOf(x.Commit(c));
    // Pads to six characters but leaves at least one blank: "12" gets four, a number of six digits
    // gets one.
    out += rev + std::string(rev.size() < 6 ? 6 - rev.size() : 1, ' ');
    out += when + std::string(when.size() < 27 ? 27 - when.size() : 1, ' ');
    out += EntryKind(e) == ChangeKind::Deleted ? "DEL      " : "ADD/UPD  ";
    out += x.Hex(c).substr(0, 7) + "  ";
    out += std::string(x.ChangeAuthor(c, f.path)) + ": " + std::string(x.Text(x.Commit(c).subject));
    out += '\n';
  }
  out += '\n';
}

// The text of version `n` (from 1) of the file, as the service shows objects; false after an
// error line.
bool versionText(const HistoryIndex& x, const Found& f, int n, std::string& text, bool& deleted,
                 std::string& out) {
  auto changes = x.PathChanges(f.path);
  // n must arrive as 1 or more; with three changes, 3 reads changes[2] and 4 is refused.
  if (n > static_cast<int>(changes.size())) {
    AppendBanner(out);
    out += "%ERROR:117: version cannot exceed " + std::to_string(changes.size()) +
           " for this object\n\n";
    return false;
  }
  const uint32_t e = changes[n - 1];
  deleted = EntryKind(e) == ChangeKind::Deleted;
  // Leaves text empty and still succeeds: showVersion turns this into an error, while diffVersions
  // compares the empty text.
  if (deleted) return true;
  Arena arena;
  std::vector<RegAttribute> attrs;
  if (ReadVersion(x, EntryIndex(e), f.path, arena, attrs) != BlobReader::Result::Found) {
    AppendBanner(out);
    out += "%ERROR:100: internal software error: the version could not be read\n\n";
    return false;
  }
  AppendAttributes(text, attrs);
  return true;
}

// The result is views into the given text, which must outlive it. Every line, the last too, must
// end in a newline: "a\nb\n" gives a and b, and an empty text gives none.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    out.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return out;
}

// A unified difference of two texts in one hunk of full context, by the longest common
// subsequence of their lines.
void appendDiff(std::string_view a, std::string_view b, std::string& out) {
  auto la = lines(a), lb = lines(b);
  const size_t n = la.size(), m = lb.size();
  std::vector<uint32_t> common((n + 1) * (m + 1), 0);
  // at(i, j) is the length of the longest common subsequence of the lines from i on in a and from
  // j on in b. The extra row and column stand for an empty rest and stay 0, so the table is filled
  // from the end backwards.
  auto at = [&](size_t i, size_t j) -> uint32_t& { return common[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      at(i, j) = la[i] == lb[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  out += "@@ -" + std::to_string(n == 0 ? 0 : 1) + "," + std::to_string(n) + " +" +
         std::to_string(m == 0 ? 0 : 1) + "," + std::to_string(m) + " @@\n";
  size_t i = 0, j = 0;
  // Walks forward along the table. On a tie the removal goes first: x, y against x, z gives " x",
  // "-y", "+z", as at(2, 1) and at(1, 2) are both 0.
  while (i < n || j < m) {
    if (i < n && j < m && la[i] == lb[j]) {
      out += ' ';
      out += la[i++];
      ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      out += '-';
      out += la[i++];
    } else {
      out += '+';
      out += lb[j++];
    }
    out += '\n';
  }
}

Outcome showVersion(const HistoryIndex& x, const Found& f, int n, std::string& out) {
  std::string text;
  bool deleted = false;
  // On failure versionText has written its own banner and error line; on success it writes nothing
  // to out, so the banner below comes once.
  if (!versionText(x, f, n, text, deleted, out)) return Outcome::Bad;
  AppendBanner(out);
  if (deleted) {
    out += "%ERROR:118: version " + std::to_string(n) + " of object \"" + f.ref +
           "\" is a deletion\n\n";
    return Outcome::Bad;
  }
  const uint32_t c = EntryIndex(x.PathChanges(f.path)[n - 1]);
  out += "% Version " + std::to_string(n) + " of object \"" + f.ref + "\"\n";
  out += "% This version was made by commit " + x.Hex(c) + " on " + timeOf(x.Commit(c)) + "\n";
  out += "% You can use \"--list-versions\" to get a list of versions for an object.\n\n";
  out += text;
  out += '\n';
  return Outcome::Found;
}

Outcome diffVersions(const HistoryIndex& x, const Found& f, int n, int m, std::string& out) {
  std::string a, b;
  bool deletedA = false, deletedB = false;
  // The || stops at the first failure, so at most one error line is written.
  if (!versionText(x, f, n, a, deletedA, out) || !versionText(x, f, m, b, deletedB, out))
    return Outcome::Bad;
  AppendBanner(out);
  // Must come before appendDiff, whose table takes (n + 1) * (m + 1) entries of four bytes, some
  // 16 MB at 2000 lines each.
  if (std::count(a.begin(), a.end(), '\n') > static_cast<long>(kMaxDiffLines) ||
      std::count(b.begin(), b.end(), '\n') > static_cast<long>(kMaxDiffLines)) {
    out += "%ERROR:120: answer too large: the versions are too long to compare\n\n";
    return Outcome::Bad;
  }
  out += "% Difference between version " + std::to_string(n) + " and " + std::to_string(m) +
         " of object \"" + f.ref + "\"\n";
  if (deletedA || deletedB) out += "% A deletion compares as an empty object.\n";
  out += '\n';
  appendDiff(a, b, out);
  out += '\n';
  return Outcome::Found;
}

}  // namespace

Outcome AnswerVersions(const RipeQuery& q, std::string& out, size_t cap) {
  HistoryIndexer* indexer = RunningIndexer();
  auto snap = indexer ? indexer->Current() : nullptr;
  if (!snap || snap->index->Commits() == 0) {
    AppendBanner(out);
    out +=
        "%ERROR:100: internal software error: the history is not indexed yet, try again "
        "shortly\n\n";
    return Outcome::Bad;
  }
  const HistoryIndex& x = *snap->index;
  std::vector<Found> found = objectsNamed(x, q);
  if (found.empty()) {
    AppendBanner(out);
    out += "%ERROR:101: no entries found\n\n";
    return Outcome::NotFound;
  }
  // Show and diff use found[0] alone, so a key filed under several types is refused; a list takes
  // them all.
  if (q.versions != VersionQuery::List && found.size() > 1) {
    AppendBanner(out);
    out += "%ERROR:109: invalid combination of flags passed: more than one object is named " +
           q.search + ", give its type with -T\n\n";
    return Outcome::Bad;
  }
  switch (q.versions) {
    case VersionQuery::Show:
      return showVersion(x, found[0], q.version, out);
    case VersionQuery::Diff:
      return diffVersions(x, found[0], q.version, q.versionTo, out);
    case VersionQuery::List:
    case VersionQuery::None:
      break;
  }
  AppendBanner(out);
  for (const Found& f : found) {
    listVersions(x, f, out);
    // Tested after each whole listing, so the text can pass the cap before this stops it, and what
    // was written stays ahead of the error line.
    if (out.size() > cap) {
      out += "%ERROR:120: answer too large: narrow the query\n\n";
      return Outcome::Bad;
    }
  }
  return Outcome::Found;
}

}  // namespace morvane::whois
