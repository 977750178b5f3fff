// The records of a ROA set: its route-origin authorisations, the filter rules they were
// compiled under, the answers rendered from them, and the JSON document that publishes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cidr.hpp"
#include "platform/gzip.hpp"
#include "platform/published.hpp"
#include "platform/timetext.hpp"
#include "roa/filter.hpp"
#include "server/answer.hpp"

namespace morvane {

struct Registry;

// Hours for which a document stays valid; applied as seconds everywhere.
inline constexpr uint32_t ROA_JSON_VALIDITY_PERIOD = 168;
inline constexpr uint32_t kValiditySeconds = ROA_JSON_VALIDITY_PERIOD * 3600;

// Why the BIRD tables leave an entry out (and with them the RTR cache and route origin
// validation, which serve what the tables carry); None for an entry they carry.
enum class RoaExclusion : uint8_t { None, Unparsed, OtherFamily, HostBits, MaxLength, Origin };

// The reason's text, as the log and /api/roa/excluded give it; null for None.
const char* ExclusionText(RoaExclusion e);

// One entry: the texts the documents print as they were written, and the values parsed from
// them once, at compilation, which is all that the tables, RTR and look-ups read.
// The fields are ordered so that the parsed values fill 24 bytes after the two texts.
struct PrefixROA {
  std::string Prefix;  // the route object's prefix as written
  std::string ASN;     // the origin as written, "AS" included
  // The prefix's network. A v4-mapped network (in an IPv6 table) is the IPv4 one it maps,
  // whose length is 96 less than the one written.
  IPNet Net;
  uint8_t MaxLen = 0;
  RoaExclusion Exclusion = RoaExclusion::Unparsed;
  uint32_t Origin = 0;  // the number after the origin's first two characters, when not excluded
};

// The entry of the BIRD table of `family` (4 or 6) for these texts, parsed and judged; `parsed`
// is the prefix already parsed, when the caller has it.
PrefixROA MakePrefixROA(std::string prefix, uint8_t maxLen, std::string asn, int family,
                        const CIDR* parsed = nullptr);

// What compilation made of one route or route6 object: entries, or the reason it gave none.
enum class RouteOutcome : uint8_t {
  Entries,
  NoRoute,       // no attribute of the type's key
  Unparsed,      // the prefix does not parse
  NoRule,        // no filter rule covers the prefix
  Denied,        // the governing rule denies it
  BeyondMaxLen,  // the prefix is longer than the governing rule's maximum length
  NoOrigin,
};

// One object's account in 16 bytes: a large registry holds hundreds of thousands of routes.
struct RouteAccount {
  uint32_t Text = 0;  // where the object's name begins in RouteAccounts::Texts
  // Entries: the index of the object's first entry in its family's list. Denied and
  // BeyondMaxLen: the index of the governing rule in the set's Filters.
  uint32_t First = 0;
  // Entries: the number of the object's entries, which follow each other in the list. Any
  // other outcome: the size of the object's prefix as written, stored after its name.
  uint32_t Count = 0;
  uint16_t NameSize = 0;  // a file name, so at most 255 bytes
  RouteOutcome Outcome = RouteOutcome::Entries;
};

// The accounts of every object of one type, in the order compilation visited them, and an
// index that finds them by name.
struct RouteAccounts {
  std::string Texts;
  std::vector<RouteAccount> Objects;
  // Open addressing by the name's hash: 1 + an index into Objects, 0 for a free slot.
  std::vector<uint32_t> Slots;

  // Appends an account; `prefix` is kept for an object without entries.
  void Add(std::string_view name, RouteOutcome outcome, uint32_t first, uint32_t count,
           std::string_view prefix = {});
  // Fills Slots once every object has been added, and trims the storage to its size.
  void Finish();
  const RouteAccount* Find(std::string_view name) const;
  std::string_view Name(const RouteAccount& a) const { return {Texts.data() + a.Text, a.NameSize}; }
  // The prefix as written of an object without entries.
  std::string_view Prefix(const RouteAccount& a) const {
    if (a.Outcome == RouteOutcome::Entries) return {};
    return {Texts.data() + a.Text + a.NameSize, a.Count};
  }
};

// What compilation made of the objects of one type (route for IPv4, route6 for IPv6): the
// entries, each object's account, and the lines of both BIRD tables of the entries. A set of a
// later load takes it over whole when no object of the type changed and the filter rules are
// the same, so it is shared, and never changed once its set is published.
struct ROAFamily {
  std::vector<PrefixROA> Entries;
  RouteAccounts Routes;
  // The lines of BIRD 1 ("roa ...") and BIRD 2 ("route ..."), compressed once for clients that
  // accept gzip, and in a sealed file when large (server/answer.hpp), which then holds their
  // only copy: they are read with BirdTable.
  std::string Bird[2];
  gzip::Segment BirdGz[2];
  SealedParts Sealed;
  // The lines of one table: the entries BIRD accepts.
  uint64_t BirdLines = 0;
  std::string_view BirdTable(int form) const {
    const SealedPart* s = Sealed.At(form);
    return s ? s->Plain(Bird[form]) : Bird[form];
  }
};

// The filter rules as JSON arrays, one per selection of address families.
struct FilterAnswers {
  std::string None;
  std::string IPv4;
  std::string IPv6;
  std::string Both;

