// AS numbers in the texts of the registry and of queries: the one parser every module uses, so
// that an origin, a set member, a look-up path and a whois query agree on what a number is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane {

// Decimal digits alone (no sign, no blank), leading zeros allowed, of a value of at most 32
// bits: the number of an origin once its first two characters are taken off.
std::optional<uint32_t> ParseAsDigits(std::string_view digits);

enum class AsPrefix { Optional, Required };

// "AS4242420001" or "as4242420001" (the prefix in any letter case), and "4242420001" unless
// the prefix is required; at most ten digits. None for anything else.
std::optional<uint32_t> ParseAsn(std::string_view text, AsPrefix prefix = AsPrefix::Optional);

}  // namespace morvane
