#include "query/regapi.hpp"

#include <algorithm>
#include <any>
#include <atomic>
#include <memory>
#include <string>

#include "platform/http/router.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "query/filters.hpp"
#include "query/handlers.hpp"
#include "registry/registry.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

// Requests that arrive before the first load see a registry without types.
std::shared_ptr<const Registry> snapshot() {
  if (auto reg = CurrentRegistry()) return reg;
  static const auto empty = std::make_shared<const Registry>();
  return empty;
}

// Answers that depend only on the registry, rendered once for each registry that a request
// asks for. The registry is held weakly, so a replaced registry is not kept alive by its
// answers; comparing owners (not addresses) cannot mistake a new registry for a freed one.
struct RegistryAnswers {
  std::weak_ptr<const Registry> registry;
  std::shared_ptr<const std::string> typeCounts;
  std::shared_ptr<const std::string> meta;
};

std::atomic<std::shared_ptr<const RegistryAnswers>> renderedAnswers;

std::vector<const RegType*> sortedTypes(const Registry& reg) {
  std::vector<const RegType*> types;
  types.reserve(reg.Types.size());
  for (const auto& [name, t] : reg.Types) types.push_back(t.get());
  std::sort(types.begin(), types.end(),
            [](const RegType* a, const RegType* b) { return a->Ref < b->Ref; });
  return types;
}

std::shared_ptr<const RegistryAnswers> render(const std::shared_ptr<const Registry>& reg) {
  auto answers = std::make_shared<RegistryAnswers>();
  answers->registry = reg;

  auto counts = std::make_shared<std::string>();
  json::Writer cw(*counts);
  cw.BeginObject();
  for (const RegType* t : sortedTypes(*reg)) {
    cw.Key(t->Ref);
    cw.Uint(t->Objects.size());
  }
  cw.EndObject();
  answers->typeCounts = std::move(counts);

  auto meta = std::make_shared<std::string>();
  json::Writer mw(*meta);
  mw.BeginObject();
  mw.Key("Commit");
  mw.String(reg->Commit);
  mw.EndObject();
  answers->meta = std::move(meta);
  return answers;
}

std::shared_ptr<const RegistryAnswers> answersFor(const std::shared_ptr<const Registry>& reg) {
  auto cached = renderedAnswers.load(std::memory_order_acquire);
  if (cached && !cached->registry.owner_before(reg) && !reg.owner_before(cached->registry))
    return cached;
  // Two requests may render the same registry at once; either result is right.
  std::shared_ptr<const RegistryAnswers> fresh = render(reg);
  renderedAnswers.store(fresh, std::memory_order_release);
  return fresh;
}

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

bool byRef(const RegObject* a, const RegObject* b) {
  return a->Ref < b->Ref;
}

void writeObjects(json::Writer& jw, ObjectList& objects, bool raw) {
  std::sort(objects.begin(), objects.end(), byRef);
  jw.BeginObject();
  for (const RegObject* o : objects) {
    jw.Key(o->Ref);
    if (raw) {
      jw.BeginArray();
      for (const RegAttribute& a : o->Data) jw.Pair(a.Key, a.RawValue);
      jw.EndArray();
      continue;
    }
    jw.BeginObject();
    jw.Key("Attributes");
    jw.BeginArray();
    for (const RegAttribute& a : o->Data) jw.Pair(a.Key, a.Value);
    jw.EndArray();
    jw.Key("Backlinks");
    jw.BeginArray();
    for (const RegObject* b : o->Backlinks) jw.String(b->Ref);
    jw.EndArray();
    jw.EndObject();
  }
  jw.EndObject();
}

void writeAttributes(json::Writer& jw, const AttributeMap& amap) {
  jw.BeginObject();
  for (size_t i = 0; i < amap.size();) {
    std::string_view path = amap[i].path;
    jw.Key(path);
    jw.BeginObject();
    while (i < amap.size() && amap[i].path == path) {
      std::string_view key = amap[i].key;
      jw.Key(key);
      jw.BeginArray();
      for (; i < amap.size() && amap[i].path == path && amap[i].key == key; ++i)
        jw.String(amap[i].value);
      jw.EndArray();
    }
    jw.EndObject();
  }
  jw.EndObject();
}

