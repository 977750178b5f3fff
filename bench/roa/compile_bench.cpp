// The ROA compilation inside a load, on a generated registry, without HTTP: filter lists,
// compilation of both types, rendering of the BIRD tables and filter lists, and the JSON
// document. Not a test.
//
// Counters: the entries of a set, the heap bytes one set holds, the size of one entry.
//
//   roa_compile_bench --registry=/work/benchdata/registry-100000/data [benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/log.hpp"
#include "registry/loader.hpp"
#include "roa/current.hpp"

namespace {

std::string registryPath = "/work/benchdata/registry-100000/data";

std::shared_ptr<const morvane::Registry> registry;
const morvane::Registry& reg() {
  return *registry;
}

// Heap bytes in use, to measure what one compiled set holds.
size_t heapInUse() {
  return mallinfo2().uordblks;
}

// Argument 0: the log is off; 1: at info level, as a server runs, into a sink that drops the
// lines (the generated registry holds objects that compilation warns about).
void setLog(const benchmark::State& state) {
  morvane::log::SetLevel(state.range(0) ? morvane::log::Level::Info : morvane::log::Level::Fatal);
}

void BM_BuildROA(benchmark::State& state) {
  setLog(state);
  size_t entries = 0;
  for (auto _ : state) {
    auto set = morvane::BuildROA(reg(), registryPath);
    if (!set) {
      state.SkipWithError("filter lists not readable");
      return;
    }
    entries = set->IPv4.size() + set->IPv6.size();
    benchmark::DoNotOptimize(set);
  }
  state.counters["entries"] = static_cast<double>(entries);
  // Outside the timed loop: the heap a set holds once compiled and rendered (entries, tables,
  // filter lists and their compressed copies).
  size_t before = heapInUse();
  auto set = morvane::BuildROA(reg(), registryPath);
  state.counters["set_bytes"] = static_cast<double>(heapInUse() - before);
  state.counters["entry_bytes"] = static_cast<double>(sizeof(morvane::PrefixROA));
}
BENCHMARK(BM_BuildROA)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BuildROAAndDocument(benchmark::State& state) {
  setLog(state);
  for (auto _ : state) {
    std::shared_ptr<const morvane::ROA> set = morvane::BuildROA(reg(), registryPath);
    if (!set) {
      state.SkipWithError("filter lists not readable");
      return;
    }
    benchmark::DoNotOptimize(morvane::MakeROAJSON(set));
  }
}
BENCHMARK(BM_BuildROAAndDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--registry=", 11) == 0) registryPath = argv[i] + 11;
  benchmark::Initialize(&argc, argv);
  morvane::log::SetLevel(morvane::log::Level::Fatal);
  morvane::log::SetSink([](std::string_view) {});
  registry = morvane::LoadRegistry(registryPath, "bench");
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
