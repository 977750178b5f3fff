// The commits of a branch's first-parent line as git log prints them (one header of hash,
// parents, committer time, author and committer names and subject, then the files the commit
// changed against its first parent), read piece by piece as the output arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct LogCommit {
  struct Change {
    char status = 'M';  // 'A' added, 'M' modified (a change of file type counts so), 'D' deleted
    std::string path;   // relative to the top of the working copy
    std::string blob;   // the file's object after the change (before it, for a deletion)
  };
  std::string hash;  // hexadecimal
  std::vector<std::string> parents;
  int64_t time = 0;  // committer time, Unix seconds
  std::string author, committer, subject;
  std::vector<Change> changes;
};

// The arguments after "git" that print the first-parent line of `range` (a commit, or
// "old..new") oldest first, in the form LogParser reads. Names only: no e-mail address is
// asked for.
std::vector<std::string> LogArguments(const std::string& range);

class LogParser {
 public:
  using Emit = std::function<void(LogCommit&)>;
  // Takes the next bytes of the output; calls `emit` for each commit completed. False when the
  // output is not what LogArguments asks for (Error() says how); the rest is then ignored.
  bool Feed(std::string_view bytes, const Emit& emit);
  // The output has ended: emits the last commit.
  bool Finish(const Emit& emit);
  const std::string& Error() const { return error_; }

 private:
  bool token(std::string_view t, const Emit& emit);
  bool fail(std::string text);

  enum class Want { Header, Time, Author, Committer, Subject, Entry, Path };
  Want want_ = Want::Header;
  bool open_ = false;  // a commit is being read
  LogCommit commit_;
  char status_ = 'M';
  std::string blob_;
  std::string partial_;
  std::string error_;
};

}  // namespace morvane
