#include "dns/builder.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

constexpr std::string_view kAuthComment = "KYVO Authoritative Zone";
constexpr std::string_view kForwardComment = "Forward Zone";

// One entry per zone: capped per load, like every entry per object.
constinit log::CappedMessage missingObject{log::Level::Error,
                                           "DNS: unable to find object in registry"};

AuthZoneTable makeAuthZones() {
  const std::string tld(kNetworkTLD);
  return AuthZoneTable{
      {tld, "domain/" + tld},
      {"recursive-servers." + tld, "domain/recursive-servers." + tld},
      {"delegation-servers." + tld, "domain/delegation-servers." + tld},
      {"d.f.ip6.arpa", "inet6num/fd00::_8"},
      {"20.172.in-addr.arpa", "inetnum/172.20.0.0_16"},
      {"21.172.in-addr.arpa", "inetnum/172.21.0.0_16"},
      {"22.172.in-addr.arpa", "inetnum/172.22.0.0_16"},
      {"23.172.in-addr.arpa", "inetnum/172.23.0.0_16"},
      {"31.172.in-addr.arpa", "inetnum/172.31.0.0_16"},
      {"10.in-addr.arpa", "inetnum/10.0.0.0_8"},
  };
}

// One name server: its NS record, and a glue record when the value is exactly a host, one
// blank and an address. Any other blank pattern is taken whole as the host name.
void addNameServer(DNSZone& zone, std::string_view name, std::string_view ns,
                   std::string_view comment) {
  const size_t blank = ns.find(' ');
  const bool twoParts =
      blank != std::string_view::npos && ns.find(' ', blank + 1) == std::string_view::npos;
  if (!twoParts) {
    zone.AddRecord(name, "NS", std::string(ns) + ".", comment);
    return;
  }
  const std::string_view host = ns.substr(0, blank);
  const std::string_view addr = ns.substr(blank + 1);
  zone.AddRecord(name, "NS", std::string(host) + ".", comment);
  const bool v6 = addr.find(':') != std::string_view::npos;
  zone.AddRecord(host, v6 ? "AAAA" : "A", addr, comment);
}

// A top-level domain: a name of one label.
bool isForwardZone(std::string_view name) {
  return name.find('.') == std::string_view::npos;
}

}  // namespace

const AuthZoneTable& DNSRootAuthZones() {
  static const AuthZoneTable table = makeAuthZones();
  return table;
}

void AddRecords(DNSZone& zone, const Registry& registry, std::string_view name,
                std::string_view path, std::string_view comment) {
  const RegObject* object = registry.GetObject(path);
  if (!object) {
    missingObject.Write({{"zone", name}, {"path", path}});
    return;
  }
  for (const RegAttribute* ns : object->GetKey("nserver"))
    addNameServer(zone, name, ns->RawValue(), comment);
  for (const RegAttribute* ds : object->GetKey("ds-rdata"))
    zone.AddRecord(name, "DS", ds->RawValue(), comment);
}

bool RootZoneReads(std::string_view type, std::string_view name) {
  if (type == "domain" && isForwardZone(name)) return true;
  std::string path = RegistryMakePath(type, name);
  for (const auto& [zone, object] : DNSRootAuthZones())
    if (object == path) return true;
  return false;
}

void FillRootZone(DNSZone& zone, const Registry& registry, std::vector<std::string_view>* sources) {
  // Each object's records, and with them its path as their source.
  auto add = [&](std::string_view name, std::string_view path, std::string_view comment) {
    AddRecords(zone, registry, name, path, comment);
    if (sources) sources->resize(zone.Records.size(), path);
  };
  const AuthZoneTable& auth = DNSRootAuthZones();
  for (const auto& [name, path] : auth) add(name, path, kAuthComment);

  // Without a domain type there are no forward zones; the authoritative rows that need
  // domain objects have already logged their missing objects.
  if (const RegType* domains = registry.FindType("domain")) {
    std::vector<std::pair<std::string_view, const RegObject*>> forward;
    for (const auto& [objName, object] : domains->Objects) {
      if (!isForwardZone(objName)) continue;
      if (auth.find(objName) != auth.end()) continue;
      forward.emplace_back(objName, object);
    }
    // A stable order keeps the answer's bytes the same for the same registry.
    std::sort(forward.begin(), forward.end());
    for (const auto& [objName, object] : forward) add(objName, object->Ref, kForwardComment);
  }
}

namespace {

// Renders both answers of `built`, whose records are filled, with the registry's validators.
std::shared_ptr<const RootZone> finish(std::shared_ptr<RootZone> built, const Registry& registry) {
  const DNSZone& zone = built->zone;
  built->json = std::make_shared<const std::string>(zone.JSONText());
  built->bind = std::make_shared<const std::string>(zone.BindText());
  built->jsonGz = gzip::Deflate(*built->json);
  built->bindGz = gzip::Deflate(*built->bind);
  built->sealed = SealedParts({{*built->json, &built->jsonGz}, {*built->bind, &built->bindGz}});
  built->commitTime = registry.CommitTime;
  built->dataDigest = registry.DataDigest;
  const DataTag tag{
      .commit = zone.Commit, .commitTime = built->commitTime, .data = built->dataDigest};
  built->jsonHeads = PreparedHeads(tag, std::string(kRootZonePath), {"json"}, kJSONFields);
  built->bindHeads = PreparedHeads(tag, std::string(kRootZonePath), {"bind"}, kBindFields);
  return built;
}

std::shared_ptr<RootZone> start(const Registry& registry) {
  auto built = std::make_shared<RootZone>();
  built->zone.Generated = WallTime::Now();
  built->zone.Commit = registry.Commit;
  return built;
}

}  // namespace

std::shared_ptr<const RootZone> BuildRootZone(const Registry& registry) {
  auto built = start(registry);
  FillRootZone(built->zone, registry);
  return finish(std::move(built), registry);
}

std::shared_ptr<const RootZone> BuildRootZone(std::shared_ptr<const Registry> registry,
                                              const RootZone* previous) {
  const RegistryDelta* delta = registry->Delta.get();
  auto reads = [](const RegObject* o) { return RootZoneReads(o->Type(), o->Name); };
  const bool takeOver = previous && delta && previous->source.lock().get() == delta->base &&
                        std::none_of(delta->removed.begin(), delta->removed.end(), reads) &&
                        std::none_of(delta->added.begin(), delta->added.end(), reads);
  auto built = start(*registry);
  built->source = registry;
  if (takeOver)
    built->zone.Records = previous->zone.Records;
  else
    FillRootZone(built->zone, *registry);
  return finish(std::move(built), *registry);
}

}  // namespace morvane
