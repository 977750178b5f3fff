// What the look-up engine costs on a generated registry: build time, the memory it adds
// (resident size before and after building it, and its own count of index bytes), the time a
// patch of one and of a thousand changed objects takes (each object taken out and put in
// again, which touches the parts of the indexes a change of it touches), and the in-process
// rate of a key look-up and a most specific address look-up. Not a test.
//
//   lookup_engine_bench DATA_DIR [SECONDS]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lookup/engine.hpp"
#include "roa/current.hpp"
#include "registry/loader.hpp"

namespace {

using namespace morvane;
using Clock = std::chrono::steady_clock;

long residentKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

template <typename F>
double rate(double seconds, F&& f) {
  long n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; ++i) f(n++);
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lookup_engine_bench DATA_DIR [SECONDS]\n");
    return 2;
  }
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  std::shared_ptr<const Registry> reg = LoadRegistry(argv[1], "bench");
  malloc_trim(0);
  long before = residentKiB();
  auto start = Clock::now();
  auto engine = LookupEngine::Build(reg, std::vector<Vrp>{});
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  malloc_trim(0);
  long after = residentKiB();

  size_t objects = 0;
  for (const auto& [n, t] : reg->Types) objects += t->Objects.size();
  std::printf("registry: %zu objects, resident %ld KiB\n", objects, before);
  std::printf("engine: built in %.0f ms, adds %ld KiB resident, index bytes %zu\n", ms,
              after - before, engine->IndexBytes());

  std::vector<const RegObject*> all;
  for (const auto& [n, t] : reg->Types)
    if (n != "schema")
      for (const auto& [on, o] : t->Objects) all.push_back(o);
  std::sort(all.begin(), all.end(),
            [](const RegObject* a, const RegObject* b) { return a->Ref < b->Ref; });
  for (size_t changed : {size_t{1}, size_t{1000}}) {
    RegistryDelta delta;
    delta.base = reg.get();
    for (size_t i = 0; i < changed; ++i) delta.removed.push_back(all[all.size() * i / changed]);
    delta.added = delta.removed;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      auto patched = LookupEngine::Patch(*engine, reg, delta,
                                         [](const void*) { return std::optional<RoaEntries>(); });
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!patched) std::printf("patch declined\n");
    }
    std::printf("engine: patched %zu changed objects in %.2f ms (best of 5)\n", changed, best);
  }

  // What a patch spends on a ROA set other than the one of the engine before: its entries
  // taken and their table built.
  PublishROA(MakeROAJSON(BuildROA(*reg, argv[1])));
  {
    auto t0 = Clock::now();
    auto entries = CurrentRoaEntries();
    double take = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    t0 = Clock::now();
    VrpTable table;
    table.Build(std::move(entries->vrps));
    double build = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("ROA entries: %zu taken in %.1f ms, their table built in %.1f ms\n",
                table.Size(), take, build);
  }

  std::vector<std::string> keys;
  for (const auto& [n, o] : reg->FindType("aut-num")->Objects) keys.emplace_back(n);
  std::vector<IPNet> addrs;
  for (const auto& [n, o] : reg->FindType("route")->Objects)
    if (auto net = LookupEngine::PrefixOf(*o)) {
      IPNet a = *net;
      a.Addr.Bytes[3] |= 1;
      a.Bits = 32;
      addrs.push_back(a);
    }
  size_t sink = 0;
  double k = rate(seconds, [&](long i) {
    sink += engine->ByKey(keys[static_cast<size_t>(i) % keys.size()]).size();
  });
  double a = rate(seconds, [&](long i) {
    for (std::string_view t : {"inetnum", "route"})
      sink += engine
                  ->ByPrefix(addrs[static_cast<size_t>(i) % addrs.size()],
                             AddressScope::MostSpecific, t)
                  .size();
  });
  std::printf(
      "in process, one thread: key look-up %.0f/s, most specific inetnum and route %.0f/s (%zu)\n",
      k, a, sink);
  return 0;
}
