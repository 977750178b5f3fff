// Helpers of the registry tests: the key and raw value of each attribute, beside the shared
// object-text writer.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "support/object_text.hpp"
#include "support/support.hpp"

namespace morvane::test {

// Key and RawValue of every attribute, in order.
inline Lines Pairs(std::span<const RegAttribute> attributes) {
  Lines out;
  for (const auto& a : attributes) out.emplace_back(a.Key(), a.RawValue());
  return out;
}

}  // namespace morvane::test
