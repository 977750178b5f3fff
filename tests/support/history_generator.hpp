// The generator behind generated_history.hpp, shared by its two source files: the repository
// as it stands after each commit, and the changes that make the next one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/generated_history.hpp"

namespace morvane::test::history {

// splitmix64: the same numbers on every platform, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n == 0 ? 0 : Next() % n; }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }

 private:
  uint64_t s_;
};

// Type directories and registry types differ only for domains.
std::string typeOfDir(const std::string& dir);
// "data/dns/x.kyvo" -> {"dns", "x.kyvo"}; empty for files that are not in a type directory.
std::pair<std::string, std::string> splitPath(const std::string& path);
// The first word of each key line's value: what a link names.
std::vector<std::string> namedValues(const std::string& text);
// Replaces the value of the first line of `key` (appends one when there is none).
std::string setValue(const std::string& text, const std::string& key, const std::string& value);
// Removes every line of `key` with `value`.
std::string dropLines(const std::string& text, const std::string& key, const std::string& value);

struct State {
  std::map<std::string, std::string> files;  // repository path -> content (a link's target)
  std::set<std::string> links;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  void Base();
  void Commits(int count);
  std::string Stream() const { return stream_; }
  std::vector<HistoryCommit>& Out() { return out_; }

 private:
  // Object files, in name order.
  std::vector<std::string> objects(const std::string& dir) const;
  std::string pick(const std::string& dir) {
    auto all = objects(dir);
    return all.empty() ? std::string() : all[rng_.Below(all.size())];
  }
  std::string any();  // an object of a type that edits do not break
  std::string mostNamed(const std::string& dir) const;
  bool lacksTypeDir() const;
  std::string path(const std::string& dir, const std::string& name) const {
    return "data/" + dir + "/" + name;
  }
  bool has(const std::string& p) const { return st_.files.count(p) != 0; }
  const std::string& text(const std::string& p) { return st_.files.at(p); }

  // The commit being written.
  void put(const std::string& p, const std::string& content, bool link = false);
  void del(const std::string& p);
  void touch(const std::string& p, const std::string& content);
  void note(const std::string& what) { subject_ += (subject_.empty() ? "" : "; ") + what; }
  void commit(const std::string& wholeLoad = "", int from = -1);

  void randomChange();
  // The commits of one kind each, at fixed places in the history: their whole-load reason.
  std::string special(int i, int count);
  static int forkAt(int count) { return count * 7 / 10; }
  static bool specialAt(int i, int count);
  void editRemarks(const std::string& p);
  void addPerson(const std::string& name, const std::string& extra = "");
  void renameObject(const std::string& dir, bool withKey);
  void moveLink();
  void changeRoute();
  void changeDomain();
  void changeAddressBlock();
  void changeSet();
  void badLines();

  Rng rng_;
  State st_;
  std::string stream_;
  std::vector<HistoryCommit> out_;
  // The commit being written: its changes (none: deleted) in order, subject, touched paths.
  std::map<std::string, std::optional<std::string>> changes_;
  std::set<std::string> linkChanges_;
  std::set<std::string> touched_;
  std::string subject_;
  int serial_ = 0;
  bool joinNext_ = false;
  bool hadLinks_ = false;       // the commit before this one holds a symbolic link
  bool linkGone_ = false;       // this one deletes one
  bool lackedTypeDir_ = false;  // the commit before this one lacks a type's directory
  std::vector<std::pair<std::string, std::string>> deleted_;  // path, content
  std::vector<std::pair<int, std::string>> late_;             // commit, person to add then
  State saved_;                                               // where the branch is rewritten from
  // What one fixed commit leaves for a later one to undo or use.
  struct {
    std::string linked, mntner, person, edited, before;
  } kept_;
};
}  // namespace morvane::test::history
