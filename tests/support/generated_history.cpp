/*
 * Builds a git history of small registry changes from a seed and notes, for each commit, which
 * objects it touches and whether it calls for a whole load. Base() fills the in-memory tree from
 * the fixture and must run before Commits(), which edits that tree through put() and del(). These
 * collect the pending changes and touched paths until commit() turns them into fast-import text
 * and one HistoryCommit, then clears them. WriteGeneratedHistory() feeds the text to git, reads
 * the hashes back by mark number and leaves the repository at the base commit.
 */
#include "support/generated_history.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "support/history_generator.hpp"
#include "support/object_text.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace morvane::test {

namespace history {

namespace {

constexpr long kFirstDate = 1767225600;  // 2026-01-01, one minute per commit after it

}  // namespace

// Domains are the one type whose directory has another name, so "dns" becomes "domain" in registry
// paths while file paths keep "dns".
std::string typeOfDir(const std::string& dir) {
  return dir == "dns" ? "domain" : dir;
}

// "data/dns/x.kyvo" -> {"dns", "x.kyvo"}; empty for files that are not in a type directory.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  if (!path.starts_with("data/")) return {};
  const std::string rest = path.substr(5);
  const size_t slash = rest.find('/');
  // Exactly one slash may follow "data/": both "data/readme" and "data/dns/sub/x" give an empty
  // pair, which callers test through the directory part.
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return {};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

// The first word of each key line's value: what a link names.
std::vector<std::string> namedValues(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    // Lines that start with a space or '+' continue the value above, so a colon inside them does
    // not make them key lines.
    if (line.empty() || line[0] == ' ' || line[0] == '+' || colon == std::string::npos) continue;
    const size_t v = line.find_first_not_of(' ', colon + 1);
    if (v == std::string::npos) continue;
    // Without a space after the value, find() returns npos and the count stays huge, which
    // substr() cuts to the end of the line. "mnt-by: KYVO-MNT" gives "KYVO-MNT", and "origin: AS1
    // x" gives "AS1".
    out.push_back(line.substr(v, line.find(' ', v) - v));
  }
  return out;
}

// Replaces the value of the first line of `key` (appends one when there is none).
std::string setValue(const std::string& text, const std::string& key, const std::string& value) {
  const std::string head = key + ":";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the text's size. The std::min below then keeps the
    // tail's start in range, as substr() throws when it starts past the end.
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, head.size(), head) == 0)
      return text.substr(0, at) + KeyLine(key, value) + text.substr(std::min(end + 1, text.size()));
    at = end + 1;
  }
  return text + KeyLine(key, value);
}

// Removes every line of `key` with `value`.
std::string dropLines(const std::string& text, const std::string& key, const std::string& value) {
  // The match is on the exact text KeyLine() builds, so a line with the same key and value but
  // other spacing is kept.
  const std::string line = KeyLine(key, value);
  std::string out = text;
  for (size_t at; (at = out.find(line)) != std::string::npos;) out.erase(at, line.size());
  return out;
}

std::vector<std::string> Generator::objects(const std::string& dir) const {
  std::vector<std::string> out;
  const std::string prefix = "data/" + dir + "/";
  // The map is sorted, so all paths with the prefix lie together from lower_bound() on and the
  // names come out in order. That fixed order keeps a seed's choices repeatable.
  for (auto it = st_.files.lower_bound(prefix); it != st_.files.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    const std::string name = it->first.substr(prefix.size());
    if (name.find('/') == std::string::npos && !name.starts_with('.') &&
        !st_.links.count(it->first))
      out.push_back(name);
  }
  return out;
}

std::string Generator::any() {
  static const char* dirs[] = {"person",   "mntner", "aut-num", "route", "route6",      "inetnum",
                               "inet6num", "dns",    "as-set",  "role",  "organisation"};
  // The directory is drawn first and the name second, so a small directory is drawn as often as a
  // large one. An empty one causes another draw, so at least one of these directories must hold an
  // object or the loop does not end.
  for (;;) {
    const std::string dir = dirs[rng_.Below(std::size(dirs))];
    const std::string name = pick(dir);
    if (!name.empty()) return path(dir, name);
  }
}

// The object of `dir` that most lines of other objects name.
std::string Generator::mostNamed(const std::string& dir) const {
  // Values are counted by bare name, whatever key or type they belong to, and an object's own
  // lines count too. On a tie the first name in order wins; an empty directory gives an empty
  // string.
  std::map<std::string, int> count;
  for (const auto& [p, content] : st_.files)
    if (!st_.links.count(p))
      for (const std::string& v : namedValues(content)) ++count[v];
  std::string best;
  for (const std::string& name : objects(dir))
    if (best.empty() || count[name] > count[best]) best = name;
  return best;
}

