// What the RDAP index costs on a generated registry: its build time over a ready look-up engine
// (best of a few) and the heap it holds; and, given files, the time to patch it after an
// incremental reload that reads those files again (their bytes the same, so every object of
// theirs is replaced), beside building it for the new registry. Not a test.
//
//   rdap_index_bench DATA_DIR [RUNS [TYPE/NAME... | @COUNT]]
//
// @COUNT names COUNT object files spread over every type directory but the schema's.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lookup/engine.hpp"
#include "platform/log.hpp"
#include "rdap/index.hpp"
#include "registry/incremental.hpp"
#include "registry/loader.hpp"

namespace {

using namespace morvane;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t heapInUse() {
  return mallinfo2().uordblks;
}

// `count` files spread evenly over the registry's object files.
ChangedFiles spread(const Registry& reg, size_t count) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& [name, type] : reg.Types)
    for (const auto& [object, o] : type->Objects) all.emplace_back(name, object);
  std::sort(all.begin(), all.end());
  ChangedFiles changes;
  const size_t step = std::max<size_t>(1, all.size() / std::max<size_t>(count, 1));
  for (size_t i = 0; i < all.size() && changes.files < count; i += step) {
    changes.byType[all[i].first].push_back(all[i].second);
    ++changes.files;
  }
  return changes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rdap_index_bench DATA_DIR [RUNS [TYPE/NAME... | @COUNT]]\n");
    return 2;
  }
  const std::string data = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  log::SetLevel(log::Level::Fatal);
  KeepFileDigests(argc > 3);
  std::shared_ptr<const Registry> reg = LoadRegistry(data, "bench");
  auto engine = LookupEngine::Build(reg, std::vector<Vrp>{});
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto ix = RdapIndex::Build(engine);
    best = std::min(best, msSince(start));
  }
  malloc_trim(0);
  size_t before = heapInUse();
  auto ix = RdapIndex::Build(engine);
  size_t bytes = heapInUse() - before;
  std::printf("build: best of %d %.1f ms, heap %.1f MB\n", runs, best, bytes / 1e6);
  if (argc <= 3) return 0;

  ChangedFiles changes;
  if (argv[3][0] == '@') {
    changes = spread(*reg, std::strtoul(argv[3] + 1, nullptr, 10));
  } else {
    for (int i = 3; i < argc; ++i) {
      std::string_view path = argv[i];
      const size_t slash = path.find('/');
      changes.byType[std::string(path.substr(0, slash))].emplace_back(path.substr(slash + 1));
      ++changes.files;
    }
  }
  for (auto& [type, names] : changes.byType) std::sort(names.begin(), names.end());
  std::string reason;
  std::shared_ptr<const Registry> next =
      LoadRegistryIncrementally(*reg, changes, data, "bench", "", reason);
  if (!next || !next->Delta) {
    std::printf("incremental: not possible: %s\n", reason.c_str());
    return 1;
  }
  auto nextEngine = LookupEngine::Build(next, std::vector<Vrp>{});
  double patch = 1e18, whole = 1e18;
  bool patched = false;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto p = RdapIndex::Patch(*ix, next, *next->Delta, [&] { return nextEngine; });
    patch = std::min(patch, msSince(start));
    patched = p->Patched();
    start = Clock::now();
    auto b = RdapIndex::Build(next, [&] { return nextEngine; });
    whole = std::min(whole, msSince(start));
  }
  std::printf(
      "%zu files read again (%zu objects replaced): patch best of %d %.1f ms (%s), build "
      "%.1f ms\n",
      changes.files, next->Delta->removed.size(), runs, patch, patched ? "patched" : "built whole",
      whole);
  return 0;
}
