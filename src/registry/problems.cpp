/*
 * Sends each reported finding to the log and, when the reporting thread has an open scope, to that
 * scope's list. A scope replaces the thread's current target and its destructor puts the previous
 * one back, so scopes must close in reverse order of opening. Lists fill without a lock because
 * the target is per thread.
 */
#include "registry/problems.hpp"

#include <algorithm>
#include <utility>

namespace morvane {

namespace {

struct Scope {
  ProblemList* list = nullptr;
  std::string_view object;
};
thread_local Scope current;

// At most kProblemDetailBytes, not cut inside a UTF-8 sequence.
std::string_view shortened(std::string_view detail) {
  if (detail.size() <= kProblemDetailBytes) return detail;
  // With a two-byte character at bytes 511 and 512, detail[512] is a continuation byte, so n drops
  // to 511 and the whole character is left out.
  size_t n = kProblemDetailBytes;
  while (n > 0 && (static_cast<unsigned char>(detail[n]) & 0xC0) == 0x80) --n;
  return detail.substr(0, n);
}

}  // namespace

void ProblemList::Add(std::string_view object, std::string_view attribute, std::string_view reason,
                      std::string_view detail) {
  if (items_.size() >= kProblemsPerList) {
    ++leftOut_;
    return;
  }
  Arena& texts = texts_.front();
  // One object often has several findings (an attribute the schema lacks on every line).
  if (lastObject_.empty() || lastObject_ != object) lastObject_ = texts.Copy(object);
  // Reason is stored without a copy, so its text must outlive the list.
  items_.push_back({.Object = lastObject_,
                    .Attribute = texts.Copy(attribute),
                    .Reason = reason,
                    .Detail = texts.Copy(shortened(detail))});
}

void ProblemList::Clear() {
  *this = ProblemList();
}

// The bound is not applied here, so a merged list may exceed kProblemsPerList; a later Add then
// only counts.
void ProblemList::Take(ProblemList&& other) {
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
  for (Arena& a : other.texts_) texts_.push_back(std::move(a));
  leftOut_ += other.leftOut_;
  // Drops the views into arenas that now belong to this list, and gives `other` a fresh arena for
  // its next Add.
  other = ProblemList();
}

void ProblemList::SortByObject() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const RegProblem& a, const RegProblem& b) { return a.Object < b.Object; });
}

ProblemScope::ProblemScope(ProblemList& list, std::string_view object)
    : previousList_(current.list), previousObject_(current.object) {
  // Only a view of `object` is held, so its text must stay valid while findings are reported under
  // it.
  current = {&list, object};
}

ProblemScope::~ProblemScope() {
  current = {previousList_, previousObject_};
}

void ProblemScope::SetObject(std::string_view object) {
  current.object = object;
}

void ReportProblem(log::CappedMessage& message, log::Fields fields, std::string_view attribute,
                   std::string_view detail) {
  ReportProblemOf(current.object, message, fields, attribute, detail);
}

void ReportProblemOf(std::string_view object, log::CappedMessage& message, log::Fields fields,
                     std::string_view attribute, std::string_view detail) {
  message.Write(fields);
  if (current.list != nullptr) current.list->Add(object, attribute, message.Message(), detail);
}

}  // namespace morvane