// Whether a type the schema names has no directory.
bool Generator::lacksTypeDir() const {
  for (const std::string& schema : objects("schema")) {
    const std::string& t = st_.files.at(path("schema", schema));
    const size_t ref = t.find("\nref:");
    if (ref == std::string::npos) continue;
    const size_t v = t.find("kyvo.", ref);
    // The 5 is the length of "kyvo.": a ref line ending in "kyvo.route" gives "route", up to the
    // end of the line.
    const std::string type = t.substr(v + 5, t.find('\n', v) - v - 5);
    const std::string prefix = "data/" + (type == "domain" ? std::string("dns") : type) + "/";
    // Git keeps no empty directories, so a type has one only while some file lies under its
    // prefix. The closing slash keeps "data/route6/..." from counting for "route".
    auto it = st_.files.lower_bound(prefix);
    if (it == st_.files.end() || !it->first.starts_with(prefix)) return true;
  }
  return false;
}

// Adds the registry paths of the file and of every object its content names.
void Generator::touch(const std::string& p, const std::string& content) {
  auto [dir, name] = splitPath(p);
  if (!dir.empty()) touched_.insert(typeOfDir(dir) + "/" + name);
  // A value is looked up by name in every type directory but the schema, so a name held by both a
  // person and a mntner touches both. Only files present in the tree at the time of the call are
  // found.
  for (const std::string& v : namedValues(content))
    for (const auto& [q, c] : st_.files) {
      auto [d, n] = splitPath(q);
      if (n == v && d != "schema") touched_.insert(typeOfDir(d) + "/" + n);
    }
}

void Generator::put(const std::string& p, const std::string& content, bool link) {
  // The old content is touched before it is overwritten and the new content afterwards, so an
  // object that loses a back-link is listed as well as one that gains it.
  if (has(p)) touch(p, text(p));
  st_.files[p] = content;
  if (link)
    st_.links.insert(p);
  else
    st_.links.erase(p);
  // One entry per path: if a commit changes a file twice, only its last content reaches the
  // stream.
  changes_[p] = content;
  if (link) linkChanges_.insert(p);
  // A link's content is its target path, not key lines, so no names are read from it.
  touch(p, link ? "" : content);
}

void Generator::del(const std::string& p) {
  if (!has(p)) return;
  // This has to come before the path leaves links below, or the removal of a link would go
  // unnoticed.
  linkGone_ = linkGone_ || st_.links.count(p);
  touch(p, text(p));
  st_.files.erase(p);
  st_.links.erase(p);
  // An empty optional marks a deletion, which commit() writes as a "D" line.
  changes_[p] = std::nullopt;
}

void Generator::commit(const std::string& wholeLoad, int from) {
  // Marks count from 1 and out_ from 0, so the commit at out_[10] gets mark 11 and a date 600
  // seconds after the first. WriteGeneratedHistory() relies on this offset to match hashes to
  // commits.
  const int mark = static_cast<int>(out_.size()) + 1;
  const long date = kFirstDate + 60L * static_cast<long>(out_.size());
  const std::string who = "Member " + std::to_string(out_.size() % 7) + " <member" +
                          std::to_string(out_.size() % 7) + "@example.invalid> ";
  stream_ += "commit refs/heads/master\nmark :" + std::to_string(mark) + "\n";
  stream_ += "author " + who + std::to_string(date) + " +0000\n";
  stream_ += "committer Gen Committer <gen@example.invalid> " + std::to_string(date) + " +0000\n";
  // The length counts bytes and includes the newline added to the subject.
  stream_ += "data " + std::to_string(subject_.size() + 1) + "\n" + subject_ + "\n";
  // `from` is an index into out_, so 24 becomes "from :25". A negative value means the commit just
  // before, and the very first commit gets no parent.
  if (from >= 0)
    stream_ += "from :" + std::to_string(from + 1) + "\n";
  else if (mark > 1)
    stream_ += "from :" + std::to_string(mark - 1) + "\n";
  for (const auto& [p, content] : changes_) {
    if (!content) {
      stream_ += "D " + p + "\n";
      continue;
    }
    // Mode 120000 is a symbolic link, whose data is its target; 100644 is a plain file.
    stream_ += (linkChanges_.count(p) ? "M 120000 inline " : "M 100644 inline ") + p + "\n";
    // The newline after the content lies outside the counted bytes: it ends the data command and
    // does not become part of the file.
    stream_ += "data " + std::to_string(content->size()) + "\n" + *content + "\n";
  }
  HistoryCommit c;
  c.subject = subject_;
  c.wholeLoad = wholeLoad;
  // A link's target may change without the link: while the loaded commit holds one, every
  // reload reads everything.
  if (c.wholeLoad.empty() && hadLinks_) c.wholeLoad = "links held";
  // A type directory the loaded commit lacks may come back with any commit.
  if (c.wholeLoad.empty() && lackedTypeDir_) c.wholeLoad = "type directory";
  // This and hadLinks_ are renewed only after the tests above have read them, since those ask
  // about the commit loaded before this one. A link added in commit 5 makes 5 "link changed" and 6
  // "links held", if no earlier reason applies.
  lackedTypeDir_ = lacksTypeDir();
  if (c.wholeLoad.empty() && (!linkChanges_.empty() || linkGone_)) c.wholeLoad = "link changed";
  hadLinks_ = !st_.links.empty();
  linkGone_ = false;
  c.touched.assign(touched_.begin(), touched_.end());
  out_.push_back(std::move(c));
  changes_.clear();
  linkChanges_.clear();
  touched_.clear();
  subject_.clear();
}

