/*
 * Converts between duration text and signed nanoseconds. Parsing strips the sign, sums
 * number-and-unit terms as an unsigned magnitude and applies the sign last; formatting also works
 * on the magnitude and puts the sign in front. Working unsigned lets both directions handle the
 * most negative value, whose magnitude does not fit in a signed 64-bit integer.
 */
#include "platform/duration.hpp"

#include <cstdint>

namespace morvane {

namespace {

constexpr uint64_t kMaxNanos = 1ULL << 63;  // magnitude of the most negative duration

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

}  // namespace

// Terms may come in any order and repeat, as in "1s1h1s", since they are simply added. `error` may
// be null and is left alone on success.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view orig, std::string* error) {
  auto fail = [&](std::string_view what) -> std::optional<std::chrono::nanoseconds> {
    if (error) *error = std::string(what) + quoted(orig);
    return std::nullopt;
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit only in this exact form, with or without a sign; "00" goes on and fails for
  // its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail("time: invalid duration ");
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail("time: invalid duration ");
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so `whole` never exceeds kMaxNanos. After 922337203685477580 a
      // digit 8 still fits, giving exactly 2^63, but a 9 sets `overflow`.
      if (whole > (kMaxNanos - (s[i] - '0')) / 10)
        overflow = true;
      else
        whole = whole * 10 + (s[i] - '0');
      ++i;
    }
    if (overflow) return fail("time: invalid duration ");
    bool hadWhole = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // The first 18 fraction digits count; later ones are consumed without effect, so a long
        // fraction is shortened rather than rejected.
        if (frac <= (UINT64_MAX - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      hadFrac = i > start;
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!hadWhole && !hadFrac) return fail("time: invalid duration ");
    s.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return fail("time: missing unit in duration ");
    // The unit runs up to the next digit or point, so "1h-5m" fails with the unknown unit "h-".
    std::string_view unitName = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits)
      if (cand.name == unitName) unit = &cand;
    if (!unit) {
      if (error) *error = "time: unknown unit " + quoted(unitName) + " in duration " + quoted(orig);
      return std::nullopt;
    }
    s.remove_prefix(u);
    // Dividing the limit avoids a product that wraps: 2562047h passes, 2562048h does not.
    if (whole > kMaxNanos / unit->nanos) return fail("time: invalid duration ");
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns to the whole hour.
      // The cast drops anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kMaxNanos) return fail("time: invalid duration ");
    }
    total += v;
    if (total > kMaxNanos) return fail("time: invalid duration ");
  }
  // A magnitude of exactly 2^63 is representable only with a minus sign.
  if (!neg && total > kMaxNanos - 1) return fail("time: invalid duration ");
  int64_t signedTotal = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signedTotal);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Converted to unsigned before negating, because negating the smallest int64_t would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  auto frac = [](uint64_t x, int digits) {
    // x has `digits` decimal places; print with trailing zeros dropped.
    uint64_t div = 1;
    for (int i = 0; i < digits; ++i) div *= 10;
    std::string intPart = std::to_string(x / div);
    std::string fracPart = std::to_string(x % div);
    // Restores the leading zeros to_string loses: 1050 with 3 digits splits into "1" and "50",
    // which becomes "050" and prints as 1.05.
    fracPart = std::string(digits - fracPart.size(), '0') + fracPart;
    while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
    return fracPart.empty() ? intPart : intPart + "." + fracPart;
  };
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a non-zero integer part.
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = frac(u, 3) + "\xC2\xB5s";
    else
      out = frac(u, 6) + "ms";
  } else {
    uint64_t h = u / (3600ULL * 1000000000ULL);
    uint64_t rem = u % (3600ULL * 1000000000ULL);
    uint64_t m = rem / (60ULL * 1000000000ULL);
    uint64_t s = rem % (60ULL * 1000000000ULL);
    if (h > 0)
      out = std::to_string(h) + "h" + std::to_string(m) + "m";
    else if (m > 0)
      out = std::to_string(m) + "m";
    // Seconds are written even when zero, and minutes whenever there are hours: 90 minutes gives
    // 1h30m0s.
    out += frac(s, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace morvane
