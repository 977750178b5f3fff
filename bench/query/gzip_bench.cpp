// The price of gzip: per-request compression of query answers at the request level and the
// prepared level, by answer size, and the once-per-load compression of a prepared answer.
// Counters: "ratio" is compressed / plain bytes; "saved_per_us" is the bytes saved per
// microsecond of compression, to set beside what a client's link carries per microsecond
// (12.5 bytes at 100 Mbit/s, 125 at 1 Gbit/s). Not a test.
//
//   query_gzip_bench --registry=/work/benchdata/registry-100000/data [benchmark flags]
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/gzip.hpp"
#include "platform/json.hpp"

namespace {

std::string registryPath = "/work/benchdata/registry-100000/data";

// A JSON answer of about `size` bytes made of the registry's person objects, as the object
// answers carry them: {"person/NAME": {"Attributes": [[key, value], ...]}, ...}.
std::string answer(size_t size) {
  std::string out;
  morvane::json::Writer w(out);
  w.BeginObject();
  const std::string dir = registryPath + "/person";
  DIR* d = opendir(dir.c_str());
  while (d && out.size() < size) {
    dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name);
    w.Key(std::string("person/") + e->d_name);
    w.BeginObject();
    w.Key("Attributes");
    w.BeginArray();
    for (std::string line; std::getline(in, line);) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = line.find_first_not_of(' ', colon + 1);
      w.Pair(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    w.EndArray();
    w.EndObject();
  }
  if (d) closedir(d);
  w.EndObject();
  return out;
}

void BM_Compress(benchmark::State& state) {
  const std::string plain = answer(static_cast<size_t>(state.range(0)));
  const int level = static_cast<int>(state.range(1));
  size_t packed = 0;
  for (auto _ : state) {
    std::string z = morvane::gzip::Compress(plain, level);
    packed = z.size();
    benchmark::DoNotOptimize(z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  state.counters["plain"] = static_cast<double>(plain.size());
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(plain.size());
  state.counters["saved_per_us"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (plain.size() - packed)) / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Compress)
    ->ArgsProduct({{512, 1024, 4096, 65536, 1 << 20}, {morvane::gzip::kRequestLevel, 6}})
    ->Unit(benchmark::kMicrosecond);

void BM_PrepareSegment(benchmark::State& state) {
  const std::string plain = answer(1500000);
  size_t packed = 0;
  for (auto _ : state) {
    morvane::gzip::Segment s = morvane::gzip::Deflate(plain, static_cast<int>(state.range(0)));
    packed = s.deflated.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(plain.size());
}
BENCHMARK(BM_PrepareSegment)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--registry=", 11) == 0) registryPath = argv[i] + 11;
  }
  // The first deflate state (about 270 KB) comes from mmap; once it is freed, glibc serves
  // blocks of that size from the heap, as it does in a server that has compressed once.
  morvane::gzip::Compress("warm-up");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
