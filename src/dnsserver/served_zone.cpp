/*
 * Builds the immutable zone that queries are answered from. The records are grouped by owner, each
 * owner becomes a node with its answers or its referral already encoded, and the transfers are
 * encoded as whole messages. During the build, maps and sections hold views and pointers into the
 * zone's own record list and the SOA, so neither may move or change until encoding has copied
 * their bytes. History comes last, since it compares the new records with the previous zone's.
 */
#include "dnsserver/served_zone.hpp"

#include <algorithm>
#include <map>

namespace morvane::dnsserver {

namespace {

using dnswire::Append16;

// Messages of a transfer stay below the offsets that compression pointers can reach.
constexpr size_t kTransferMessage = 16000;

const std::string kRoot(1, '\0');

// Points at records owned elsewhere; they need to live only until prepare has encoded them.
struct Sections {
  std::vector<const RR*> an, ns, ar;
  uint16_t flags = 0;
};

void writeAll(dnswire::Writer& w, const std::vector<const RR*>& rrs) {
  for (const RR* rr : rrs) w.Record(rr->owner, rr->type, rr->ttl, rr->rdata);
}

// Encodes the sections behind a real header and question, so that names can be compressed against
// the question's name, and then keeps only what follows the question. For the name "com", 5 bytes
// in wire form, the tail starts at 12 + 5 + 4 = 21, and a pointer at message offset 30 is stored
// as 9.
Prepared prepare(std::string_view ref, const Sections& s) {
  std::string msg(dnswire::kHeader, '\0');
  dnswire::Writer w(msg);
  w.Name(ref);
  // The type is a placeholder: the question is cut off again, and only its length matters for the
  // offsets.
  Append16(msg, 0);
  Append16(msg, dnswire::kClassIN);
  const size_t start = msg.size();
  writeAll(w, s.an);
  writeAll(w, s.ns);
  writeAll(w, s.ar);
  Prepared p;
  p.tail = msg.substr(start);
  for (uint16_t at : w.Pointers())
    if (at >= start) p.pointers.push_back(static_cast<uint16_t>(at - start));
  p.an = static_cast<uint16_t>(s.an.size());
  p.ns = static_cast<uint16_t>(s.ns.size());
  p.ar = static_cast<uint16_t>(s.ar.size());
  p.flags = s.flags;
  p.refLen = static_cast<uint16_t>(ref.size());
  return p;
}

using ByOwner = std::map<std::string_view, std::vector<const RR*>>;

// The addresses of the name servers of `ns`, as far as the zone holds them.
std::vector<const RR*> glueOf(const std::vector<const RR*>& ns, const ByOwner& addresses) {
  std::vector<const RR*> out;
  for (const RR* rr : ns) {
    // An NS record's data is the server's name in wire form, the same form as the owner keys. A
    // server whose addresses the zone lacks adds nothing.
    auto found = addresses.find(rr->rdata);
    if (found != addresses.end()) out.insert(out.end(), found->second.begin(), found->second.end());
  }
  return out;
}

// The node of `owner` and of every name between it and the root, which exist without data.
Node& nodeFor(ServedZone& z, std::string_view owner) {
  // Each step skips one label, its length byte and its text: for a.b.c the nodes b.c, c and the
  // root are made if they are not there yet.
  for (size_t at = 0; at < owner.size() && owner[at] != 0;) {
    at += static_cast<uint8_t>(owner[at]) + 1;
    std::string_view above = owner.substr(at);
    if (z.nodes.find(above) == z.nodes.end()) z.nodes.emplace(std::string(above), Node{});
  }
  // Looked up only after the loop, whose insertions may rehash the map and invalidate iterators.
  // The reference returned stays valid through later rehashes.
  auto found = z.nodes.find(owner);
  if (found == z.nodes.end()) found = z.nodes.emplace(std::string(owner), Node{}).first;
  return found->second;
}

// One owner's records, by type, as the answers at its name or as its referral.
void addOwner(ServedZone& z, std::string_view owner, const std::vector<const RR*>& rrs,
              const ByOwner& addresses) {
  std::map<uint16_t, std::vector<const RR*>> byType;
  for (const RR* rr : rrs) byType[rr->type].push_back(rr);
  Node& node = nodeFor(z, owner);
  const bool apex = owner == kRoot;
  auto ns = byType.find(dnswire::kNS);
  if (!apex && ns != byType.end()) {
    node.cut = true;
    Sections s;
    // The flags stay 0, without AA: a referral is not an authoritative answer.
    s.ns = ns->second;
    if (auto ds = byType.find(dnswire::kDS); ds != byType.end())
      s.ns.insert(s.ns.end(), ds->second.begin(), ds->second.end());
    s.ar = glueOf(ns->second, addresses);
    node.referral = prepare(owner, s);
    // Below a delegation only the delegation-signer records are the parent's own data.
    if (auto ds = byType.find(dnswire::kDS); ds != byType.end())
      node.answers.emplace_back(dnswire::kDS, prepare(owner, {ds->second, {}, {}, dnswire::kAA}));
    // Other types at a delegated name get no answer of their own here; its addresses can still go
    // out as glue.
    return;
  }
  std::vector<const RR*> all;
  for (const auto& [type, set] : byType) {
    Sections s{set, {}, {}, dnswire::kAA};
    // Delegations have returned above, so this is the apex's own NS set.
    if (type == dnswire::kNS) s.ar = glueOf(set, addresses);
    node.answers.emplace_back(type, prepare(owner, s));
    all.insert(all.end(), set.begin(), set.end());
  }
  node.answers.emplace_back(dnswire::kANY, prepare(owner, {all, {}, {}, dnswire::kAA}));
}

// The SOA is not among the zone's records, so it is added under the root by hand; that puts it
// into the apex's SOA and ANY answers.
void buildNodes(ServedZone& z, const RR& soa) {
  ByOwner owners, addresses;
  owners[soa.owner].push_back(&soa);
  for (const RR& rr : z.records) {
    owners[rr.owner].push_back(&rr);
    // Collected for the whole zone before any node is built, since a delegation's servers may have
    // names under another owner.
    if (rr.type == dnswire::kA || rr.type == dnswire::kAAAA) addresses[rr.owner].push_back(&rr);
  }
  // Every owner and, for most zones, few names between them and the root.
  z.nodes.reserve(owners.size() + owners.size() / 4);
  for (const auto& [owner, rrs] : owners) addOwner(z, owner, rrs, addresses);
  for (const auto& [name, node] : z.nodes) z.delegations += node.cut ? 1 : 0;
  // Negative answers carry the SOA in the authority section. They are prepared for the root
  // because every question name ends in it.
  z.nodata = prepare(kRoot, {{}, {&soa}, {}, dnswire::kAA});
  z.nxdomain = prepare(kRoot, {{}, {&soa}, {}, dnswire::kAA | dnswire::kNXDomain});
}

// The order is fixed by the IXFR format. From serial 5 to 7 it sends SOA 7, SOA 5, the removed
// records, SOA 7, the added records, SOA 7. `old` is local, which is enough because the messages
// copy its bytes.
std::shared_ptr<const Transfer> incremental(const ZoneSettings& settings, const RR& soa,
                                            const Since& since) {
  RR old = SOARecord(settings, since.from);
  std::vector<const RR*> seq{&soa, &old};
  for (const RR& rr : since.change.removed) seq.push_back(&rr);
  seq.push_back(&soa);
  for (const RR& rr : since.change.added) seq.push_back(&rr);
  seq.push_back(&soa);
  return std::make_shared<const Transfer>(TransferMessages(dnswire::kIXFR, seq));
}

void carryHistory(ServedZone& z, const ServedZone& previous, size_t depth) {
  const Delta step = Difference(previous.records, z.records);
  // A difference that is too large is passed over without using up a place, so another serial may
  // still be kept.
  auto keep = [&](Since s) {
    if (z.history.size() < depth && s.change.size() <= z.records.size())
      z.history.push_back(std::move(s));
  };
  // The previous serial goes first, which keeps the list latest first and lets the depth cut off
  // the oldest. With depth 2, a previous serial 7 that kept 6 and 5 leaves 7 and 6.
  keep(Since{previous.serial, step});
  for (const Since& s : previous.history) keep(Since{s.from, Compose(s.change, step)});
}

}  // namespace

// The pointer belongs to this zone, so the caller must hold the zone, or share the transfer, while
// using it.
const Transfer* ServedZone::IncrementalFrom(uint32_t from) const {
  for (const auto& [serial, transfer] : ixfr)
    if (serial == from) return transfer.get();
  return nullptr;
}

Transfer TransferMessages(uint16_t qtype, const std::vector<const RR*>& sequence) {
  Transfer out;
  std::string msg;
  dnswire::Writer w(msg);
  uint16_t count = 0;
  auto begin = [&](bool first) {
    msg.assign(dnswire::kHeader, '\0');
    dnswire::Put16(msg.data() + 2, dnswire::kQR | dnswire::kAA);
    // A compression pointer reaches only within its own message, so the writer starts afresh with
    // each one.
    w.Reset(0);
    if (!first) return;
    // The question count stays 0 in later messages, which carry answers alone.
    dnswire::Put16(msg.data() + 4, 1);
    w.Name(kRoot);
    Append16(msg, qtype);
    Append16(msg, dnswire::kClassIN);
  };
  auto end = [&] {
    dnswire::Put16(msg.data() + 6, count);
    out.push_back(msg);
    count = 0;
  };
  begin(true);
  for (const RR* rr : sequence) {
    // Tested before a record is added, so a message may pass the limit by its last record. The
    // count must also fit the header's 16 bits.
    if (msg.size() > kTransferMessage || count == 0xffff) {
      end();
      begin(false);
    }
    w.Record(rr->owner, rr->type, rr->ttl, rr->rdata);
    ++count;
  }
  // Closes the last message, which is still open; an empty sequence gives one message with just
  // the question.
  end();
  return out;
}

std::shared_ptr<const ServedZone> BuildServedZone(ZoneRecords records, const ZoneSettings& settings,
                                                  uint32_t serial, std::string commit,
                                                  const ServedZone* previous, Keep keep) {
  auto z = std::make_shared<ServedZone>();
  z->serial = serial;
  z->commit = std::move(commit);
  z->settings = settings;
  // In place before buildNodes, which takes views and pointers into this vector.
  z->records = std::move(records.records);
  const RR soa = SOARecord(settings, serial);
  buildNodes(*z, soa);

  // A full transfer begins and ends with the SOA; the second one tells the client that it is
  // complete.
  std::vector<const RR*> all{&soa};
  for (const RR& rr : z->records) all.push_back(&rr);
  all.push_back(&soa);
  z->axfr = std::make_shared<const Transfer>(TransferMessages(dnswire::kAXFR, all));

  // Without a previous zone, or at an unchanged serial, no history is carried and no incremental
  // transfer is built.
  if (previous && previous->serial != serial) carryHistory(*z, *previous, keep.depth);
  for (const Since& s : z->history) z->ixfr.emplace_back(s.from, incremental(settings, soa, s));
  return z;
}

}  // namespace morvane::dnsserver
