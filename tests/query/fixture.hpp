// The query fixture registry (tests/fixtures/query), loaded once per test program.
#pragma once

#include <memory>
#include <string>

#include "registry/loader.hpp"

namespace morvane::test {

inline const char kQueryCommit[] = "0123456789abcdef0123456789abcdef01234567";

inline std::shared_ptr<const Registry> QueryRegistry() {
  static const std::shared_ptr<const Registry> reg =
      LoadRegistry(std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/query/data", kQueryCommit);
  return reg;
}

}  // namespace morvane::test