// The key and attribute endpoints: every value (`aFilter` "*") or the matching values of the
// selected keys of the selected objects.
void answerAttributes(http::ResponseWriter& w, http::Request& r, bool withValue) {
  auto reg = snapshot();
  std::string_view tFilter = r.Var("type");
  std::string_view oFilter = r.Var("object");
  std::string_view kFilter = r.Var("key");
  std::string_view aFilter = withValue ? r.Var("attribute") : std::string_view("*");
  bool raw = r.HasQuery("raw");

  TypeList rtypes = filterTypes(*reg, tFilter);
  if (rtypes.empty() && tFilter != "*") return notFound(w, "objects", {tFilter});
  KeyIndexList ix = filterKeys(*reg, rtypes, kFilter);
  ObjectList objects = filterObjects(rtypes, oFilter);
  if (objects.empty()) return notFound(w, "objects", {tFilter, oFilter});
  AttributeMap amap = filterAttributes(ix, objects, aFilter, raw);
  if (amap.empty()) {
    if (withValue) return notFound(w, "attributes", {tFilter, oFilter, kFilter, aFilter});
    return notFound(w, "attributes", {tFilter, oFilter, kFilter});
  }
  std::string out;
  json::Writer jw(out);
  writeAttributes(jw, amap);
  ResponseJSON(w, out);
}

}  // namespace

void regRootHandler(http::ResponseWriter& w, http::Request&) {
  ResponseJSON(w, answersFor(snapshot())->typeCounts);
}

void regMetaHandler(http::ResponseWriter& w, http::Request&) {
  ResponseJSON(w, answersFor(snapshot())->meta);
}

void regTypeHandler(http::ResponseWriter& w, http::Request& r) {
  auto reg = snapshot();
  std::string_view tFilter = r.Var("type");
  TypeList rtypes = filterTypes(*reg, tFilter);
  if (rtypes.empty() && tFilter != "*") return notFound(w, "objects", {tFilter});
  std::sort(rtypes.begin(), rtypes.end(),
            [](const RegType* a, const RegType* b) { return a->Ref < b->Ref; });

  std::string out;
  json::Writer jw(out);
  std::vector<std::string_view> names;
  jw.BeginObject();
  for (const RegType* t : rtypes) {
    jw.Key(t->Ref);
    // The order within a list is not promised; sorted, two requests give the same bytes.
    names.clear();
    for (const auto& [name, o] : t->Objects) names.push_back(name);
    std::sort(names.begin(), names.end());
    jw.BeginArray();
    for (std::string_view n : names) jw.String(n);
    jw.EndArray();
  }
  jw.EndObject();
  ResponseJSON(w, out);
}

void regObjectHandler(http::ResponseWriter& w, http::Request& r) {
  auto reg = snapshot();
  std::string_view tFilter = r.Var("type");
  std::string_view oFilter = r.Var("object");
  bool raw = r.HasQuery("raw");

  TypeList rtypes = filterTypes(*reg, tFilter);
  if (rtypes.empty() && tFilter != "*") return notFound(w, "objects", {tFilter});
  ObjectList objects = filterObjects(rtypes, oFilter);
  if (objects.empty()) return notFound(w, "objects", {tFilter, oFilter});

  std::string out;
  json::Writer jw(out);
  writeObjects(jw, objects, raw);
  ResponseJSON(w, out);
}

void regKeyHandler(http::ResponseWriter& w, http::Request& r) {
  answerAttributes(w, r, false);
}

void regAttributeHandler(http::ResponseWriter& w, http::Request& r) {
  answerAttributes(w, r, true);
}

void InitRegistryAPI(const EventParams& params) {
  http::Router* const* api =
      params.size() == 1 ? std::any_cast<http::Router*>(&params[0]) : nullptr;
  if (!api || !*api) {
    log::Error("Registry API not installed: APIEndpoint parameter is not a router");
    return;
  }
  http::Router& s = (*api)->PathPrefix("/registry").Methods({"GET"}).Subrouter();
  s.HandleFunc("/", regRootHandler);
  s.HandleFunc("/.meta", regMetaHandler);
  s.HandleFunc("/{type}", regTypeHandler);
  s.HandleFunc("/{type}/{object}", regObjectHandler);
  s.HandleFunc("/{type}/{object}/{key}", regKeyHandler);
  s.HandleFunc("/{type}/{object}/{key}/{attribute}", regAttributeHandler);
  log::Info("Registry API installed");
}

}  // namespace morvane
