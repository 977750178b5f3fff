#include "history/indexer.hpp"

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

// Streams the log of `range` into `builder`; `firstParent` is the first parent of the oldest
// commit listed (empty when it has none).
bool HistoryIndexer::readLog(const std::string& range, HistoryBuilder& builder,
                             std::string& firstParent, std::string& error) {
  GitProcess git;
  if (!git.Start(gitPath_, LogArguments(range), regDir_)) {
    error = "git log: " + git.Error();
    return false;
  }
  LogParser parser;
  bool first = true;
  auto emit = [&](LogCommit& c) {
    if (first) firstParent = c.parents.empty() ? "" : c.parents[0];
    first = false;
    if (c.parents.size() > 1) {
      Merge m{builder.Commits(), c.parents[0], c.parents[1], {}};
      for (const auto& ch : c.changes)
        if (!IndexedPath(ch.path).empty()) m.paths.push_back(ch.path);
      if (!m.paths.empty()) merges_.push_back(std::move(m));
    }
    builder.Add(c);
    indexed_.store(builder.Commits());
  };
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
  // Only the commits after the old tip, when it is the first parent of the oldest of them.
  if (old && !old->tip.empty()) {
    merges_.clear();
    HistoryBuilder builder(old->index.get());
    const std::string range = old->tip + ".." + tip;
    std::string firstParent, ignored;
    uint32_t n = 0;
    indexed_.store(old->index->Commits());
    if (count(range, n, ignored)) {
      total_.store(old->index->Commits() + n);
      if (n > 0 && readLog(range, builder, firstParent, ignored) && firstParent == old->tip &&
          builder.Commits() == old->index->Commits() + n && mergeAuthors(builder, ignored))
        built = builder.Finish();
    }
    if (!built)
      log::Info("History is rebuilt: the indexed commit is not on the first-parent line",
                {{"previous", old->tip}, {"current", tip}});
  }
  if (!built) {
    merges_.clear();
    HistoryBuilder builder(nullptr);
    std::string firstParent;
    uint32_t n = 0;
    indexed_.store(0);
    if (!count(tip, n, error)) return false;
    total_.store(n);
    if (!readLog(tip, builder, firstParent, error)) return false;
    if (!mergeAuthors(builder, error)) return false;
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
  }
}

}  // namespace morvane
