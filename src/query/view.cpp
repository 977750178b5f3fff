#include "query/view.hpp"

#include <algorithm>
#include <atomic>

#include "platform/json.hpp"
#include "platform/published.hpp"

namespace morvane {

namespace {

// The views that requests find: the current registry's, and the one before it.
struct Views {
  std::shared_ptr<const RegistryView> current;
  std::shared_ptr<const RegistryView> previous;
};

Published<Views> views;

void keep(std::shared_ptr<const RegistryView> view, const std::shared_ptr<const Views>& before) {
  views.store(
      std::make_shared<const Views>(Views{std::move(view), before ? before->current : nullptr}));
}

const std::shared_ptr<const Registry>& emptyRegistry() {
  static const auto empty = std::make_shared<const Registry>();
  return empty;
}

std::shared_ptr<const std::string> renderTypeCounts(const std::vector<const RegType*>& types) {
  auto out = std::make_shared<std::string>();
  json::Writer w(*out);
  w.BeginObject();
  for (const RegType* t : types) {
    w.Key(t->Ref);
    w.Uint(t->Objects.size());
  }
  w.EndObject();
  return out;
}

std::shared_ptr<const std::string> renderMeta(const Registry& reg) {
  auto out = std::make_shared<std::string>();
  json::Writer w(*out);
  w.BeginObject();
  w.Key("Commit");
  w.String(reg.Commit);
  w.EndObject();
  return out;
}

}  // namespace

RegistryView::RegistryView(const std::shared_ptr<const Registry>& reg)
    : reg_(reg.get()), owner_(reg) {
  types_.reserve(reg->Types.size());
  for (const auto& [name, t] : reg->Types) types_.push_back(t.get());
  std::sort(types_.begin(), types_.end(),
            [](const RegType* a, const RegType* b) { return a->Ref < b->Ref; });
  for (const RegType* t : types_) {
    auto& list = objects_[t];
    list.reserve(t->Objects.size());
    for (const auto& [name, o] : t->Objects) list.push_back(o);
    std::sort(list.begin(), list.end(),
              [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; });
  }
  typeCounts_ = renderTypeCounts(types_);
  meta_ = renderMeta(*reg);
}

const std::vector<const RegObject*>& RegistryView::Objects(const RegType* type) const {
  static const std::vector<const RegObject*> none;
  auto it = objects_.find(type);
  return it == objects_.end() ? none : it->second;
}

bool RegistryView::isOf(const std::shared_ptr<const Registry>& reg) const {
  return !owner_.owner_before(reg) && !reg.owner_before(owner_);
}

std::shared_ptr<const RegistryView> RegistryView::Of(const std::shared_ptr<const Registry>& reg) {
  const std::shared_ptr<const Registry>& r = reg ? reg : emptyRegistry();
  auto known = views.load();
  if (known) {
    // Shares the owner of the pair rather than counting one more holder of the view.
    const RegistryView* found = nullptr;
    if (known->current && known->current->isOf(r))
      found = known->current.get();
    else if (known->previous && known->previous->isOf(r))
      found = known->previous.get();
    if (found) return std::shared_ptr<const RegistryView>(std::move(known), found);
  }
  // A registry published without a prepared view: before the first load, or by hand. A
  // request on an older registry must not put its view in place of the current one.
  auto view = std::make_shared<const RegistryView>(r);
  if (reg == CurrentRegistry()) keep(view, known);
  return view;
}

std::shared_ptr<const RegistryView> RegistryView::Prepare(
    const std::shared_ptr<const Registry>& reg) {
  auto view = std::make_shared<const RegistryView>(reg ? reg : emptyRegistry());
  keep(view, views.load());
  return view;
}

}  // namespace morvane
