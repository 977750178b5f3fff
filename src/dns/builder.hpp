// The root-zone builder: the delegations of the network's authoritative zones and of every
// further top-level domain in a registry, with both answers rendered once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dns/zone.hpp"
#include "platform/gzip.hpp"
#include "registry/registry.hpp"
#include "server/answer.hpp"

namespace morvane {

// The network's own top-level domain: a single label without a dot.
inline constexpr std::string_view kNetworkTLD = "kyvo";

// Zone name → registry path of the object that describes the zone. Filled on first use and
// read-only afterwards.
using AuthZoneTable = std::map<std::string, std::string, std::less<>>;
const AuthZoneTable& DNSRootAuthZones();

// A built zone with both answers rendered once, so requests only write prepared bytes.
struct RootZone {
  DNSZone zone;
  std::shared_ptr<const std::string> json;
  std::shared_ptr<const std::string> bind;
  // Both compressed once, and the registry commit's date and data digest, for the answers'
  // validators.
  gzip::Segment jsonGz, bindGz;
  // Both, and both compressed, in a sealed file when large (server/answer.hpp): JSON, BIND.
  SealedParts sealed;
  int64_t commitTime = 0;
  uint64_t dataDigest = 0;
  // The heads of both answers, at kRootZonePath.
  PreparedHeads jsonHeads, bindHeads;
  // The registry the zone was built from, which the next load's incremental reload may start
  // from (Registry::Delta).
  std::weak_ptr<const Registry> source;
};

// The path the root zone's answers are asked by (the DNS API's /dns/root-zone below /api).
inline constexpr std::string_view kRootZonePath = "/api/dns/root-zone";

// Builds the root zone of `registry`: the authoritative zones first, then the forward zones.
std::shared_ptr<const RootZone> BuildRootZone(const Registry& registry);
// The same, naming the registry it is built from; after an incremental reload that started
// from the registry of `previous` (the current zone) and changed no object the zone reads,
// with the records of `previous`.
std::shared_ptr<const RootZone> BuildRootZone(std::shared_ptr<const Registry> registry,
                                              const RootZone* previous);

// The records of the root zone of `registry` appended to `zone`, as BuildRootZone makes them;
// with `sources`, the registry path of the object that gave each record, one per record.
void FillRootZone(DNSZone& zone, const Registry& registry,
                  std::vector<std::string_view>* sources = nullptr);

// Whether the root zone reads the object `name` of `type` (an authoritative zone's object, or
// a domain that may be a forward zone): all that a registry needs to give the same zone.
bool RootZoneReads(std::string_view type, std::string_view name);

// Adds to `zone` the NS, glue and DS records of the zone `name` described by the registry
// object at `path`; logs and adds nothing when there is no such object.
void AddRecords(DNSZone& zone, const Registry& registry, std::string_view name,
                std::string_view path, std::string_view comment);

}  // namespace morvane
