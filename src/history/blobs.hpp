// Object files as a commit holds them, read from "git cat-file --batch" processes kept open
// for the purpose: a few of them, each serving one reader at a time, started when first needed
// and started anew when one fails or stops answering. Called on worker threads only.
#pragma once

#include <memory>
#include <mutex>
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

  // The bytes of the blob named `object` (full hexadecimal name): read by its name, git finds
  // it at once, where a commit and a path would have it read the directory's tree first.
  // Missing when git has no such blob; Failed, logged, when git fails.
  Result Read(std::string_view object, std::string& out);

 private:
  struct Slot {
    std::mutex mu;
    std::unique_ptr<GitProcess> git;
  };
  Result readWith(Slot& s, std::string_view request, std::string& out, std::string& error);

  const std::string gitPath_, regDir_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace morvane