// A coherent few hundred objects of the generated fixture: every 24th route, route6, address
// block, domain, set and tinc-key, the schema, the registry and the blocks of numbers, the
// objects of the root zone's core, and what they name, two links deep.
void Generator::Base() {
  const std::string root = FixturePath("generated") + "/data";
  std::map<std::string, std::string> all;
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    const std::string rel = "data/" + fs::relative(f.path(), root).string();
    all[rel] = ReadFile(f.path().string());
    auto [dir, name] = splitPath(rel);
    // A name can occur in several type directories, so each maps to a list of paths.
    if (!dir.empty()) byName[name].push_back(rel);
  }
  std::set<std::string> chosen;
  std::map<std::string, int> seen;
  for (const auto& [p, content] : all) {
    auto [dir, name] = splitPath(p);
    if (dir.empty() || dir == "schema" || dir == "registry" || dir == "as-block") {
      chosen.insert(p);
    } else if (std::set<std::string>{"route", "route6", "inetnum", "inet6num", "dns", "as-set",
                                     "route-set", "tinc-key"}
                   .count(dir)) {
      // Counted per directory in path order from zero, so the first object is always taken: 50
      // routes give numbers 0, 24 and 48.
      if (seen[dir]++ % 24 == 0) chosen.insert(p);
    }
  }
  for (const char* core :
       {"KYVO-MNT", "NOC-KYVO", "kyvo", "recursive-servers.kyvo", "delegation-servers.kyvo",
        "172.20.0.0_16", "172.21.0.0_16", "172.22.0.0_16", "172.23.0.0_16", "172.31.0.0_16",
        "10.0.0.0_8", "fd00::_8"})
    for (const std::string& p : byName[core]) chosen.insert(p);
  std::set<std::string> frontier = chosen;
  for (int depth = 0; depth < 2; ++depth) {
    std::set<std::string> next;
    for (const std::string& p : frontier) {
      if (splitPath(p).first == "schema") continue;
      // Only objects not chosen before enter the next round, so links that form a circle are
      // followed once and each object is expanded at most once.
      for (const std::string& v : namedValues(all[p]))
        for (const std::string& q : byName[v])
          if (chosen.insert(q).second) next.insert(q);
    }
    frontier = std::move(next);
  }
  for (const std::string& p : chosen) put(p, all[p]);
  // The base has no earlier state to differ from, so its touched list is left empty.
  touched_.clear();
  note("base");
  commit();
}

