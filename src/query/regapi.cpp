#include "query/regapi.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/router.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "query/filters.hpp"
#include "query/problems.hpp"
#include "query/view.hpp"
#include "registry/registry.hpp"
#include "server/answer.hpp"
#include "server/load_status.hpp"
#include "server/pending_load.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

void notFound(http::ResponseWriter& w, std::string_view what,
              std::initializer_list<std::string_view> parts) {
  std::string msg;
  msg.reserve(32);
  msg += "No ";
  msg += what;
  msg += " matching '";
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) msg += '/';
    msg += p;
    first = false;
  }
  msg += "' found";
  http::Error(w, msg, 404);
}

// Hands the answer over without copying it: answers over a whole registry run to megabytes.
void send(http::ResponseWriter& w, const http::Request& r, std::shared_ptr<std::string> json) {
  ResponseJSON(w, r, std::move(json));
}

bool byRef(const RegObject* a, const RegObject* b) {
  return a->Ref < b->Ref;
}

// Large answers go out in parts of about this size, each made as the client takes the last.
constexpr size_t kPartSize = 64 << 10;

void writeObject(json::Writer& jw, const RegObject* o, bool raw) {
  jw.Key(o->Ref);
  if (raw) {
    jw.BeginArray();
    for (const RegAttribute& a : o->Data) jw.Pair(a.Key(), a.RawValue());
    jw.EndArray();
    return;
  }
  jw.BeginObject();
  jw.Key("Attributes");
  jw.BeginArray();
  for (const RegAttribute& a : o->Data) jw.Pair(a.Key(), a.Value());
  jw.EndArray();
  jw.Key("Backlinks");
  jw.BeginArray();
  for (const RegObject* b : o->Backlinks) jw.String(b->Ref);
  jw.EndArray();
  jw.EndObject();
}

// A JSON object whose members are made in order, a part at a time; `writeMember()` writes the
// next member and `done()` tells whether any is left. The state keeps the snapshot, so the
// registry stays while the answer is being sent.
template <class State>
http::ResponseWriter::BodySource objectParts(std::shared_ptr<State> st) {
  return [st = std::move(st)](std::string& out) {
    if (!st->begun) {
      st->jw.BeginObject();
      st->begun = true;
    }
    while (!st->done() && st->buf.size() < kPartSize) st->writeMember();
    bool more = !st->done();
    if (!more) st->jw.EndObject();
    std::swap(out, st->buf);
    st->buf.clear();
    return more;
  };
}

struct PartState {
  std::shared_ptr<const RegistryView> snapshot;
  std::string buf;
  json::Writer jw{buf};
  bool begun = false;
};

struct ObjectsState : PartState {
  ObjectList objects;
  bool raw = false;
  size_t next = 0;
  bool done() const { return next == objects.size(); }
  void writeMember() { writeObject(jw, objects[next++], raw); }
};

// The answer of one object, the usual look-up. Each thread keeps the answers it made last, a
// few dozen objects of a view at most, so that an object asked for again and again (a
// monitoring script, a page everyone opens) is made once per load and thread. A large object is
// made each time, into `scratch`.
std::string_view singleObject(const RegistryView& view, const RegObject* o, bool raw,
                              std::string& scratch) {
  struct Made {
    uint64_t serial = 0;
    const RegObject* object = nullptr;
    bool raw = false;
    std::string body;
  };
  static constexpr size_t kSlots = 64;
  static constexpr size_t kKeptSize = 4096;
  thread_local std::array<Made, kSlots> made;
  Made& m = made[(reinterpret_cast<uintptr_t>(o) / alignof(RegObject) * 2 + raw) % kSlots];
  if (m.serial == view.Serial() && m.object == o && m.raw == raw) return m.body;
  m.serial = 0;
  std::string& out = m.body;
  out.clear();
  json::Writer jw(out);
  jw.BeginObject();
  writeObject(jw, o, raw);
  jw.EndObject();
  if (out.size() > kKeptSize) {
    scratch.swap(out);
    std::string().swap(out);
    return scratch;
  }
  m.serial = view.Serial();
  m.object = o;
  m.raw = raw;
  return out;
}

