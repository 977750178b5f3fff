// What the pattern indexes of a query view cost: the time to make the view with and without
// them, their memory, and the time of a few indexed searches beside the scan. Not a test.
//
//   query_index_bench /work/benchdata/registry-1000000/data
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "query/filters.hpp"
#include "query/view.hpp"
#include "registry/loader.hpp"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  using namespace morvane;
  std::string path = argc > 1 ? argv[1] : "/work/benchdata/registry-100000/data";
  std::shared_ptr<const Registry> reg = LoadRegistry(path, "bench");
  std::shared_ptr<const RegistryView> scan, indexed;
  double plain = timed([&] { scan = std::make_shared<const RegistryView>(reg, false); });
  double full = timed([&] { indexed = std::make_shared<const RegistryView>(reg); });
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
}
