#include "history/indexer.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "history/git_process.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace morvane {

namespace {

// git walks the whole range before it prints the first commit of a reversed log: a generous
// wait for the first bytes, and for each further piece.
constexpr std::chrono::minutes kNoOutput{10};
constexpr size_t kReadSize = 1 << 16;
// A long line is read in at most this many pieces side by side.
constexpr size_t kMaxPieces = 4;

bool parseCount(std::string_view s, uint32_t& out) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty() || s.size() > 9) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

}  // namespace

HistoryIndexer::~HistoryIndexer() {
  Stop();
}

std::string HistoryIndexer::LastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

bool HistoryIndexer::count(const std::string& range, uint32_t& out, std::string& error) {
  ProcessResult run =
      RunProcess(gitPath_, {"rev-list", "--first-parent", "--count", range, "--"}, regDir_);
  if (run.ok && parseCount(run.out, out)) return true;
  error = "git rev-list: " + (run.ok ? std::string("unexpected output") : run.error);
  return false;
}

// The first-parent line of `tip`, oldest first.
bool HistoryIndexer::line(const std::string& tip, std::vector<std::string>& out,
                          std::string& error) {
  ProcessResult run =
      RunProcess(gitPath_, {"rev-list", "--first-parent", "--reverse", tip, "--"}, regDir_);
  if (!run.ok) {
    error = "git rev-list: " + run.error;
    return false;
  }
  for (size_t at = 0; at < run.out.size();) {
    size_t eol = run.out.find('\n', at);
    if (eol == std::string::npos) eol = run.out.size();
    if (eol > at) out.push_back(run.out.substr(at, eol - at));
    at = eol + 1;
  }
  return true;
}

// Runs the log of `range` and hands each commit to `emit` as it is read.
bool HistoryIndexer::streamLog(const std::string& range, const LogParser::Emit& emit,
                               std::string& error) {
  GitProcess git;
  if (!git.Start(gitPath_, LogArguments(range), regDir_)) {
    error = "git log: " + git.Error();
    return false;
  }
  LogParser parser;
  std::string buf;
  for (;;) {
    buf.clear();
    ssize_t n = git.Read(buf, kReadSize, kNoOutput);
    if (n < 0) {
      error = "git log: " + git.Error();
      return false;
    }
    if (n == 0) break;
    if (!parser.Feed(buf, emit)) {
      error = parser.Error();
      return false;
    }
  }
  if (!parser.Finish(emit)) {
    error = parser.Error();
    return false;
  }
  if (!git.Wait()) {
    error = "git log: " + git.Error();
    return false;
  }
  return true;
}

// Appends one commit of the line, noting a merge for its authors.
void HistoryIndexer::add(HistoryBuilder& builder, const LogCommit& c) {
  if (c.parents.size() > 1) {
    Merge m{builder.Commits(), c.parents[0], c.parents[1], {}};
    for (const auto& ch : c.changes)
      if (!IndexedPath(ch.path).empty()) m.paths.push_back(ch.path);
    if (!m.paths.empty()) merges_.push_back(std::move(m));
  }
  builder.Add(c);
}

// The commits after the old tip, when it is the first parent of the oldest of them.
bool HistoryIndexer::incremental(const HistorySnapshot& old, const std::string& tip,
                                 HistoryBuilder& builder) {
  const std::string range = old.tip + ".." + tip;
  const uint32_t before = old.index->Commits();
  std::string ignored;
  uint32_t n = 0;
  indexed_.store(before);
  if (!count(range, n, ignored) || n == 0) return false;
  total_.store(before + n);
  bool onLine = true, first = true;
  auto emit = [&](LogCommit& c) {
    if (first) onLine = !c.parents.empty() && c.parents[0] == old.tip;
    first = false;
    add(builder, c);
    indexed_.store(builder.Commits());
  };
  return streamLog(range, emit, ignored) && onLine && builder.Commits() == before + n &&
         mergeAuthors(builder, ignored);
}

