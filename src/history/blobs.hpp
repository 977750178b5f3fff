// Object files as a commit holds them, read by their blob names from "git cat-file --batch"
// processes kept open for the purpose: a few of them, each serving one reader at a time,
// started when first needed and started anew when one fails or stops answering. A reader asks
// for many blobs at once, so that git answers them one after another without waiting for us.
// Called on worker threads only.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class GitProcess;

class BlobReader {
 public:
  enum class Result { Found, Missing, Failed };

  BlobReader(std::string gitPath, std::string regDir, size_t processes = 4);
  ~BlobReader();

  // The bytes of the blobs named `objects` (full hexadecimal names) into `out`, one result
  // each: read by name, git finds a blob at once, where a commit and a path would have it read
  // the directory's tree first. Missing when git has no such blob; Failed, logged, when git
  // fails.
  std::vector<Result> Read(std::span<const std::string> objects, std::vector<std::string>& out);
  Result Read(const std::string& object, std::string& out);

 private:
  struct Slot {
    std::mutex mu;
    std::unique_ptr<GitProcess> git;
    std::string pending;  // read from git, not yet taken
  };
  Slot& take(std::unique_lock<std::mutex>& lock);
  // One batch of requests on the process of `s`; false when git failed (`error` says how).
  bool batch(Slot& s, std::span<const std::string> objects, std::span<std::string> out,
             std::span<Result> results, std::string& error);
  Result answer(Slot& s, std::string& out, std::string& error);

  const std::string gitPath_, regDir_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace morvane