void sendObjects(http::ResponseWriter& w, const http::Request& r,
                 std::shared_ptr<const RegistryView> snapshot, ObjectList objects, bool raw) {
  if (objects.size() == 1) {
    std::string scratch;
    return ResponseJSON(w, r, singleObject(*snapshot, objects[0], raw, scratch));
  }
  if (!std::is_sorted(objects.begin(), objects.end(), byRef))
    std::sort(objects.begin(), objects.end(), byRef);
  auto st = std::make_shared<ObjectsState>();
  st->snapshot = std::move(snapshot);
  st->objects = std::move(objects);
  st->raw = raw;
  ResponseJSONStream(w, r, objectParts(std::move(st)));
}

// One member per registry path: its keys with their values. The values are walked object by
// object as the answer is sent, so that an answer over the whole registry holds no more than
// one object's values beside the part being made.
struct AttributesState : PartState {
  explicit AttributesState(AttributeWalk w) : walk(std::move(w)) {}
  AttributeWalk walk;
  AttributeMap values;  // the next object's, empty at the end
  bool done() const { return values.empty(); }
  void writeMember() {
    jw.Key(values.front().path);
    jw.BeginObject();
    for (size_t i = 0; i < values.size();) {
      std::string_view key = values[i].key;
      jw.Key(key);
      jw.BeginArray();
      for (; i < values.size() && values[i].key == key; ++i) jw.String(values[i].value);
      jw.EndArray();
    }
    jw.EndObject();
    walk.Next(values);
  }
};

// The key and attribute endpoints: every value (`aFilter` "*") or the matching values of the
// selected keys of the selected objects.
void answerAttributes(http::ResponseWriter& w, http::Request& r, bool withValue) {
  std::shared_ptr<const RegistryView> snapshot = CurrentRegistryView();
  const RegistryView& reg = *snapshot;
  std::string_view tFilter = r.Var("type");
  std::string_view oFilter = r.Var("object");
  std::string_view kFilter = r.Var("key");
  std::string_view aFilter = withValue ? r.Var("attribute") : std::string_view("*");
  bool raw = r.HasQuery("raw");

  TypeList rtypes = filterTypes(reg, tFilter);
  if (rtypes.empty() && tFilter != "*") return notFound(w, "objects", {tFilter});
  KeyIndexList ix = filterKeys(reg, rtypes, kFilter);
  // Type by type in this order, the objects come in path order.
  orderByPath(rtypes);
  bool any = false;
  ObjectList objects = filterObjectsByValue(reg, rtypes, oFilter, aFilter, any);
  if (!any) return notFound(w, "objects", {tFilter, oFilter});
  // The walk goes as far as the first object with a selected value, or to the end when none
  // has any.
  auto st = std::make_shared<AttributesState>(AttributeWalk(ix, std::move(objects), aFilter, raw));
  if (!st->walk.Next(st->values)) {
    if (withValue) return notFound(w, "attributes", {tFilter, oFilter, kFilter, aFilter});
    return notFound(w, "attributes", {tFilter, oFilter, kFilter});
  }
  if (AnswerNotModified(w, r, reg.Tag(), {raw ? "raw" : ""})) return;
  st->snapshot = std::move(snapshot);
  ResponseJSONStream(w, r, objectParts(std::move(st)));
}

}  // namespace

void regRootHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const RegistryView> view = CurrentRegistryView();
  if (AnswerNotModified(w, r, view->TypeCountsHeads())) return;
  WritePrepared(w, r, view, view->TypeCountsHeads(),
                {{*view->TypeCounts(), &view->TypeCountsGz()}});
}

void regMetaHandler(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const RegistryView> view = CurrentRegistryView();
  if (AnswerNotModified(w, r, view->MetaHeads())) return;
  // Small enough to be copied, and to go as a stored block to a client that refuses identity.
  WritePrepared(w, r, view, view->MetaHeads(), {{*view->Meta()}});
}

