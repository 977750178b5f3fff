// First-load cost of a registry: LoadRegistry's wall time beside the floor (opening and reading
// every object file once, nothing else), and resident memory after the load beside the data
// directory's size; and the incremental reload of the same files (nothing changed) from that load.
//
//   load_load_bench DATA_DIR [floor|load|both|incremental [TYPE/NAME...]]
//
// The incremental reload reads again the files named (as though a commit had changed them,
// their bytes the same), or none.
//
// Run "floor" and "load" as separate processes after dropping or warming the page cache the
// same way for both; "both" runs them in one process, floor first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "registry/incremental.hpp"
#include "registry/loader.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Floor {
  size_t files = 0;
  size_t bytes = 0;
};

// Lists each directory below `data` and reads each file in it with one read.
Floor readEveryFile(const std::string& data) {
  Floor f;
  std::vector<char> buf(1 << 20);
  DIR* top = opendir(data.c_str());
  if (top == nullptr) return f;
  while (dirent* t = readdir(top)) {
    if (t->d_name[0] == '.' || t->d_type != DT_DIR) continue;
    std::string dir = data + "/" + t->d_name;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string path = dir + "/" + e->d_name;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      fstat(fd, &st);
      if (static_cast<size_t>(st.st_size) > buf.size()) buf.resize(st.st_size);
      ssize_t n = read(fd, buf.data(), st.st_size);
      close(fd);
      if (n > 0) f.bytes += static_cast<size_t>(n);
      ++f.files;
    }
    closedir(d);
  }
  closedir(top);
  return f;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR [floor|load|both|incremental]\n", argv[0]);
    return 2;
  }
  std::string data = argv[1];
  std::string mode = argc > 2 ? argv[2] : "both";
  morvane::log::SetLevel(morvane::log::Level::Fatal);

  if (mode == "floor" || mode == "both") {
    auto start = Clock::now();
    Floor f = readEveryFile(data);
    std::printf("floor: %zu files, %zu bytes read in %.3f s\n", f.files, f.bytes,
                seconds(Clock::now() - start));
  }
  if (mode == "load" || mode == "both") {
    long before = residentKiB();
    auto start = Clock::now();
    auto registry = morvane::LoadRegistry(data, "bench");
    double took = seconds(Clock::now() - start);
    size_t objects = 0, texts = registry->arena.BytesUsed();
    for (const auto& [name, type] : registry->Types) {
      objects += type->Objects.size();
      texts += type->storage->arena.BytesUsed() + type->storage->values.BytesUsed();
    }
    std::printf(
        "load: %zu objects in %.3f s; resident %ld KiB after (%ld KiB before); texts %zu bytes\n",
        objects, took, residentKiB(), before, texts);
  }
  if (mode == "incremental") {
    morvane::KeepFileDigests(true);
    auto previous = morvane::LoadRegistry(data, "bench");
    morvane::ChangedFiles changes;
    for (int i = 3; i < argc; ++i) {
      std::string_view path = argv[i];
      size_t slash = path.find('/');
      changes.byType[std::string(path.substr(0, slash))].emplace_back(path.substr(slash + 1));
      ++changes.files;
    }
    for (auto& [type, names] : changes.byType) std::sort(names.begin(), names.end());
    for (int round = 0; round < 5; ++round) {
      std::string reason;
      auto start = Clock::now();
      auto registry =
          morvane::LoadRegistryIncrementally(*previous, changes, data, "bench", "", reason);
      double took = seconds(Clock::now() - start);
      if (!registry) {
        std::printf("incremental: not possible: %s\n", reason.c_str());
        return 1;
      }
      std::printf("incremental, %zu files read again: %.3f s; resident %ld KiB\n", changes.files,
                  took, residentKiB());
      const morvane::RegistryDelta& d = *registry->Delta;
      std::string types;
      for (std::string_view t : d.types) types.append(t).append(" ");
      std::printf("  replaced %zu objects, added %zu, types %s; storage added %.1f MiB of %.1f\n",
                  d.removed.size(), d.added.size(), types.c_str(),
                  static_cast<double>(registry->addedBytes) / (1 << 20),
                  static_cast<double>(registry->loadedBytes) / (1 << 20));
      previous = std::move(registry);
    }
  }
  return 0;
}
