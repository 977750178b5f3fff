// The ROA compilation inside a load, on a generated registry, without HTTP: filter lists,
// compilation of both types, rendering of the BIRD tables and filter lists, and the JSON
// document. Not a test.
//
// Counters: the entries of a set, the heap bytes one set holds, the size of one entry, the
// bytes of the route objects' accounts, the objects without entries and their JSON list.
//
//   roa_compile_bench --registry=/work/benchdata/registry-100000/data [benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/log.hpp"
#include "registry/loader.hpp"
#include "roa/compile.hpp"
#include "roa/current.hpp"
#include "roa/filter.hpp"
#include "roa/formats.hpp"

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
  // The accounts of the route objects within set_bytes, and the objects without entries.
  size_t accounts = 0, rejected = 0;
  for (const auto* routes : {&set->IPv4Routes, &set->IPv6Routes}) {
    accounts += routes->Texts.capacity() +
                routes->Objects.capacity() * sizeof(morvane::RouteAccount) +
                routes->Slots.capacity() * sizeof(uint32_t);
    for (const auto& a : routes->Objects) rejected += a.Outcome != morvane::RouteOutcome::Entries;
  }
  state.counters["account_bytes"] = static_cast<double>(accounts);
  state.counters["rejected"] = static_cast<double>(rejected);
  state.counters["rejected_json_bytes"] = static_cast<double>(set->Rendered.RejectedList().size());
}
BENCHMARK(BM_BuildROA)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Compilation of both types alone, the log off; argument 1 also accounts for every object, as
// a load does, so the two differ by what the accounts cost.
void BM_CompileROA(benchmark::State& state) {
  morvane::log::SetLevel(morvane::log::Level::Fatal);
  std::vector<morvane::ROAFilter> filters;
  if (!morvane::loadFilter(registryPath + "/filter.txt", 4, filters) ||
      !morvane::loadFilter(registryPath + "/filter6.txt", 6, filters)) {
    state.SkipWithError("filter lists not readable");
    return;
  }
  for (auto _ : state) {
    morvane::RouteAccounts v4, v6;
    const bool account = state.range(0) != 0;
    auto a = morvane::CompileROA(reg(), "route", filters, account ? &v4 : nullptr);
    auto b = morvane::CompileROA(reg(), "route6", filters, account ? &v6 : nullptr);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_CompileROA)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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

// The rpki-client entries of a set, rendered and compressed: what a set that takes both
// families over from the set before it still makes, each entry naming the end of validity.
void BM_RpkiClientRoas(benchmark::State& state) {
  morvane::log::SetLevel(morvane::log::Level::Fatal);
  std::shared_ptr<const morvane::ROA> set = morvane::BuildROA(reg(), registryPath);
  if (!set) {
    state.SkipWithError("filter lists not readable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(morvane::MakeRpkiClientRoas(*set, 1));
}
BENCHMARK(BM_RpkiClientRoas)->Unit(benchmark::kMillisecond);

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