// The whole line. git spends its time comparing each commit's trees with its parent's, so a
// long line is read in a few pieces side by side and added in order.
bool HistoryIndexer::fromNothing(const std::string& tip, HistoryBuilder& builder,
                                 std::string& error) {
  std::vector<std::string> commits;
  indexed_.store(0);
  if (!line(tip, commits, error)) return false;
  total_.store(static_cast<uint32_t>(commits.size()));
  const size_t pieces =
      commits.size() < pieceCommits_
          ? 1
          : std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, kMaxPieces);
  std::vector<std::vector<LogCommit>> read(pieces);
  std::vector<std::string> errors(pieces);
  std::vector<char> ok(pieces, 0);
  auto readPiece = [&](size_t i) {
    size_t begin = commits.size() * i / pieces, end = commits.size() * (i + 1) / pieces;
    if (begin == end) {
      ok[i] = 1;
      return;
    }
    std::string range =
        begin == 0 ? commits[end - 1] : commits[begin - 1] + ".." + commits[end - 1];
    auto emit = [&](LogCommit& c) {
      read[i].push_back(std::move(c));
      indexed_.fetch_add(1);
    };
    ok[i] = streamLog(range, emit, errors[i]) && read[i].size() == end - begin;
    if (ok[i] == 0 && errors[i].empty()) errors[i] = "git log: the line changed while it was read";
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < pieces; ++i) threads.emplace_back(readPiece, i);
  readPiece(0);
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < pieces; ++i) {
    if (ok[i] == 0) {
      error = errors[i];
      return false;
    }
    for (const LogCommit& c : read[i]) add(builder, c);
    std::vector<LogCommit>().swap(read[i]);
  }
  return mergeAuthors(builder, error);
}

// For each merge of the line, the author of the latest commit on the merged side that changed
// each file the merge changed: one log of the merged side per merge, newest first.
bool HistoryIndexer::mergeAuthors(HistoryBuilder& builder, std::string& error) {
  for (const Merge& m : merges_) {
    std::unordered_set<std::string> open(m.paths.begin(), m.paths.end());
    std::vector<std::string> args = LogArguments(m.first + ".." + m.second);
    std::erase(args, "--first-parent");
    std::erase(args, "--reverse");
    std::erase(args, "--diff-merges=first-parent");
    GitProcess git;
    if (!git.Start(gitPath_, args, regDir_)) {
      error = "git log: " + git.Error();
      return false;
    }
    LogParser parser;
    auto emit = [&](LogCommit& c) {
      for (const auto& ch : c.changes) {
        if (open.erase(ch.path) == 0) continue;
        builder.SetMergeAuthor(m.commit, IndexedPath(ch.path), c.author);
      }
    };
    std::string buf;
    ssize_t n;
    while (!open.empty() && (n = git.Read(buf, kReadSize, kNoOutput)) > 0) {
      if (!parser.Feed(buf, emit)) break;
      buf.clear();
    }
    parser.Finish(emit);
    // Cut short once every file has its author; the merge keeps its own author otherwise.
    git.Finish();
  }
  return true;
}

bool HistoryIndexer::update(const std::string& tip, std::string& error) {
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const HistorySnapshot> old = published_.load();
  if (old && old->tip == tip) return true;
  std::shared_ptr<const HistoryIndex> built;
  if (old && !old->tip.empty()) {
    merges_.clear();
    HistoryBuilder builder(old->index.get());
    if (incremental(*old, tip, builder)) built = builder.Finish();
    if (!built)
      log::Info("History is rebuilt: the indexed commit is not on the first-parent line",
                {{"previous", old->tip}, {"current", tip}});
  }
  if (!built) {
    merges_.clear();
    HistoryBuilder builder(nullptr);
    if (!fromNothing(tip, builder, error)) return false;
    built = builder.Finish();
  }
  auto snap = std::make_shared<HistorySnapshot>();
  snap->tip = built->Commits() == 0 ? std::string() : built->Hex(built->Commits() - 1);
  snap->index = std::move(built);
  indexed_.store(snap->index->Commits());
  total_.store(snap->index->Commits());
  published_.publish(std::move(snap));
  lastSeconds_.store(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return true;
}

bool HistoryIndexer::Update(const std::string& tip) {
  state_.store(State::Indexing);
  std::string error;
  bool ok = update(tip, error);
  {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = error;
  }
  if (!ok) log::Error("Failed to index history", {{"error", error}, {"commit", tip}});
  state_.store(ok ? State::Ready : State::Failed);
  return ok;
}

void HistoryIndexer::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void HistoryIndexer::Want(const std::string& tip) {
  std::lock_guard<std::mutex> lock(mu_);
  wanted_ = tip;
  cv_.notify_all();
}

void HistoryIndexer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void HistoryIndexer::run() {
  std::string done;
  for (;;) {
    std::string tip;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || (!wanted_.empty() && wanted_ != done); });
      if (stopping_) return;
      tip = wanted_;
    }
    // A failed update is tried again with the next commit loaded, not in a loop.
    Update(tip);
    done = tip;
    if (onUpdated_) onUpdated_();
  }
}

}  // namespace morvane
