// Building the history index from the working copy: the first time from nothing, afterwards
// from the index of the previous commit and the commits that followed it on the first-parent
// line; from nothing again when the old tip is no longer on that line (a force-push). Runs on a
// thread of its own, so neither the first answer nor any later one waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "history/index.hpp"
#include "platform/published.hpp"

namespace morvane {

// The published index and the commit hash it ends at.
struct HistorySnapshot {
  std::shared_ptr<const HistoryIndex> index;
  std::string tip;  // full hash of the last commit; empty for an empty index
};

class HistoryIndexer {
 public:
  enum class State { Off, Waiting, Indexing, Ready, Failed };

  // A line from nothing of `pieceCommits` commits or more is read in pieces side by side.
  HistoryIndexer(std::string gitPath, std::string regDir, size_t pieceCommits = 2000)
      : gitPath_(std::move(gitPath)), regDir_(std::move(regDir)), pieceCommits_(pieceCommits) {}
  ~HistoryIndexer();

  // Brings the index to `tip` in the calling task: incrementally when the published index's
  // tip is on the first-parent line of `tip`, otherwise from nothing. False, with the reason
  // in LastError(), when git fails; the index published before stays.
  bool Update(const std::string& tip);

  // Indexing on a thread of its own: Want names the newest commit loaded, the thread follows.
  void Start();
  void Want(const std::string& tip);
  // Called on the indexing thread after each update, with the index published then; set
  // before Start.
  void OnUpdated(std::function<void()> f) { onUpdated_ = std::move(f); }
  void Stop();

  std::shared_ptr<const HistorySnapshot> Current() const { return published_.load(); }
  State GetState() const { return state_.load(); }
  uint32_t Indexed() const { return indexed_.load(); }
  uint32_t Total() const { return total_.load(); }
  double LastSeconds() const { return lastSeconds_.load(); }
  std::string LastError() const;
  const std::string& GitPath() const { return gitPath_; }
  const std::string& RegDir() const { return regDir_; }

 private:
  bool update(const std::string& tip, std::string& error);
  bool streamLog(const std::string& range, const LogParser::Emit& emit, std::string& error);
  void add(HistoryBuilder& builder, const LogCommit& c);
  bool incremental(const HistorySnapshot& old, const std::string& tip, HistoryBuilder& builder);
  bool fromNothing(const std::string& tip, HistoryBuilder& builder, std::string& error);
  bool mergeAuthors(HistoryBuilder& builder, std::string& error);
  bool count(const std::string& range, uint32_t& out, std::string& error);
  bool line(const std::string& tip, std::vector<std::string>& out, std::string& error);
  void run();

  const std::string gitPath_, regDir_;
  const size_t pieceCommits_;
  Published<HistorySnapshot> published_;
  std::atomic<State> state_{State::Waiting};
  std::atomic<uint32_t> indexed_{0}, total_{0};
  std::atomic<double> lastSeconds_{0};

  struct Merge {
    uint32_t commit;
    std::string first, second;  // parents
    std::vector<std::string> paths;
  };
  std::vector<Merge> merges_;  // of the update running

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string wanted_, error_;
  bool stopping_ = false;
  std::function<void()> onUpdated_;
  std::thread thread_;
};

}  // namespace morvane
