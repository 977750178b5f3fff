#include "query/view.hpp"

#include <algorithm>
#include <atomic>

#include "platform/json.hpp"
#include "platform/parallel.hpp"
#include "platform/published.hpp"
#include "query/problems.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

std::atomic<uint64_t> nextSerial{1};

Published<RegistryView>& views() {
  static Published<RegistryView> published;
  return published;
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

RegistryView::RegistryView(std::shared_ptr<const Registry> reg, bool indexed)
    : serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)),
      reg_(reg ? std::move(reg) : emptyRegistry()),
      indexed_(indexed) {
  types_.reserve(reg_->Types.size());
  for (const auto& [name, t] : reg_->Types) types_.push_back(t.get());
  std::sort(types_.begin(), types_.end(),
            [](const RegType* a, const RegType* b) { return a->Ref < b->Ref; });
  size_t total = 0;
  for (const RegType* t : types_) total += t->Objects.size();
  all_.reserve(total);
  for (const RegType* t : types_) {
    const size_t first = all_.size();
    for (const auto& [name, o] : t->Objects) all_.push_back(o);
    std::sort(all_.begin() + first, all_.end(),
              [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; });
    parts_[t] = {static_cast<uint32_t>(first), static_cast<uint32_t>(all_.size() - first)};
  }
  if (indexed_) {
    // The two side by side, each in shards side by side: a registry of fewer objects than
    // threads times a shard's still spreads over two threads at least.
    RunSideBySide(2, [&](size_t i) {
      if (i == 0)
        pathIndex_ = PatternIndex(all_, PatternIndex::Field::Path);
      else
        valueIndex_ = PatternIndex(all_, PatternIndex::Field::Values);
    });
  }
  typeCounts_ = renderTypeCounts(types_);
  typeCountsGz_ = gzip::Deflate(*typeCounts_);
  meta_ = renderMeta(*reg_);
  problems_ = RenderProblems(*reg_);
  problemsGz_ = gzip::Deflate(*problems_);
  // Where the /registry routes lie below the API's /api; the whole problems list is the one
  // asked without mnt-by, whose selectors are empty.
  typeCountsHeads_ = PreparedHeads(Tag(), "/api/registry/", {}, kJSONFields);
  metaHeads_ = PreparedHeads(Tag(), "/api/registry/.meta", {}, kJSONFields);
  problemsHeads_ = PreparedHeads(Tag(), "/api/registry/problems", {"", ""}, kJSONFields);
}

std::span<const RegObject* const> RegistryView::Objects(const RegType* type) const {
  auto it = parts_.find(type);
  if (it == parts_.end()) return {};
  return std::span(all_).subspan(it->second.first, it->second.second);
}

uint32_t RegistryView::FirstId(const RegType* type) const {
  auto it = parts_.find(type);
  return it == parts_.end() ? 0 : it->second.first;
}

std::shared_ptr<const RegistryView> CurrentRegistryView() {
  if (auto view = views().load()) return view;
  static const auto empty = std::make_shared<const RegistryView>(nullptr);
  return empty;
}

void PublishRegistryView(std::shared_ptr<const RegistryView> view) {
  views().publish(std::move(view));
}

}  // namespace morvane