// GET /api/registry/problems[?mnt-by=NAME]: with mnt-by (which may be given more than once),
// only the problems of objects whose mnt-by lists one of the names. A long list is narrowed off
// the event loop.
void regProblemsHandler(http::ResponseWriter& w, http::Request& r) {
  constexpr size_t kNarrowedAtOnce = 1000;
  std::shared_ptr<const RegistryView> view = CurrentRegistryView();
  std::vector<std::string> names = r.QueryValues("mnt-by");
  const bool narrowed = r.HasQuery("mnt-by");
  std::string selector;
  for (const std::string& name : names) {
    std::string folded;
    LowerAscii(name, folded);
    selector.append(folded).push_back('\n');
  }
  if (!narrowed) {
    if (AnswerNotModified(w, r, view->ProblemsHeads())) return;
    return WritePrepared(w, r, view, view->ProblemsHeads(),
                         {{*view->Problems(), &view->ProblemsGz()}});
  }
  if (AnswerNotModified(w, r, view->Tag(), {"mnt-by", selector})) return;
  if (view->Reg().Problems.Items().size() <= kNarrowedAtOnce)
    return ResponseJSON(w, r, RenderProblemsOf(view->Reg(), names));
  w.Defer([&r, view, names = std::move(names)](http::ResponseWriter& dw) {
    ResponseJSON(dw, r, RenderProblemsOf(view->Reg(), names));
  });
}

namespace {

// A query whose patterns may select more candidates than this runs off the event loop, so that
// it holds up no other request; the index tells how many a pattern may select.
constexpr size_t kCheapCandidates = 512;

// Whether the object pattern `filter` selects few objects: an exact name, or a wildcard whose
// candidates in the path index are few.
bool fewObjects(const RegistryView& view, std::string_view filter) {
  Pattern p(filter);
  if (p.IsExact()) return true;
  const PatternIndex* index = view.PathIndex();
  return !p.IsAll() && index && PatternIndex::Covers(p.Text()) &&
         index->Estimate(p.Text()) <= kCheapCandidates;
}

// Whether the value pattern `filter` selects values of few objects: a wildcard whose candidates
// in the value index are few (an exact value is looked for in every object).
bool fewValues(const RegistryView& view, std::string_view filter) {
  Pattern p(filter);
  const PatternIndex* index = view.ValueIndex();
  return !p.IsExact() && index && PatternIndex::Covers(p.Text()) &&
         index->Estimate(p.Text()) <= kCheapCandidates;
}

// Type patterns select among a few dozen types and key patterns among a type's keys; what costs
// is the objects a query walks: every object of a type listing, the objects its object pattern
// selects, or for the pattern "*" there, those its value pattern may select.
bool mayRunLong(const http::Request& r) {
  std::string_view object = r.Var("object");
  if (object.empty()) return r.Var("type").starts_with('*');
  std::shared_ptr<const RegistryView> view = CurrentRegistryView();
  if (fewObjects(*view, object)) return false;
  std::string_view value = r.Var("attribute");
  return value.empty() || object != "*" || !fewValues(*view, value);
}

void answer(http::ResponseWriter& w, http::Request& r,
            void (*respond)(http::ResponseWriter&, http::Request&)) {
  if (!mayRunLong(r)) return respond(w, r);
  w.Defer([&r, respond](http::ResponseWriter& dw) { respond(dw, r); });
}

void typeAnswer(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const RegistryView> snapshot = CurrentRegistryView();
  const RegistryView& reg = *snapshot;
  std::string_view tFilter = r.Var("type");
  TypeList rtypes = filterTypes(reg, tFilter);
  if (rtypes.empty() && tFilter != "*") return notFound(w, "objects", {tFilter});
  if (AnswerNotModified(w, r, reg.Tag())) return;
  auto out = std::make_shared<std::string>();
  json::Writer jw(*out);
  jw.BeginObject();
  for (const RegType* t : rtypes) {
    jw.Key(t->Ref);
    // The order within a list is not promised; in path order, two requests give the same bytes.
    jw.BeginArray();
    for (const RegObject* o : reg.Objects(t)) jw.String(o->Name);
    jw.EndArray();
  }
  jw.EndObject();
  send(w, r, std::move(out));
}

void objectAnswer(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const RegistryView> snapshot = CurrentRegistryView();
  const RegistryView& reg = *snapshot;
  std::string_view tFilter = r.Var("type");
  std::string_view oFilter = r.Var("object");
  bool raw = r.HasQuery("raw");

  TypeList rtypes = filterTypes(reg, tFilter);
  if (rtypes.empty() && tFilter != "*") return notFound(w, "objects", {tFilter});
  orderByPath(rtypes);  // so that the objects need no sort
  ObjectList objects = filterObjects(reg, rtypes, oFilter);
  if (objects.empty()) return notFound(w, "objects", {tFilter, oFilter});
  if (AnswerNotModified(w, r, reg.Tag(), {raw ? "raw" : ""})) return;

  sendObjects(w, r, std::move(snapshot), std::move(objects), raw);
}

void keyAnswer(http::ResponseWriter& w, http::Request& r) {
  answerAttributes(w, r, false);
}

void attributeAnswer(http::ResponseWriter& w, http::Request& r) {
  answerAttributes(w, r, true);
}

}  // namespace

