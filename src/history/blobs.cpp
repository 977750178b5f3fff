#include "history/blobs.hpp"

#include <algorithm>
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
// Requests written before their answers are read: a few kilobytes, which the socket takes
// whole, so that git is never held up by us not reading while we write.
constexpr size_t kBatch = 64;

}  // namespace

BlobReader::BlobReader(std::string gitPath, std::string regDir, size_t processes)
    : gitPath_(std::move(gitPath)), regDir_(std::move(regDir)) {
  for (size_t i = 0; i < std::max<size_t>(1, processes); ++i)
    slots_.push_back(std::make_unique<Slot>());
}

BlobReader::~BlobReader() = default;

// The next answer of the process of `s`: a header line "<oid> <type> <size>", the bytes and a
// line feed, or "<name> missing". Anything else leaves the process out of step: Failed.
BlobReader::Result BlobReader::answer(Slot& s, std::string& out, std::string& error) {
  GitProcess& git = *s.git;
  std::string& buf = s.pending;
  auto more = [&](size_t max) {
    ssize_t n = git.Read(buf, max, kAnswerTime);
    if (n <= 0) error = n == 0 ? "git cat-file ended" : git.Error();
    return n > 0;
  };
  size_t eol;
  while ((eol = buf.find('\n')) == std::string::npos) {
    if (buf.size() > 4096) {
      error = "git cat-file: header line too long";
      return Result::Failed;
    }
    if (!more(1 << 16)) return Result::Failed;
  }
  std::string_view header(buf.data(), eol);
  if (header.ends_with(" missing") || header.ends_with(" ambiguous")) {
    buf.erase(0, eol + 1);
    return Result::Missing;
  }
  size_t sp = header.rfind(' ');
  size_t size = 0;
  bool valid = sp != std::string_view::npos && sp + 1 < header.size();
  for (char c : valid ? header.substr(sp + 1) : "")
    valid = valid && c >= '0' && c <= '9' && (size = size * 10 + (c - '0')) <= kMaxBlob;
  if (!valid) {
    error = "git cat-file: bad header";
    return Result::Failed;
  }
  // A name that is a tree or a commit is no object file.
  const bool blob = header.substr(0, sp).ends_with(" blob");
  const size_t end = eol + 1 + size + 1;
  while (buf.size() < end)
    if (!more(std::max<size_t>(end - buf.size(), 1 << 16))) return Result::Failed;
  if (buf[end - 1] != '\n') {
    error = "git cat-file: unexpected output";
    return Result::Failed;
  }
  if (blob) out.assign(buf, eol + 1, size);
  buf.erase(0, end);
  return blob ? Result::Found : Result::Missing;
}

bool BlobReader::batch(Slot& s, std::span<const std::string> objects, std::span<std::string> out,
                       std::span<Result> results, std::string& error) {
  if (!s.git || !s.git->Running()) {
    s.pending.clear();
    s.git = std::make_unique<GitProcess>();
    if (!s.git->Start(gitPath_, {"cat-file", "--batch"}, regDir_, true)) {
      error = s.git->Error();
      s.git.reset();
      return false;
    }
  }
  std::string request;
  for (const std::string& o : objects) {
    // A line feed would end the request early and name another object.
    request.append(o.substr(0, o.find('\n'))).append("\n");
  }
  bool ok = s.git->Write(request, kAnswerTime);
  if (!ok) error = s.git->Error();
  for (size_t i = 0; ok && i < objects.size(); ++i) {
    results[i] = answer(s, out[i], error);
    ok = results[i] != Result::Failed;
  }
  if (!ok) s.git.reset();
  return ok;
}

// The first free process, or the next one in turn when all are busy.
BlobReader::Slot& BlobReader::take(std::unique_lock<std::mutex>& lock) {
  static std::atomic<size_t> turn{0};
  for (auto& s : slots_) {
    std::unique_lock<std::mutex> l(s->mu, std::try_to_lock);
    if (l.owns_lock()) {
      lock = std::move(l);
      return *s;
    }
  }
  Slot& s = *slots_[turn.fetch_add(1) % slots_.size()];
  lock = std::unique_lock<std::mutex>(s.mu);
  return s;
}

std::vector<BlobReader::Result> BlobReader::Read(std::span<const std::string> objects,
                                                 std::vector<std::string>& out) {
  out.resize(objects.size());
  std::vector<Result> results(objects.size(), Result::Failed);
  std::unique_lock<std::mutex> lock;
  Slot& s = take(lock);
  std::string error;
  for (size_t at = 0; at < objects.size(); at += kBatch) {
    size_t n = std::min(kBatch, objects.size() - at);
    auto span = [&](auto& v) { return std::span(v).subspan(at, n); };
    // A process that failed is started anew once.
    if (!batch(s, span(objects), span(out), span(results), error) &&
        !batch(s, span(objects), span(out), span(results), error))
      break;
  }
  // Objects written since the process started (a fetch) are found by a new one.
  for (size_t i = 0; i < objects.size(); ++i) {
    if (results[i] != Result::Missing) continue;
    s.git.reset();
    batch(s, objects.subspan(i, 1), std::span(out).subspan(i, 1), std::span(results).subspan(i, 1),
          error);
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (results[i] != Result::Failed) continue;
    log::Error("Failed to read object from history", {{"error", error}, {"object", objects[i]}});
    break;
  }
  return results;
}

BlobReader::Result BlobReader::Read(const std::string& object, std::string& out) {
  std::vector<std::string> outs;
  Result r = Read(std::span(&object, 1), outs)[0];
  out = std::move(outs[0]);
  return r;
}

}  // namespace morvane
