// What the pattern indexes of a query view cost: the time to make the view with and without
// them, their memory, and the time of a few indexed searches beside the scan; then what
// patching the view costs, for commits that change 1, 10, 100 and 1,000 objects picked at
// random (a value of each changed), that add one and that remove one, and the searches after a
// patch. A second argument cuts the indexes in shards of that many objects. Not a test.
//
//   query_index_bench /work/benchdata/registry-1000000/data [shard objects]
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
#include "support/registry_builder.hpp"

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
    base = std::make_shared<const RegistryView>(test::RegistryHolding(whole->Reg(), before), true,
                                                shard);
  std::shared_ptr<const Registry> to = test::RegistryHolding(whole->Reg(), after);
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
  std::string path = argc > 1 ? argv[1] : "/work/benchdata/registry-100000/data";
  size_t shard = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  std::shared_ptr<const Registry> reg = LoadRegistry(path, "bench");
  std::shared_ptr<const RegistryView> scan, indexed;
  double plain = timed([&] { scan = std::make_shared<const RegistryView>(reg, false); });
  double full = timed([&] { indexed = std::make_shared<const RegistryView>(reg, true, shard); });
  std::printf("objects %zu\nview without indexes %.1f ms, with %.1f ms\n",
              indexed->AllObjects().size(), plain, full);
  std::printf("path index %.1f MB, value index %.1f MB\n",
              indexed->PathIndex()->MemoryBytes() / 1e6,
              indexed->ValueIndex()->MemoryBytes() / 1e6);
  for (auto field : {PatternIndex::Field::Path, PatternIndex::Field::Values}) {
    double side = timed([&] { PatternIndex(indexed->AllObjects(), field); });
    double alone =
        timed([&] { PatternIndex(indexed->AllObjects(), field, indexed->AllObjects().size()); });
    std::printf("%s index alone: %.1f ms in shards side by side, %.1f ms on one thread\n",
                field == PatternIndex::Field::Path ? "path" : "value", side, alone);
  }
  for (const char* needle : {"*4242420001", "*kyvo-mnt", "*as42"}) {
    for (const auto& view : {scan, indexed}) {
      TypeList types = filterTypes(*view, "*");
      size_t found = 0, values = 0;
      double objects = timed([&] { found = filterObjects(*view, types, needle).size(); });
      double attrs = timed([&] {
        bool any;
        ObjectList o = filterObjectsByValue(*view, types, "*", needle, any);
        values = filterAttributes(filterKeys(*view, types, "*"), o, needle, true).size();
      });
      std::printf("%-12s %-8s paths %6zu in %8.3f ms, values %6zu in %8.3f ms\n", needle,
                  view == scan ? "scan" : "indexed", found, objects, values, attrs);
    }
    std::printf("  estimates: paths %zu, values %zu\n",
                indexed->PathIndex()->Estimate(Pattern(needle).Text()),
                indexed->ValueIndex()->Estimate(Pattern(needle).Text()));
  }
  searches(*indexed);
  for (size_t count : {1, 10, 100, 1000}) patch(indexed, shard, count, "changed");
  patch(indexed, shard, 1, "added");
  patch(indexed, shard, 1, "removed");
}
