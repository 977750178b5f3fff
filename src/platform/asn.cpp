/*
 * Turns AS number texts into 32-bit values, handling prefix and digits apart.
 */
#include "platform/asn.hpp"

#include <charconv>

#include "platform/text.hpp"

namespace morvane {

std::optional<uint32_t> ParseAsDigits(std::string_view digits) {
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // 4294967296 overflows and sets ec; 12x leaves end before the x.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> ParseAsn(std::string_view text, AsPrefix prefix) {
  if (HasPrefixFold(text, "AS"))
    text.remove_prefix(2);
  else if (prefix == AsPrefix::Required)
    return std::nullopt;
  // Counted without the prefix, leading zeros included: AS00000000001 is refused.
  if (text.size() > 10) return std::nullopt;
  return ParseAsDigits(text);
}

}  // namespace morvane
