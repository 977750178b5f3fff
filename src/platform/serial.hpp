// Serial number arithmetic (RFC 1982) on 32-bit serials, as RTR and DNS compare them: a serial
// that wrapped around past 2^32 still follows the one before it.
#pragma once

#include <cstdint>

namespace morvane {

// Whether `a` precedes `b`: b lies less than 2^31 ahead of a, modulo 2^32. Neither precedes the
// other when they are equal or exactly 2^31 apart.
constexpr bool SerialBefore(uint32_t a, uint32_t b) {
  const uint32_t ahead = b - a;
  return ahead != 0 && ahead < 0x80000000u;
}

}  // namespace morvane
