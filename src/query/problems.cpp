#include "query/problems.hpp"

#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "query/view.hpp"
#include "server/answer.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

// Lists longer than this are narrowed off the event loop.
constexpr size_t kNarrowedAtOnce = 1000;

bool maintainedBy(const RegObject* object, const std::vector<std::string>& names) {
  if (object == nullptr) return false;
  bool found = false;
  for (const RegAttribute& a : object->Data) {
    if (a.Key() != "mnt-by") continue;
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
  jw.Uint(reg.Problems.LeftOut());
  jw.Key("problems");
  jw.BeginArray();
  for (const RegProblem& p : reg.Problems.Items())
    if (keep(p)) writeProblem(jw, p);
  jw.EndArray();
  jw.EndObject();
  return out;
}

void answerNarrowed(http::ResponseWriter& w, const http::Request& r,
                    const std::shared_ptr<const RegistryView>& view,
                    const std::vector<std::string>& names) {
  ResponseJSON(
      w, r, render(view->Reg(), [&](const RegProblem& p) { return maintainedBy(p.Owner, names); }));
}

}  // namespace

std::shared_ptr<const std::string> RenderProblems(const Registry& reg) {
  return render(reg, [](const RegProblem&) { return true; });
}

void regProblemsHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const RegistryView> view = CurrentRegistryView();
  std::vector<std::string> names = r.QueryValues("mnt-by");
  const bool narrowed = r.HasQuery("mnt-by");
  std::string selector;
  for (const std::string& name : names) {
    std::string folded;
    LowerAscii(name, folded);
    selector.append(folded).push_back('\n');
  }
  if (AnswerNotModified(w, r, view->Tag(), {narrowed ? "mnt-by" : "", selector})) return;
  if (!narrowed)
    return ResponseJSONPrepared(w, r, view, {{*view->Problems(), &view->ProblemsGz()}});
  if (view->Reg().Problems.Items().size() <= kNarrowedAtOnce)
    return answerNarrowed(w, r, view, names);
  w.Defer([&r, view, names = std::move(names)](http::ResponseWriter& dw) {
    answerNarrowed(dw, r, view, names);
  });
}

}  // namespace morvane