void Generator::Commits(int count) {
  for (int i = 1; i <= count; ++i) {
    // People named ahead of time are added once their commit number is reached. Those due after
    // the last commit never appear, and their links stay dangling.
    for (auto it = late_.begin(); it != late_.end();) {
      if (it->first > i) {
        ++it;
        continue;
      }
      addPerson(it->second);
      note("add person/" + it->second + ", named before it existed");
      it = late_.erase(it);
    }
    const std::string wholeLoad = special(i, count);
    // A subject already set here means this commit has its change, a late person or one from
    // special(), so no random ones are mixed in.
    const bool plain = subject_.empty();
    if (plain) {
      const int changes = rng_.Chance(20) ? 2 + static_cast<int>(rng_.Below(3)) : 1;
      for (int c = 0; c < changes; ++c) randomChange();
    }
    // The stream applies changes to the parent's tree, so at the fork they must be relative to the
    // state saved six commits earlier. With a fork at 30, commit 30 follows 24, and 25 to 29 drop
    // out of the branch's history while keeping their hashes.
    commit(wholeLoad, i == forkAt(count) ? forkAt(count) - 6 : -1);
    if (i == forkAt(count) - 6) saved_ = st_;
    // Two commits in one refresh now and then, never into one of the fixed ones.
    out_.back().withNext = joinNext_ || (plain && !specialAt(i + 1, count) && rng_.Chance(20));
    joinNext_ = false;
  }
}

void Generator::randomChange() {
  // The bounds are cumulative, so each gap is a weight in a hundred: 18 for remarks, 6 for a new
  // person, 8 for a deletion, and the last 4 for badLines(). With nothing deleted yet, the share
  // for bringing back falls through to renaming.
  const size_t r = rng_.Below(100);
  if (r < 18) return editRemarks(any());
  if (r < 24) {
    addPerson("GEN" + std::to_string(++serial_) + "-KYVO");
    return note("add a person");
  }
  if (r < 32) {
    const std::string p = any();
    deleted_.emplace_back(p, text(p));
    del(p);
    return note("delete " + p);
  }
  if (r < 36 && !deleted_.empty()) {
    const size_t k = rng_.Below(deleted_.size());
    // Copied, not referenced, because the entry is erased on the next line.
    const auto [p, content] = deleted_[k];
    deleted_.erase(deleted_.begin() + static_cast<long>(k));
    // The path may have been filled again since the deletion; the newer object is then kept and
    // only edited.
    if (has(p)) return editRemarks(p);
    put(p, content);
    return note("bring back " + p);
  }
  if (r < 42) {
    // One draw at a time: the order in which arguments are evaluated is the compiler's.
    const std::string dir = rng_.Chance(50) ? "person" : "mntner";
    return renameObject(dir, rng_.Chance(50));
  }
  if (r < 56) return moveLink();
  if (r < 70) return changeRoute();
  if (r < 78) return changeDomain();
  if (r < 88) return changeAddressBlock();
  if (r < 93) return changeSet();
  if (r < 96) {
    const std::string name = "LATE" + std::to_string(++serial_) + "-KYVO";
    const std::string p = any();
    put(p, text(p) + KeyLine("tech-c", name));
    // out_ already holds the base, so inside commit i its size is i and the person is due between
    // i + 1 and i + 6, never in the commit that names it.
    late_.emplace_back(static_cast<int>(out_.size()) + 1 + static_cast<int>(rng_.Below(6)), name);
    return note(p + " names person/" + name + ", which does not exist yet");
  }
  badLines();
}
}  // namespace history

std::vector<HistoryCommit> WriteGeneratedHistory(const std::string& repo, uint64_t seed,
                                                 int commits) {
  history::Generator g(seed);
  g.Base();
  g.Commits(commits);
  fs::create_directories(repo);
  const std::string stream = repo + "/.history-stream";
  const std::string marks = repo + "/.history-marks";
  WriteFile(stream, g.Stream());
  if (Shell("git init -q -b master '" + repo + "' && git -C '" + repo +
            "' fast-import --quiet --force --export-marks='" + marks + "' < '" + stream + "'") != 0)
    throw std::runtime_error("git fast-import failed in " + repo);
  std::vector<HistoryCommit>& out = g.Out();
  const std::string text = ReadFile(marks);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    if (line.size() < 2 || line[0] != ':' || space == std::string::npos) continue;
    // A marks line is ":12 HASH"; the digits between colon and space give 12, and so out[11].
    // Going by the number makes the order of the lines irrelevant.
    const size_t index = std::stoul(line.substr(1, space - 1)) - 1;
    if (index < out.size()) out[index].hash = line.substr(space + 1);
  }
  fs::remove(stream);
  fs::remove(marks);
  // fast-import fills the object store and the branch but not the work tree. The reset checks out
  // the base and moves master back to it, so later commits are reached through the returned
  // hashes.
  if (Shell("git -C '" + repo + "' reset -q --hard " + out.front().hash) != 0)
    throw std::runtime_error("git reset failed in " + repo);
  // `out` refers to the generator's own list, so without the move it would be copied.
  return std::move(out);
}

}  // namespace morvane::test