void regTypeHandler(http::ResponseWriter& w, http::Request& r) {
  answer(w, r, typeAnswer);
}

void regObjectHandler(http::ResponseWriter& w, http::Request& r) {
  answer(w, r, objectAnswer);
}

void regKeyHandler(http::ResponseWriter& w, http::Request& r) {
  answer(w, r, keyAnswer);
}

void regAttributeHandler(http::ResponseWriter& w, http::Request& r) {
  answer(w, r, attributeAnswer);
}

void InitRegistryAPI(const EventParams& params) {
  auto args = EventArgs<http::Router*>("APIEndpoint", "Registry API", params);
  if (!args) return;
  auto [api] = *args;
  http::Router& s = api->PathPrefix("/registry").Methods({"GET"}).Subrouter();
  s.HandleFunc("/", regRootHandler);
  s.HandleFunc("/.meta", regMetaHandler);
  // Before the type pattern, as .meta is: a type named exactly "problems" is listed through a
  // wildcard pattern ("*problems").
  s.HandleFunc("/problems", regProblemsHandler);
  s.HandleFunc("/{type}", regTypeHandler);
  s.HandleFunc("/{type}/{object}", regObjectHandler);
  s.HandleFunc("/{type}/{object}/{key}", regKeyHandler);
  s.HandleFunc("/{type}/{object}/{key}/{attribute}", regAttributeHandler);
  log::Info("Registry API installed");
}

void RegistryAPIUpdate(const EventParams& params) {
  auto args = EventArgs<std::shared_ptr<const Registry>>("RegistryUpdate", "Registry API", params);
  if (!args) return;
  std::shared_ptr<const Registry> registry = std::get<0>(*args);
  // Loads follow one another, so the view published now is the one of the load before.
  std::shared_ptr<const RegistryView> base = CurrentRegistryView();
  std::shared_ptr<const RegistryDelta> delta = registry->Delta;
  if (!delta || &base->Reg() != delta->base) base.reset();
  Derive<std::shared_ptr<const RegistryView>>(
      [registry, base = std::move(base), delta = std::move(delta)]() mutable {
        std::shared_ptr<const RegistryView> view;
        if (base) view = RegistryView::Patched(*base, registry, *delta);
        // The view before is released with its publication, not with the load's tasks.
        base.reset();
        if (!view) view = std::make_shared<const RegistryView>(registry);
        uint64_t objects = 0;
        for (const RegType* type : view->Types()) objects += view->Objects(type).size();
        NoteDerivedSize("objects", objects);
        return std::shared_ptr<const RegistryView>(std::move(view));
      },
      PublishRegistryView);
}

}  // namespace morvane
