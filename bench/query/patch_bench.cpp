// What patching a query view costs beside building it whole: the view of a registry is built
// with its indexes cut in shards of a given size, then patched for commits that change 1, 10,
// 100 and 1,000 objects picked at random (a value of each changed), that add one and that
// remove one; and the time of a few indexed searches. Not a test.
//
//   query_patch_bench /work/big/registry-1000000/data [shard objects, 0 for the default]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "query/filters.hpp"
#include "query/view.hpp"
#include "registry/loader.hpp"

namespace {

using namespace morvane;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

template <class F>
double timed(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return since(start);
}

// A registry of `like`'s types and schema holding `objects`, as an incremental reload makes.
std::shared_ptr<const Registry> compose(const Registry& like,
                                        const std::vector<const RegObject*>& objects) {
  auto reg = std::make_shared<Registry>();
  reg->Commit = like.Commit;
  for (const auto& [name, schema] : like.Schema)
    reg->Schema.emplace(name, std::make_unique<RegTypeSchema>(*schema));
  for (const auto& [name, type] : like.Types) {
    auto t = std::make_unique<RegType>();
    t->Ref = type->Ref;
    t->Objects.reserve(type->Objects.size() + 1);
    reg->Types.emplace(name, std::move(t));
  }
  for (const RegObject* o : objects)
    reg->Types.at(o->Type())->Objects.emplace(o->Name, const_cast<RegObject*>(o));
  return reg;
}

std::deque<RegObject> copies;
std::deque<std::vector<RegAttribute>> copiedData;

const RegObject* changedCopy(const RegObject* o) {
  std::vector<RegAttribute>& d = copiedData.emplace_back(o->Data.begin(), o->Data.end());
  if (!d.empty()) d.back() = RegAttribute(d.back().Key(), "changed by the benchmark");
  RegObject& copy = copies.emplace_back(*o);
  copy.Data = d;
  return &copy;
}

// The best of five times of a few searches of paths and values.
void searches(const RegistryView& view) {
  for (const char* needle : {"*4242420001", "*kyvo-mnt", "*as42", "*172.20.1", "*zzqq"}) {
    TypeList types = filterTypes(view, "*");
    size_t found = 0, values = 0;
    double best = 1e9, bestValues = 1e9;
    for (int round = 0; round < 5; ++round) {
      best = std::min(best, timed([&] { found = filterObjects(view, types, needle).size(); }));
      bestValues = std::min(bestValues, timed([&] {
                              bool any;
                              values = filterObjectsByValue(view, types, "*", needle, any).size();
                            }));
    }
    std::printf("  %-12s paths %7zu in %8.3f ms, values' objects %7zu in %8.3f ms\n", needle, found,
                best, values, bestValues);
  }
}

// Patches the view for the change of `count` objects picked at random: changed, removed, or
// left out of the base and added by the patch.
void patch(const std::shared_ptr<const RegistryView>& whole, size_t shard, size_t count,
           const char* how) {
  const std::vector<const RegObject*>& all = whole->AllObjects();
  std::mt19937 rng(count);
  std::vector<bool> picked(all.size());
  for (size_t i = 0; i < count; ++i) picked[rng() % all.size()] = true;
  std::string kind = how;
  std::vector<const RegObject*> before, after;
  RegistryDelta delta;
  for (size_t i = 0; i < all.size(); ++i) {
    const RegObject* o = all[i];
    if (!picked[i]) {
      before.push_back(o);
      after.push_back(o);
    } else if (kind == "added") {
      after.push_back(o);
      delta.added.push_back(o);
    } else if (kind == "removed") {
      before.push_back(o);
      delta.removed.push_back(o);
    } else {
      const RegObject* copy = changedCopy(o);
      before.push_back(o);
      after.push_back(copy);
      delta.removed.push_back(o);
      delta.added.push_back(copy);
    }
  }
  // Only an added object needs a base without it; the others patch the view built whole.
  std::shared_ptr<const RegistryView> base = whole;
  if (kind == "added")
    base = std::make_shared<const RegistryView>(compose(whole->Reg(), before), true, shard);
  std::shared_ptr<const Registry> to = compose(whole->Reg(), after);
  delta.base = &base->Reg();
  std::shared_ptr<const RegistryView> patched;
  double ms = timed([&] { patched = RegistryView::Patched(*base, to, delta); });
  if (!patched) {
    std::printf("%zu %s: not patched\n", count, how);
    return;
  }
  std::printf(
      "%5zu objects %-8s patched in %7.1f ms; shards built again: paths %zu of %zu, "
      "values %zu of %zu; index memory %.1f MB\n",
      count, how, ms,
      patched->PathIndex()->Shards() - patched->PathIndex()->SharedShards(*base->PathIndex()),
      patched->PathIndex()->Shards(),
      patched->ValueIndex()->Shards() - patched->ValueIndex()->SharedShards(*base->ValueIndex()),
      patched->ValueIndex()->Shards(),
      (patched->PathIndex()->MemoryBytes() + patched->ValueIndex()->MemoryBytes()) / 1e6);
  if (count == 1000) searches(*patched);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "/work/big/registry-1000000/data";
  size_t shard = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  std::shared_ptr<const Registry> reg = LoadRegistry(path, "bench");
  std::shared_ptr<const RegistryView> view;
  double full = timed([&] { view = std::make_shared<const RegistryView>(reg, true, shard); });
  std::printf("objects %zu, shards of %zu objects (0: default)\n", view->AllObjects().size(),
              shard);
  std::printf(
      "view built whole in %.1f ms; path index %.1f MB in %zu shards, value index %.1f "
      "MB in %zu\n",
      full, view->PathIndex()->MemoryBytes() / 1e6, view->PathIndex()->Shards(),
      view->ValueIndex()->MemoryBytes() / 1e6, view->ValueIndex()->Shards());
  searches(*view);
  for (size_t count : {1, 10, 100, 1000}) patch(view, shard, count, "changed");
  patch(view, shard, 1, "added");
  patch(view, shard, 1, "removed");
}
