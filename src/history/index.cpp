/*
 * Builds the history index and answers lookups on it. HistoryBuilder works on its own copy of the
 * base index: Add appends commits and their changes in line order, SetMergeAuthor notes authors
 * that differ from the merge's own, and Finish regroups the changes by path and sorts the tables
 * of hashes and merge authors. Lookups by hash or by path history rest on those tables, so they
 * hold for added commits only after Finish. A path's state at a commit is never stored: it comes
 * from a binary search for its last change up to that commit.
 */
#include "history/index.hpp"

#include <algorithm>
#include <functional>

namespace morvane {

namespace {

// Takes digits of either case, so an abbreviation typed in capitals still matches. FindCommit
// relies on the -1 to refuse other characters.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares the first hex.size() digits of `hash` with `hex` (valid digits).
int comparePrefix(const std::array<uint8_t, 32>& hash, std::string_view hex) {
  for (size_t i = 0; i < hex.size(); ++i) {
    // Each byte holds two digits, high half first: for 0xa3 digit 0 is a and digit 1 is 3. This
    // lets a prefix have an odd number of digits.
    int d = (hash[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xf;
    int want = nibble(hex[i]);
    if (d != want) return d < want ? -1 : 1;
  }
  return 0;
}

void appendHex(std::string& out, const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t b = 0; b < n; ++b) {
    out += kDigits[bytes[b] >> 4];
    out += kDigits[bytes[b] & 0xf];
  }
}

// Appends the bytes of the hexadecimal `hex` (valid, even length).
void appendBytes(std::vector<uint8_t>& out, std::string_view hex) {
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
}

size_t hashOf(std::string_view s) {
  return std::hash<std::string_view>{}(s);
}

// Counts the capacity, not the size, since memory reserved but unused is held as well.
template <typename T>
size_t bytesOf(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

// Modified is also the answer for a value outside the enumeration, which two bits of an entry
// could hold.
std::string_view ChangeName(ChangeKind k) {
  switch (k) {
    case ChangeKind::Added:
      return "added";
    case ChangeKind::Deleted:
      return "deleted";
    case ChangeKind::Modified:
      break;
  }
  return "modified";
}

std::string HistoryIndex::Hex(uint32_t i) const {
  std::string out;
  appendHex(out, commits_[i].hash.data(), hashSize_);
  return out;
}

HistoryIndex::Found HistoryIndex::FindCommit(std::string_view hex, uint32_t& out) const {
  // The upper limit keeps comparePrefix within the bytes of a hash: 40 digits for a hash of 20
  // bytes.
  if (hex.size() < 7 || hex.size() > static_cast<size_t>(hashSize_) * 2) return Found::No;
  for (char c : hex)
    if (nibble(c) < 0) return Found::No;
  // The hashes are sorted, so those that share a prefix are neighbours. The search finds the first
  // of them, and a look at the next one is enough to tell whether the prefix is ambiguous.
  auto it = std::lower_bound(
      byHash_.begin(), byHash_.end(), hex,
      [&](uint32_t c, std::string_view h) { return comparePrefix(commits_[c].hash, h) < 0; });
  if (it == byHash_.end() || comparePrefix(commits_[*it].hash, hex) != 0) return Found::No;
  if (it + 1 != byHash_.end() && comparePrefix(commits_[*(it + 1)].hash, hex) == 0)
    return Found::Ambiguous;
  out = *it;
  return Found::Yes;
}

std::string_view HistoryIndex::Path(uint32_t id) const {
  // A path begins where the one before it ends: with ends 5 and 12, path 1 is the 7 bytes from
  // offset 5.
  uint32_t begin = id == 0 ? 0 : pathEnds_[id - 1];
  return std::string_view(pathTexts_).substr(begin, pathEnds_[id] - begin);
}

// The slot that holds `path`, or the free slot where it belongs.
uint32_t HistoryIndex::slotOf(std::string_view path) const {
  // The mask needs a table size that is a power of two, which grow() keeps. The probing ends
  // because at least half of the slots are free.
  const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
  for (uint32_t s = static_cast<uint32_t>(hashOf(path)) & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0 || Path(slots_[s] - 1) == path) return s;
  }
}

bool HistoryIndex::FindPath(std::string_view path, uint32_t& out) const {
  // Without this test an index that has no paths would probe an empty table.
  if (slots_.empty()) return false;
  uint32_t s = slotOf(path);
  if (slots_[s] == 0) return false;
  out = slots_[s] - 1;
  return true;
}

std::span<const uint32_t> HistoryIndex::PathChanges(uint32_t id) const {
  return std::span<const uint32_t>(pathChanges_)
      .subspan(pathFirst_[id], pathFirst_[id + 1] - pathFirst_[id]);
}

std::span<const uint32_t> HistoryIndex::CommitChanges(uint32_t c) const {
  // The last commit has no successor to mark its end, so its changes run to the end of the list.
  uint32_t end = c + 1 < commits_.size() ? commits_[c + 1].firstChange
                                         : static_cast<uint32_t>(commitChanges_.size());
  return std::span<const uint32_t>(commitChanges_)
      .subspan(commits_[c].firstChange, end - commits_[c].firstChange);
}

bool HistoryIndex::lastChange(uint32_t path, uint32_t c, size_t& at) const {
  auto changes = PathChanges(path);
  // Finds the first change after commit `c`; the one before it is the answer. With changes at
  // commits 2, 5 and 9, c = 7 gives the change of 5, and c = 1 gives none.
  auto it = std::upper_bound(changes.begin(), changes.end(), c,
                             [](uint32_t commit, uint32_t e) { return commit < EntryIndex(e); });
  if (it == changes.begin()) return false;
  // The position counts from the start of pathChanges_, not of the path's own span, so it also
  // finds the object in pathBlobs_.
  at = pathFirst_[path] + static_cast<size_t>(it - changes.begin()) - 1;
  return true;
}

bool HistoryIndex::ExistsAt(uint32_t path, uint32_t c) const {
  size_t at = 0;
  return lastChange(path, c, at) && EntryKind(pathChanges_[at]) != ChangeKind::Deleted;
}

bool HistoryIndex::BlobAt(uint32_t path, uint32_t c, std::string& hex) const {
  size_t at = 0;
  if (!lastChange(path, c, at) || EntryKind(pathChanges_[at]) == ChangeKind::Deleted) return false;
  hex.clear();
  // Digits are all zero when the log gave no object name of the expected length for the change.
  appendHex(hex, &pathBlobs_[at * hashSize_], hashSize_);
  return true;
}

std::string_view HistoryIndex::ChangeAuthor(uint32_t c, uint32_t path) const {
  // Needs mergeAuthors_ in the order of commit, then path, which Finish sets up.
  auto it = std::lower_bound(mergeAuthors_.begin(), mergeAuthors_.end(), std::pair(c, path),
                             [](const MergeAuthor& m, std::pair<uint32_t, uint32_t> k) {
                               return std::pair(m.commit, m.path) < k;
                             });
  if (it != mergeAuthors_.end() && it->commit == c && it->path == path) return Text(it->author);
  return Text(commits_[c].author);
}

size_t HistoryIndex::MemoryBytes() const {
  return sizeof(*this) + texts_.capacity() + bytesOf(commits_) + bytesOf(commitChanges_) +
         bytesOf(byHash_) + pathTexts_.capacity() + bytesOf(pathEnds_) + bytesOf(slots_) +
         bytesOf(pathFirst_) + bytesOf(pathChanges_) + bytesOf(pathBlobs_) + bytesOf(mergeAuthors_);
}

// The base is copied whole, so its readers are not disturbed. Path ids and commit indices of the
// base stay valid in the new index. baseChanges_ reads index_, which must therefore be declared
// before it.
HistoryBuilder::HistoryBuilder(const HistoryIndex* base)
    : index_(base ? std::make_shared<HistoryIndex>(*base) : std::make_shared<HistoryIndex>()),
      baseChanges_(index_->commitChanges_.size()) {}

// Gives an offset, not a pointer, because the buffer may move as it grows.
TextRef HistoryBuilder::text(std::string_view s) {
  TextRef r{static_cast<uint32_t>(index_->texts_.size()), static_cast<uint32_t>(s.size())};
  index_->texts_.append(s);
  return r;
}

// Doubles the table of paths when it is half full.
void HistoryBuilder::grow() {
  HistoryIndex& x = *index_;
  // Room is counted for one more path: 1024 slots suffice while there are 511 paths, and with 512
  // the table doubles to 2048.
  if (x.slots_.size() >= 2 * (x.pathEnds_.size() + 1)) return;
  x.slots_.assign(std::max<size_t>(1024, x.slots_.size() * 2), 0);
  // A slot depends on the mask, so every path is placed anew; its id does not change.
  for (uint32_t id = 0; id < x.pathEnds_.size(); ++id) x.slots_[x.slotOf(x.Path(id))] = id + 1;
}

uint32_t HistoryBuilder::internPath(std::string_view p) {
  HistoryIndex& x = *index_;
  // Must come before slotOf: growing moves the slots, and the first path needs a table to look in.
  grow();
  uint32_t s = x.slotOf(p);
  if (x.slots_[s] != 0) return x.slots_[s] - 1;
  std::string_view dir = p.substr(0, p.find('/'));
  if (std::find(x.dirs_.begin(), x.dirs_.end(), dir) == x.dirs_.end()) x.dirs_.emplace_back(dir);
  x.pathTexts_.append(p);
  x.pathEnds_.push_back(static_cast<uint32_t>(x.pathTexts_.size()));
  // The number of paths after the addition is the new id plus one, just what a slot holds: the
  // first path has id 0 and slot value 1.
  x.slots_[s] = static_cast<uint32_t>(x.pathEnds_.size());
  return x.slots_[s] - 1;
}

void HistoryBuilder::Add(const LogCommit& c) {
  HistoryIndex& x = *index_;
  CommitInfo info;
  // 40 digits give 20 bytes. The objects are stored with the same width, so one index holds hashes
  // of one length.
  x.hashSize_ = static_cast<uint8_t>(c.hash.size() / 2);
  for (size_t b = 0; b < x.hashSize_; ++b)
    info.hash[b] = static_cast<uint8_t>(nibble(c.hash[2 * b]) << 4 | nibble(c.hash[2 * b + 1]));
  info.time = c.time;
  // A name is usually that of the commit before: stored once for a run of one person's commits.
  const CommitInfo* prev = x.commits_.empty() ? nullptr : &x.commits_.back();
  auto name = [&](std::string_view s) {
    if (prev && x.Text(prev->author) == s) return prev->author;
    if (prev && x.Text(prev->committer) == s) return prev->committer;
    return text(s);
  };
  info.author = name(c.author);
  info.committer = name(c.committer);
  info.subject = text(c.subject);
  // Taken before the changes are added. A commit with no kept change gets an empty range, as the
  // next commit starts at the same place.
  info.firstChange = static_cast<uint32_t>(x.commitChanges_.size());
  for (const LogCommit::Change& ch : c.changes) {
    std::string_view p = IndexedPath(ch.path);
    if (p.empty()) continue;
    ChangeKind k = ch.status == 'A'   ? ChangeKind::Added
                   : ch.status == 'D' ? ChangeKind::Deleted
                                      : ChangeKind::Modified;
    // Path 5 modified becomes 5 << 2 | 1 = 21. The kind takes two bits, which leaves 30 for the
    // id.
    x.commitChanges_.push_back(internPath(p) << 2 | static_cast<uint32_t>(k));
    // Every change has its object's bytes, so that the list stays in step with the changes.
    if (ch.blob.size() == 2 * x.hashSize_)
      appendBytes(newBlobs_, ch.blob);
    else
      newBlobs_.resize(newBlobs_.size() + x.hashSize_);
  }
  x.commits_.push_back(info);
}

void HistoryBuilder::SetMergeAuthor(uint32_t commit, std::string_view path,
                                    std::string_view author) {
  HistoryIndex& x = *index_;
  uint32_t id = 0;
  // Nothing is stored for an unknown path or for the commit's own author, since ChangeAuthor falls
  // back to the latter. The commit must have been added already.
  if (!x.FindPath(path, id) || x.Text(x.commits_[commit].author) == author) return;
  x.mergeAuthors_.push_back({commit, id, text(author)});
}

// Hands the index over and leaves the builder without one, so this must be the last call on it.
std::shared_ptr<const HistoryIndex> HistoryBuilder::Finish() {
  HistoryIndex& x = *index_;
  const size_t h = x.hashSize_;
  // The changes by path: each path's changes of the base, then those of the commits added (a
  // counting sort, which keeps each path's changes in commit order).
  const uint32_t paths = x.Paths();
  const uint32_t basePaths =
      x.pathFirst_.empty() ? 0 : static_cast<uint32_t>(x.pathFirst_.size() - 1);
  std::vector<uint32_t> first(paths + 1, 0);
  // Counts go one place up so that the running sum turns them into starts: counts 2, 0, 3 become
  // 0, 2, 2, 5.
  for (uint32_t p = 0; p < basePaths; ++p) first[p + 1] = x.pathFirst_[p + 1] - x.pathFirst_[p];
  for (size_t i = baseChanges_; i < x.commitChanges_.size(); ++i)
    ++first[EntryIndex(x.commitChanges_[i]) + 1];
  for (uint32_t p = 0; p < paths; ++p) first[p + 1] += first[p];
  std::vector<uint32_t> changes(x.commitChanges_.size());
  std::vector<uint8_t> blobs(changes.size() * h);
  // The next free place of each path, moved on as its changes are written.
  std::vector<uint32_t> at(first.begin(), first.end() - 1);
  for (uint32_t p = 0; p < basePaths; ++p) {
    const uint32_t b = x.pathFirst_[p], n = x.pathFirst_[p + 1] - b;
    std::copy_n(x.pathChanges_.begin() + b, n, changes.begin() + at[p]);
    std::copy_n(x.pathBlobs_.begin() + b * h, n * h, blobs.begin() + at[p] * h);
    at[p] += n;
  }
  // The commit that change `i` belongs to. It only moves forward, past the base's commits and
  // those without changes: with first changes 0, 3, 3, 5, change 3 belongs to commit 2.
  uint32_t c = 0;
  for (size_t i = baseChanges_; i < x.commitChanges_.size(); ++i) {
    while (c + 1 < x.Commits() && x.commits_[c + 1].firstChange <= i) ++c;
    const uint32_t e = x.commitChanges_[i], p = EntryIndex(e);
    // The entry now names the commit instead of the path and keeps the kind: a deletion by commit
    // 7 is 7 << 2 | 2 = 30.
    changes[at[p]] = c << 2 | (e & 3);
    // newBlobs_ begins with the first added change, hence the subtraction.
    std::copy_n(newBlobs_.begin() + (i - baseChanges_) * h, h, blobs.begin() + at[p] * h);
    ++at[p];
  }
  x.pathFirst_ = std::move(first);
  x.pathChanges_ = std::move(changes);
  x.pathBlobs_ = std::move(blobs);
  x.byHash_.resize(x.Commits());
  for (uint32_t i = 0; i < x.Commits(); ++i) x.byHash_[i] = i;
  // Byte order is also the order of the hexadecimal digits, as the search in FindCommit requires.
  std::sort(x.byHash_.begin(), x.byHash_.end(),
            [&](uint32_t a, uint32_t b) { return x.commits_[a].hash < x.commits_[b].hash; });
  std::sort(x.mergeAuthors_.begin(), x.mergeAuthors_.end(),
            [](const HistoryIndex::MergeAuthor& a, const HistoryIndex::MergeAuthor& b) {
              return std::pair(a.commit, a.path) < std::pair(b.commit, b.path);
            });
  x.texts_.shrink_to_fit();
  x.pathTexts_.shrink_to_fit();
  x.commits_.shrink_to_fit();
  x.commitChanges_.shrink_to_fit();
  std::shared_ptr<const HistoryIndex> done = std::move(index_);
  return done;
}

// The result is a view into the argument and lives no longer than its text. "data/route/x/y" and
// "data/route/" both give an empty one.
std::string_view IndexedPath(std::string_view p) {
  constexpr std::string_view kData = "data/";
  if (!p.starts_with(kData)) return {};
  p.remove_prefix(kData.size());
  size_t slash = p.find('/');
  // A file right below the data directory (a filter list) or deeper than a type's directory
  // is not an object; neither is a name that begins with ".".
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == p.size()) return {};
  if (p.find('/', slash + 1) != std::string_view::npos) return {};
  // The tests above leave both names at least one character, so both reads are in range.
  if (p[slash + 1] == '.' || p[0] == '.') return {};
  return p;
}

std::string_view TypeDirectory(std::string_view type) {
  return type == "domain" ? std::string_view("dns") : type;
}

// Undoes TypeDirectory for "dns"; other names pass through unchanged in both.
std::string_view DirectoryType(std::string_view dir) {
  return dir == "dns" ? std::string_view("domain") : dir;
}

}  // namespace morvane
