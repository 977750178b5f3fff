// Test program: the server's ROA compilation and RTR cache without the HTTP side, which
// checks the registry's commit and reloads whenever a line arrives on standard input. Lets a
// test move a running cache to a new commit at once instead of after the refresh interval.
//
//   rtr_reload_harness REGISTRY_DIR RTR_ADDRESS
//
// Prints "ready PORT" once listening and "serial N" after each line it has handled.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/log.hpp"
#include "registry/sync.hpp"
#include "roa/roaapi.hpp"
#include "rtr/rtr.hpp"
#include "server/event_bus.hpp"

int main(int argc, char** argv) {
  using namespace morvane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REGISTRY_DIR RTR_ADDRESS\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::Level::Debug);
  EventBus().Listen("RegistryUpdate", ROAUpdate);
  EventBus().Listen("RegistryUpdate", RTRUpdate);
  RefreshSettings settings{.refresh = {},
                           .autoPull = false,
                           .regDir = argv[1],
                           .gitPath = "/usr/bin/git",
                           .branch = "master",
                           .dataPath = std::string(argv[1]) + "/data"};
  SetPreviousCommit(getCommitHash(settings.regDir, settings.gitPath));
  reloadRegistry(settings.dataPath, PreviousCommit());
  std::string err = StartRTRCache({.Address = argv[2], .Intervals = {}});
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("ready %d\n", RTRStatus().Port);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    refreshTick(settings);
    std::printf("serial %u\n", RTRStatus().Serial);
    std::fflush(stdout);
  }
  StopRTRCache();
  return 0;
}
