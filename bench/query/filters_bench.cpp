// The query filters on a generated registry, without HTTP: where the time of a wildcard search
// goes. Not a test.
//
//   query_filters_bench --registry=/work/benchdata/registry-100000/data [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/lower.hpp"
#include "query/filters.hpp"
#include "registry/loader.hpp"

namespace {

// Both registry loads read this path just once, on first use, so main must set it before anything
// calls reg().
std::string registryPath = "/work/benchdata/registry-100000/data";

// Function-local statics load the registry and build the view on the first call; later calls
// return the same view, so the searches share it and a later change of registryPath has no effect.
const morvane::RegistryView& reg() {
  static std::shared_ptr<const morvane::Registry> r = morvane::LoadRegistry(registryPath, "bench");
  static auto view = std::make_shared<const morvane::RegistryView>(r);
  return *view;
}

// The type list is made before the loop, so only filterObjects is timed. This needle is all digits
// after the star; BM_PathSearchLetters runs the same search with letters.
void BM_PathSearch(benchmark::State& state) {
  auto types = morvane::filterTypes(reg(), "*");
  for (auto _ : state)
    benchmark::DoNotOptimize(morvane::filterObjects(reg(), types, "*4242420001"));
}
BENCHMARK(BM_PathSearch)->Unit(benchmark::kMillisecond);

void BM_PathSearchLetters(benchmark::State& state) {
  auto types = morvane::filterTypes(reg(), "*");
  for (auto _ : state) benchmark::DoNotOptimize(morvane::filterObjects(reg(), types, "*kyvo-mnt"));
}
BENCHMARK(BM_PathSearchLetters)->Unit(benchmark::kMillisecond);

// Selecting all objects and keys is inside the loop, so the time covers the three filter steps of
// a value search. BM_WholeRegistry runs the same steps with "*" as the value pattern, which gives
// a figure to set beside this one.
void BM_ValueSearch(benchmark::State& state) {
  auto types = morvane::filterTypes(reg(), "*");
  for (auto _ : state) {
    auto objects = morvane::filterObjects(reg(), types, "*");
    auto keys = morvane::filterKeys(reg(), types, "*");
    benchmark::DoNotOptimize(morvane::filterAttributes(keys, objects, "*4242420001", true));
  }
}
BENCHMARK(BM_ValueSearch)->Unit(benchmark::kMillisecond);

void BM_ValueSearchLetters(benchmark::State& state) {
  auto types = morvane::filterTypes(reg(), "*");
  for (auto _ : state) {
    auto objects = morvane::filterObjects(reg(), types, "*");
    auto keys = morvane::filterKeys(reg(), types, "*");
    benchmark::DoNotOptimize(morvane::filterAttributes(keys, objects, "*Kyvo-Mnt", true));
  }
}
BENCHMARK(BM_ValueSearchLetters)->Unit(benchmark::kMillisecond);

void BM_WholeRegistry(benchmark::State& state) {
  auto types = morvane::filterTypes(reg(), "*");
  for (auto _ : state) {
    auto objects = morvane::filterObjects(reg(), types, "*");
    auto keys = morvane::filterKeys(reg(), types, "*");
    benchmark::DoNotOptimize(morvane::filterAttributes(keys, objects, "*", true));
  }
}
BENCHMARK(BM_WholeRegistry)->Unit(benchmark::kMillisecond);

// What the first request after a load pays: the registry's object lists and fixed answers.
void BM_ViewBuild(benchmark::State& state) {
  // A registry of its own, apart from the one in reg(), loaded before timing starts. Being static,
  // it is loaded once even when the library calls this function again to settle the iteration
  // count.
  static std::shared_ptr<const morvane::Registry> r = morvane::LoadRegistry(registryPath, "bench");
  // The view is a temporary, so each iteration also pays for destroying it.
  for (auto _ : state) benchmark::DoNotOptimize(std::make_shared<morvane::RegistryView>(r));
}
BENCHMARK(BM_ViewBuild)->Unit(benchmark::kMillisecond);

// The output string outlives the iterations, so capacity it has gained can be used again.
void BM_LowerAscii(benchmark::State& state) {
  std::string in = "inetnum/172.20.1.0_24 Some-Maintainer-MNT", out;
  for (auto _ : state) {
    morvane::ToLower(in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LowerAscii);

}  // namespace

int main(int argc, char** argv) {
  // Runs before reg() fixes the path; if the flag is repeated, the last one wins. 11 is the length
  // of "--registry=".
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--registry=", 11) == 0) registryPath = argv[i] + 11;
  benchmark::Initialize(&argc, argv);
  // Loads up front, whichever benchmarks a filter selects, so even a run of BM_LowerAscii alone
  // waits for the registry.
  reg();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
