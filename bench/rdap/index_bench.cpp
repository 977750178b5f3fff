// What the RDAP index costs on a generated registry: its build time over a ready look-up engine
// (best of a few), and the heap it holds. Not a test.
//
//   rdap_index_bench DATA_DIR [RUNS]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lookup/engine.hpp"
#include "platform/log.hpp"
#include "rdap/index.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rdap_index_bench DATA_DIR [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  log::SetLevel(log::Level::Fatal);
  std::shared_ptr<const Registry> reg = LoadRegistry(argv[1], "bench");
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
  return 0;
}
