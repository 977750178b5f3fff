/*
 * Renders the problems found by a registry's load as one JSON object. Both entry points go through
 * `render` and differ only in the predicate that picks problems, so a filtered answer keeps the
 * shape of the full one.
 */
#include "query/problems.hpp"

#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace morvane {

namespace {

bool maintainedBy(const RegObject* object, const std::vector<std::string>& names) {
  // A problem without an owner object appears in the full answer but in no maintainer's.
  if (object == nullptr) return false;
  bool found = false;
  for (const RegAttribute& a : object->Data) {
    if (a.Key() != "mnt-by") continue;
    // The callback cannot end the walk over the listed names, so a match is kept in `found` and
    // the search stops after this attribute.
    ForEachListed(a.RawValue(), [&](std::string_view listed) {
      for (const std::string& name : names) found = found || EqualFold(listed, name);
    });
    if (found) return true;
  }
  return false;
}

void writeProblem(json::Writer& jw, const RegProblem& p) {
  // Keys in byte order, as in every registry answer.
  jw.BeginObject();
  jw.Key("attribute");
  jw.String(p.Attribute);
  jw.Key("detail");
  jw.String(p.Detail);
  jw.Key("object");
  jw.String(p.Object);
  jw.Key("reason");
  jw.String(p.Reason);
  jw.EndObject();
}

// The answer holding the problems for which `keep` is true.
template <typename Keep>
std::shared_ptr<std::string> render(const Registry& reg, Keep&& keep) {
  auto out = std::make_shared<std::string>();
  json::Writer jw(*out);
  jw.BeginObject();
  jw.Key("commit");
  jw.String(reg.Commit);
  jw.Key("left_out");
  // Counted for the whole registry: `keep` does not narrow it, so a filtered answer shows the same
  // number.
  jw.Uint(reg.Problems.LeftOut());
  jw.Key("problems");
  jw.BeginArray();
  for (const RegProblem& p : reg.Problems.Items())
    if (keep(p)) writeProblem(jw, p);
  jw.EndArray();
  jw.EndObject();
  return out;
}

}  // namespace

std::shared_ptr<const std::string> RenderProblems(const Registry& reg) {
  return render(reg, [](const RegProblem&) { return true; });
}

// With no maintainers, or none that match, `problems` is an empty array.
std::shared_ptr<const std::string> RenderProblemsOf(const Registry& reg,
                                                    const std::vector<std::string>& maintainers) {
  return render(reg, [&](const RegProblem& p) { return maintainedBy(p.Owner, maintainers); });
}

}  // namespace morvane
