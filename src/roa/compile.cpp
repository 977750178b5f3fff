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

// The first attribute of the type's key, with a warning when there are more; none when the
// object has none.
const RegAttribute* firstRoute(const RegKeyIndex* routeIX, const RegObject* obj) {
  if (!routeIX) return nullptr;
  const RegAttribute* route = nullptr;
  size_t routes = 0;
  routeIX->ForEach(obj, [&](const RegAttribute& a) {
    if (!route) route = &a;
    ++routes;
  });
  if (routes > 1) multipleRoutes.Write({{"object", obj->Ref}});
  return route;
}

// The compilation of one type's objects.
struct Compiler {
  const std::vector<ROAFilter>& filters;
  const RegKeyIndex* originIX;
  const RegKeyIndex* mlenIX;
  int family;
  std::vector<PrefixROA>& roalist;

  // Appends the entries of `obj`, whose prefix is written `prefix`, logging what keeps it from
  // giving any; `rule` is the governing rule once one is found.
  RouteOutcome compile(const RegObject* obj, std::string_view prefix, const ROAFilter*& rule) {
    std::string err;
    auto cidr = ParseCIDR(prefix, &err);
    if (!cidr) {
      badRoute.Write({{"object", obj->Ref}, {"prefix", prefix}, {"error", err}});
      return RouteOutcome::Unparsed;
    }
    rule = MatchFilter(filters, cidr->Net.Addr);
    if (!rule) return RouteOutcome::NoRule;
    if (rule->Action == "deny") {
      denied.Write({{"object", obj->Ref}, {"prefix", prefix}, {"filter", rule->Prefix}});
      return RouteOutcome::Denied;
    }
    // The prefix's own length is the one written: a v4-mapped prefix, governed by an IPv4
    // rule, is 96 bits longer than the network it maps.
    if (cidr->SyntaxBits > rule->MaxLen) {
      beyondMaxLen.Write({{"object", obj->Ref}, {"prefix", prefix}, {"filter", rule->Prefix}});
      return RouteOutcome::BeyondMaxLen;
    }
    uint8_t maxlen = maxLength(obj, mlenIX, *rule);
    size_t before = roalist.size();
    if (originIX) {
      originIX->ForEach(obj, [&](const RegAttribute& a) {
        roalist.push_back(
            MakePrefixROA(std::string(prefix), maxlen, std::string(a.RawValue()), family, &*cidr));
      });
    }
    if (roalist.size() > before) return RouteOutcome::Entries;
    withoutOrigin.Write({{"object", obj->Ref}});
    return RouteOutcome::NoOrigin;
  }
};

}  // namespace

std::vector<PrefixROA> CompileROA(const Registry& registry, std::string_view tname,
                                  const std::vector<ROAFilter>& filters, RouteAccounts* accounts) {
  std::vector<PrefixROA> roalist;
  const RegType* type = registry.FindType(tname);
  if (!type) return roalist;
  const RegTypeSchema* stype = registry.FindSchema(tname);
  const RegKeyIndex* routeIX = stype ? stype->FindIndex(tname) : nullptr;
  Compiler c{.filters = filters,
             .originIX = stype ? stype->FindIndex("origin") : nullptr,
             .mlenIX = stype ? stype->FindIndex("max-length") : nullptr,
             .family = tname == "route6" ? 6 : 4,
             .roalist = roalist};
  roalist.reserve(routeIX ? type->Objects.size() : 0);
  if (accounts) {
    accounts->Objects.reserve(type->Objects.size());
    // Most names are shorter than this; the texts are trimmed once all are in.
    accounts->Texts.reserve(type->Objects.size() * 20);
  }
  for (const auto& [key, obj] : type->Objects) {
    const RegAttribute* route = firstRoute(routeIX, obj);
    if (!route) {
      if (accounts) accounts->Add(obj->Name, RouteOutcome::NoRoute, 0, 0);
      continue;
    }
    const auto before = static_cast<uint32_t>(roalist.size());
    const ROAFilter* rule = nullptr;
    RouteOutcome outcome = c.compile(obj, route->RawValue(), rule);
    if (!accounts) continue;
    if (outcome == RouteOutcome::Entries) {
      accounts->Add(obj->Name, outcome, before, static_cast<uint32_t>(roalist.size()) - before);
      continue;
    }
    const auto ruleIndex = rule ? static_cast<uint32_t>(rule - filters.data()) : 0;
    accounts->Add(obj->Name, outcome, ruleIndex, 0, route->RawValue());
  }
  // Reserved for every object of the type; the set keeps the list for the whole load.
  roalist.shrink_to_fit();
  if (accounts) accounts->Finish();
  return roalist;
}

}  // namespace morvane
