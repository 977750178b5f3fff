#include "history/blobs.hpp"

#include <atomic>
#include <chrono>

#include "history/git_process.hpp"
#include "platform/log.hpp"

namespace morvane {

namespace {

// An object file is a few hundred bytes; one this large is not one the loader would take
// whole either, and reading it would let one request hold megabytes.
constexpr size_t kMaxBlob = 8 << 20;
constexpr std::chrono::seconds kAnswerTime{10};

}  // namespace

BlobReader::BlobReader(std::string gitPath, std::string regDir, size_t processes)
    : gitPath_(std::move(gitPath)), regDir_(std::move(regDir)) {
  for (size_t i = 0; i < std::max<size_t>(1, processes); ++i)
    slots_.push_back(std::make_unique<Slot>());
}

BlobReader::~BlobReader() = default;

// One request to the process of `s`: a header line "<oid> blob <size>" and the bytes, or
// "<name> missing". Anything else leaves the process out of step: it is ended.
BlobReader::Result BlobReader::readWith(Slot& s, std::string_view request, std::string& out,
                                        std::string& error) {
  if (!s.git || !s.git->Running()) {
    s.git = std::make_unique<GitProcess>();
    if (!s.git->Start(gitPath_, {"cat-file", "--batch"}, regDir_, true)) {
      error = s.git->Error();
      s.git.reset();
      return Result::Failed;
    }
  }
  GitProcess& git = *s.git;
  auto fail = [&](std::string why) {
    error = std::move(why);
    s.git.reset();
    return Result::Failed;
  };
  if (!git.Write(request, kAnswerTime)) return fail(git.Error());
  std::string buf;
  size_t eol;
  while ((eol = buf.find('\n')) == std::string::npos) {
    if (buf.size() > 4096) return fail("git cat-file: header line too long");
    ssize_t n = git.Read(buf, 4096, kAnswerTime);
    if (n <= 0) return fail(n == 0 ? "git cat-file ended" : git.Error());
  }
  std::string_view header(buf.data(), eol);
  if (header.ends_with(" missing") || header.ends_with(" ambiguous")) {
    if (buf.size() != eol + 1) return fail("git cat-file: unexpected output");
    return Result::Missing;
  }
  size_t sp = header.rfind(' ');
  size_t size = 0;
  if (sp == std::string_view::npos || sp + 1 == header.size())
    return fail("git cat-file: bad header");
  for (char c : header.substr(sp + 1)) {
    if (c < '0' || c > '9' || size > kMaxBlob) return fail("git cat-file: bad header");
    size = size * 10 + static_cast<size_t>(c - '0');
  }
  if (size > kMaxBlob) return fail("git cat-file: object too large");
  // A name that is a tree or a commit is no object file.
  bool blob = header.substr(0, sp).ends_with(" blob");
  // The bytes and the line feed after them.
  while (buf.size() < eol + 1 + size + 1) {
    ssize_t n = git.Read(buf, eol + 1 + size + 1 - buf.size(), kAnswerTime);
    if (n <= 0) return fail(n == 0 ? "git cat-file ended" : git.Error());
  }
  if (buf.size() != eol + 2 + size) return fail("git cat-file: unexpected output");
  if (!blob) return Result::Missing;
  out.assign(buf, eol + 1, size);
  return Result::Found;
}

BlobReader::Result BlobReader::Read(std::string_view object, std::string& out) {
  std::string request;
  request.reserve(object.size() + 1);
  request.append(object).append("\n");
  // The first free process, or the next one in turn when all are busy.
  static std::atomic<size_t> turn{0};
  Slot* slot = nullptr;
  std::unique_lock<std::mutex> lock;
  for (auto& s : slots_) {
    std::unique_lock<std::mutex> l(s->mu, std::try_to_lock);
    if (l.owns_lock()) {
      slot = s.get();
      lock = std::move(l);
      break;
    }
  }
  if (!slot) {
    slot = slots_[turn.fetch_add(1) % slots_.size()].get();
    lock = std::unique_lock<std::mutex>(slot->mu);
  }
  std::string error;
  Result r = readWith(*slot, request, out, error);
  // Objects written since the process started (a fetch) are found by a new one; a process
  // that failed is started anew once.
  if (r != Result::Found) {
    slot->git.reset();
    error.clear();
    r = readWith(*slot, request, out, error);
  }
  if (r == Result::Failed)
    log::Error("Failed to read object from history", {{"error", error}, {"object", object}});
  return r;
}

}  // namespace morvane
