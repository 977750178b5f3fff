#include "roa/compile.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "platform/log.hpp"

namespace morvane {

namespace {

// One entry per route object: capped per load.
constinit log::CappedMessage badMaxLength{log::Level::Warning,
                                          "Unable to convert max-length attribute"};
constinit log::CappedMessage multipleRoutes{log::Level::Warning,
                                            "Found object with multiple route attributes"};
constinit log::CappedMessage badRoute{log::Level::Error, "Unable to parse CIDR in ROA"};
constinit log::CappedMessage denied{log::Level::Warning, "Denied ROA through filter rule"};
constinit log::CappedMessage beyondMaxLen{log::Level::Debug, "Defined ROA: Prefix > filter MaxLen"};
constinit log::CappedMessage withoutOrigin{log::Level::Warning, "Route Object without Origin"};

// Digits only, 0 to 255.
std::optional<uint8_t> parseMaxLength(std::string_view s, std::string& error) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || s[0] < '0' || s[0] > '9' || end != s.data() + s.size()) {
    error = "parsing \"" + std::string(s) + "\": invalid syntax";
    return std::nullopt;
  }
  if (ec != std::errc() || v > 255) {
    error = "parsing \"" + std::string(s) + "\": value out of range";
    return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

// The maximum length of an object's entries: the rule's, or the object's own when it lies
// strictly between the rule's bounds.
uint8_t maxLength(const RegObject* obj, const RegKeyIndex* mlenIX, const ROAFilter& rule) {
  if (!mlenIX) return rule.MaxLen;
  const RegAttribute* first = nullptr;
  mlenIX->ForEach(obj, [&](const RegAttribute& a) {
    if (!first) first = &a;
  });
  if (!first) return rule.MaxLen;
  std::string err;
  auto v = parseMaxLength(first->RawValue(), err);
  if (!v) {
    badMaxLength.Write({{"object", obj->Ref}, {"max-length", first->RawValue()}, {"error", err}});
    return rule.MaxLen;
  }
  return *v > rule.MinLen && *v < rule.MaxLen ? *v : rule.MaxLen;
}

}  // namespace

std::vector<PrefixROA> CompileROA(const Registry& registry, std::string_view tname,
                                  const std::vector<ROAFilter>& filters) {
  std::vector<PrefixROA> roalist;
  const RegTypeSchema* stype = registry.FindSchema(tname);
  if (!stype) return roalist;
  const RegKeyIndex* routeIX = stype->FindIndex(tname);
  const RegType* type = registry.FindType(tname);
  if (!routeIX || !type) return roalist;
  const RegKeyIndex* originIX = stype->FindIndex("origin");
  const RegKeyIndex* mlenIX = stype->FindIndex("max-length");
  const int family = tname == "route6" ? 6 : 4;
  roalist.reserve(type->Objects.size());

  for (const auto& [name, obj] : type->Objects) {
    const RegAttribute* route = nullptr;
    size_t routes = 0;
    routeIX->ForEach(obj, [&](const RegAttribute& a) {
      if (!route) route = &a;
      ++routes;
    });
    if (!route) continue;
    if (routes > 1) multipleRoutes.Write({{"object", obj->Ref}});
    std::string_view prefix = route->RawValue();
    std::string err;
    auto cidr = ParseCIDR(prefix, &err);
    if (!cidr) {
      badRoute.Write({{"object", obj->Ref}, {"prefix", prefix}, {"error", err}});
      continue;
    }
    const ROAFilter* rule = MatchFilter(filters, cidr->Net.Addr);
    if (!rule) continue;
    if (rule->Action == "deny") {
      denied.Write({{"object", obj->Ref}, {"prefix", prefix}, {"filter", rule->Prefix}});
      continue;
    }
    // The prefix's own length is the one written: a v4-mapped prefix, governed by an IPv4
    // rule, is 96 bits longer than the network it maps.
    if (cidr->SyntaxBits > rule->MaxLen) {
      beyondMaxLen.Write({{"object", obj->Ref}, {"prefix", prefix}, {"filter", rule->Prefix}});
      continue;
    }
    uint8_t maxlen = maxLength(obj, mlenIX, *rule);
    size_t before = roalist.size();
    if (originIX) {
      originIX->ForEach(obj, [&](const RegAttribute& a) {
        roalist.push_back(
            MakePrefixROA(std::string(prefix), maxlen, std::string(a.RawValue()), family, &*cidr));
      });
    }
    if (roalist.size() == before) withoutOrigin.Write({{"object", obj->Ref}});
  }
  // Reserved for every object of the type; the set keeps the list for the whole load.
  roalist.shrink_to_fit();
  return roalist;
}

}  // namespace morvane
