// The findings of a load about the data, kept as data beside the log: each entry that the load
// logs about an object (a file it cannot read, a short line, an attribute the schema does not
// allow, a link to an object that does not exist, ...) is also kept with its object, attribute
// and reason, so that a maintainer can be shown what to fix. The log caps its entries per
// message; the list keeps every finding up to a bound per type that only a pathological commit
// reaches, and counts the rest.
//
// Findings are collected without a lock: each type's reading (and decoration) has a list of its
// own, which the thread doing the work fills through a scope of that thread; the load merges
// the lists once at its end.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/arena.hpp"
#include "platform/log.hpp"

namespace morvane {

struct RegObject;

struct RegProblem {
  // The registry path of the object; a type's name for a finding about its directory.
  std::string_view Object;
  // The attribute key the finding is about; empty when it is about the whole object.
  std::string_view Attribute;
  // The message of the log entry that reported it.
  std::string_view Reason;
  // What the entry reported beyond the object and key: the system error, the line, the value.
  std::string_view Detail;
  // The object of the published registry, once the load has merged its lists; none for a
  // directory, or an object that is not in the registry.
  const RegObject* Owner = nullptr;
};

// Findings kept per type; the rest are counted. Far beyond what a sound commit has (a registry
// of a million objects has a few hundred), and a bound on memory of a few MB for one that has
// a finding in every object.
inline constexpr size_t kProblemsPerList = 10000;
// Bytes of a detail that are kept (a value or a line may run to 64 KiB).
inline constexpr size_t kProblemDetailBytes = 512;

class ProblemList {
 public:
  ProblemList() = default;
  ProblemList(ProblemList&&) = default;
  ProblemList& operator=(ProblemList&&) = default;

  // Keeps a finding, its texts copied; beyond the bound it is only counted.
  void Add(std::string_view object, std::string_view attribute, std::string_view reason,
           std::string_view detail);
  // Forgets every finding: a type whose directory is read again.
  void Clear();
  // Takes every finding of `other` (and its texts, which stay where they are).
  void Take(ProblemList&& other);
  // Sorts by object path; each object's findings stay in the order found.
  void SortByObject();

  std::span<const RegProblem> Items() const { return items_; }
  std::span<RegProblem> Items() { return items_; }
  // Findings beyond the bound, not kept.
  uint64_t LeftOut() const { return leftOut_; }

 private:
  std::vector<RegProblem> items_;
  std::vector<Arena> texts_ = std::vector<Arena>(1);
  uint64_t leftOut_ = 0;
  // Reused for the findings that follow about the same object.
  std::string_view lastObject_;
};

// While a scope is open, the findings that this thread reports go to `list`, about `object`
// unless the report names its own. Scopes nest; closing one restores the one before.
class ProblemScope {
 public:
  explicit ProblemScope(ProblemList& list, std::string_view object = {});
  ~ProblemScope();
  ProblemScope(const ProblemScope&) = delete;
  ProblemScope& operator=(const ProblemScope&) = delete;

  // The object that the findings from here on are about.
  void SetObject(std::string_view object);

 private:
  ProblemList* previousList_;
  std::string_view previousObject_;
};

// Writes `message` with `fields` (capped per load as the message is) and keeps the finding in
// the list of this thread's open scope, if there is one, whatever the log level.
void ReportProblem(log::CappedMessage& message, log::Fields fields, std::string_view attribute,
                   std::string_view detail = {});
// The same for a finding about `object` rather than the scope's.
void ReportProblemOf(std::string_view object, log::CappedMessage& message, log::Fields fields,
                     std::string_view attribute, std::string_view detail = {});

}  // namespace morvane