  const std::string& Select(bool v4, bool v6) const {
    if (v4) return v6 ? Both : IPv4;
    return v6 ? IPv6 : None;
  }
};

// The formats of other routers and tools (roa/formats.hpp), whole answers but for the BIRD
// header that OpenBGPD's begins with, and their gzip copies; in a sealed file when large
// (server/answer.hpp), in the order OpenBGPD, CSV, SLURM.
struct FormatAnswers {
  std::string OpenBGPD, CSV, Slurm;
  gzip::Segment OpenBGPDGz, CSVGz, SlurmGz;
  SealedParts Sealed;
};

// The entries of the rpki-client document, from "roas" on: each names the end of the
// document's validity, so they are rendered again when a request extends it.
struct RpkiClientRoas {
  uint32_t Expires = 0;
  uint64_t Entries = 0;
  std::string Text;
  gzip::Segment Gz;
  SealedParts Sealed;  // Text and Gz when large
};

// Answers rendered once per set from both families, so that a request only writes prepared
// bytes; the BIRD tables are the families' own.
struct ROARendered {
  std::string BirdHeader;
  FilterAnswers Filters;
  std::string Rejected;  // every route and route6 object without entries, as JSON
  FormatAnswers Formats;
  // The same, compressed once for clients that accept gzip: FiltersGz[none, IPv4, IPv6, both].
  gzip::Segment BirdHeaderGz;
  gzip::Segment FiltersGz[4];
  gzip::Segment RejectedGz;
  // The rejected list, plain and compressed, in a sealed file when large (server/answer.hpp):
  // the file then holds its only copy, read with RejectedList.
  SealedParts Sealed;
  const SealedPart* RejectedSealed() const { return Sealed.At(0); }
  std::string_view RejectedList() const {
    const SealedPart* s = RejectedSealed();
    return s ? s->Plain(Rejected) : Rejected;
  }
};

struct ROA {
  ROA() : ROA(std::make_shared<ROAFamily>(), std::make_shared<ROAFamily>()) {}
  ROA(std::shared_ptr<ROAFamily> v4, std::shared_ptr<ROAFamily> v6)
      : Families{std::move(v4), std::move(v6)},
        IPv4(Families[0]->Entries),
        IPv6(Families[1]->Entries),
        IPv4Routes(Families[0]->Routes),
        IPv6Routes(Families[1]->Routes) {}
  ROA(const ROA&) = delete;
  ROA& operator=(const ROA&) = delete;

  WallTime CTime;
  std::string Commit;
  int64_t CommitTime = 0;     // the registry's
  uint64_t FilterDigest = 0;  // of the filter rules, which select every answer as the commit does
  uint64_t DataDigest = 0;    // the registry's, which names its data when the commit is empty
  std::vector<ROAFilter> Filters;  // filter.txt by number, then filter6.txt by number
  // IPv4 (route objects) and IPv6 (route6 objects), each perhaps shared with an earlier set.
  std::shared_ptr<ROAFamily> Families[2];
  std::vector<PrefixROA>& IPv4;
  std::vector<PrefixROA>& IPv6;
  // What became of each route object (IPv4Routes) and route6 object (IPv6Routes), pointing
  // into IPv4 and IPv6.
  RouteAccounts& IPv4Routes;
  RouteAccounts& IPv6Routes;
  ROARendered Rendered;
  // The registry the set was compiled from, which the next load's incremental reload may start
  // from (Registry::Delta); and whether both families are those of the set before it, so that
  // its answers are too but for what names the load.
  std::weak_ptr<const Registry> Source;
  bool Shared = false;

  // The lines of BIRD table `form` (0: BIRD 1, 1: BIRD 2) of `family` (0: IPv4, 1: IPv6).
  std::string_view BirdTable(int form, int family) const {
    return Families[family]->BirdTable(form);
  }
  uint64_t BirdLines() const { return Families[0]->BirdLines + Families[1]->BirdLines; }
};

struct ROAMetaData {
  uint64_t Counts = 0;
  uint32_t Generated = 0;
  // The one value that changes after publication: requests extend it near its end.
  mutable std::atomic<uint32_t> Valid{0};
  std::string Signature;
  std::string SignatureDate;
};

// The heads of the answers prepared from a document and its set (server/answer.hpp), each for
// the path it is asked by; other paths to the same answers take the generic way.
struct ROAHeads {
  PreparedHeads JSON, Rejected, RpkiClient, OpenBGPD, CSV, Slurm;
  // By families as FiltersGz: none (no path of its own), filter/4, filter/6, filter/46.
  PreparedHeads Filter[4];
  PreparedHeads Bird[2][4];  // bird/1 and bird/2, each by families as Filter
};

// The JSON document, kept as the bytes before and after the value of "valid". It owns the set
// it was rendered from, so one snapshot of the document is one of the set too.
struct ROAJSON {
  ROAMetaData MetaData;
  std::shared_ptr<const ROA> Set;  // whose IPv4 and IPv6 entries are the document's roas
  std::string Head;                // {"metadata":{"counts":..,"generated":..,"valid":
  std::string Tail;                // },"roas":[...]}
  gzip::Segment HeadGz, TailGz;
  SealedParts TailSealed;  // the tail, plain and compressed, in a sealed file when large
  // The tail, from the sealed file when it holds it (its only copy then).
  std::string_view TailText() const {
    const SealedPart* s = TailSealed.At(0);
    return s ? s->Plain(Tail) : Tail;
  }
  // The rpki-client entries at the current Valid; besides Valid, the one thing that changes
  // after publication: a request that extends Valid renders them again (Rendering names the
  // validity being rendered, so that one request does it).
  mutable Published<RpkiClientRoas> RpkiClient;
  mutable std::atomic<uint32_t> RpkiClientRendering{0};
  ROAHeads Heads;
};

}  // namespace morvane
