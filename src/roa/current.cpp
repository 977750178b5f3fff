#include "roa/current.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "platform/published.hpp"
#include "roa/compile.hpp"
#include "roa/compressed.hpp"
#include "roa/filter.hpp"
#include "roa/formats.hpp"
#include "roa/render.hpp"
#include "roa/roaapi.hpp"
#include "server/load_status.hpp"
#include "server/pending_load.hpp"

namespace morvane {

namespace {

Published<ROAJSON>& roaData() {
  static Published<ROAJSON> data;
  return data;
}

}  // namespace

DataTag ROATag(const ROA& set) {
  return {.commit = set.Commit,
          .commitTime = set.CommitTime,
          .content = set.FilterDigest,
          .data = set.DataDigest};
}

std::shared_ptr<const ROAJSON> CurrentROA() {
  return roaData().load();
}

void PublishROA(std::shared_ptr<const ROAJSON> doc) {
  roaData().publish(std::move(doc));
}

namespace {

bool sameRules(const std::vector<ROAFilter>& a, const std::vector<ROAFilter>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ROAFilter& x, const ROAFilter& y) {
                      return x.Number == y.Number && x.Action == y.Action && x.Prefix == y.Prefix &&
                             x.MinLen == y.MinLen && x.MaxLen == y.MaxLen && x.IPType == y.IPType;
                    });
}

// The types whose objects make each family.
constexpr std::string_view kFamilyTypes[] = {"route", "route6"};

// The set compiled and its BIRD tables, filter lists and rejected entries rendered; its further
// answers and their compressed forms are made from these side by side. A family of `previous`
// (the current set) is taken over when `delta` starts from the registry that set was compiled
// from, changes no object of the family's type, and the rules are the same.
std::shared_ptr<ROA> compileSet(const Registry& registry, const std::string& dataDir,
                                const ROA* previous = nullptr,
                                const RegistryDelta* delta = nullptr) {
  std::vector<ROAFilter> filters;
  // The lists are read from within the working copy the registry was loaded from.
  const std::string root = registry.DataRoot.empty() ? RealPath(dataDir) : registry.DataRoot;
  if (!loadFilter(dataDir + "/filter.txt", 4, filters, root)) return nullptr;
  if (!loadFilter(dataDir + "/filter6.txt", 6, filters, root)) return nullptr;
  const bool patch = previous && delta && previous->Source.lock().get() == delta->base &&
                     sameRules(filters, previous->Filters);
  std::shared_ptr<ROAFamily> families[2];
  for (size_t i : {0, 1}) {
    if (patch && !std::binary_search(delta->types.begin(), delta->types.end(), kFamilyTypes[i])) {
      families[i] = previous->Families[i];
      continue;
    }
    families[i] = std::make_shared<ROAFamily>();
    families[i]->Entries = CompileROA(registry, kFamilyTypes[i], filters, &families[i]->Routes);
  }
  auto set = std::make_shared<ROA>(std::move(families[0]), std::move(families[1]));
  set->CTime = WallTime::Now();
  set->Commit = registry.Commit;
  set->CommitTime = registry.CommitTime;
  set->DataDigest = registry.DataDigest;
  set->Filters = std::move(filters);
  if (previous)
    set->Shared =
        set->Families[0] == previous->Families[0] && set->Families[1] == previous->Families[1];
  return set;
}

// Renders the BIRD tables of the families a set compiled itself, side by side.
void renderFamilies(ROA& set, const ROA* previous) {
  RunSideBySide(2, [&](size_t i) {
    if (previous && set.Families[i] == previous->Families[i]) return;
    RenderBirdLines(*set.Families[i]);
    CompressBirdTables(*set.Families[i]);
  });
}

void startDocument(ROAJSON& doc, const ROA& set) {
  const uint32_t generated = static_cast<uint32_t>(set.CTime.UnixSeconds());
  doc.MetaData.Counts = set.IPv4.size() + set.IPv6.size();
  doc.MetaData.Generated = generated;
  doc.MetaData.Valid.store(generated + kValiditySeconds);
}

void renderDocument(ROAJSON& doc, const ROA& set) {
  RenderDocument(set, doc.MetaData, doc.Head, doc.Tail);
  CompressDocument(doc);
}

// A set with both families of the current one answers as it does but for what names the load
// (the BIRD header, the document's head): the rest is taken over.
void takeOverRendered(ROAJSON& doc, ROA& set, const ROAJSON& previous) {
  const ROARendered& was = previous.Set->Rendered;
  ROARendered& r = set.Rendered;
  r.BirdHeader = BirdHeader(set);
  r.BirdHeaderGz = gzip::Deflate(r.BirdHeader);
  r.Filters = was.Filters;
  std::copy(std::begin(was.FiltersGz), std::end(was.FiltersGz), std::begin(r.FiltersGz));
  r.Rejected = was.Rejected;
  r.RejectedGz = was.RejectedGz;
  r.Sealed = was.Sealed;
  r.Formats = was.Formats;
  set.FilterDigest = previous.Set->FilterDigest;
  RenderDocumentHead(doc.MetaData, doc.Head);
  doc.HeadGz = gzip::Deflate(doc.Head);
  doc.Tail = previous.Tail;
  doc.TailGz = previous.TailGz;
  doc.TailSealed = previous.TailSealed;
}

}  // namespace

std::shared_ptr<ROA> BuildROA(const Registry& registry, const std::string& dataDir) {
  std::shared_ptr<ROA> set = compileSet(registry, dataDir);
  if (!set) return nullptr;
  renderFamilies(*set, nullptr);
  RenderROA(*set);
  // The two write different answers of the set (each megabytes at a large registry).
  RunSideBySide(2, [&](size_t i) { i == 0 ? RenderFormats(*set) : CompressROA(*set); });
  return set;
}

std::shared_ptr<ROAJSON> MakeROAJSON(std::shared_ptr<const ROA> set) {
  auto doc = std::make_shared<ROAJSON>();
  startDocument(*doc, *set);
  std::shared_ptr<const RpkiClientRoas> rpki;
  RunSideBySide(2, [&](size_t i) {
    if (i == 0) return renderDocument(*doc, *set);
    rpki = MakeRpkiClientRoas(*set, doc->MetaData.Valid.load());
  });
  doc->RpkiClient.publish(std::move(rpki));
  doc->Set = std::move(set);
  PrepareROAHeads(*doc);
  return doc;
}

namespace {

// The document of the load in progress, while it is being built and until it is published.
LoadResult<std::shared_ptr<const ROAJSON>> loadDoc;

// BuildROA and MakeROAJSON in one: every answer made from the compiled set (BIRD tables
// compressed, the further formats, the document, the rpki-client list) is made side by side,
// each reading the set and writing answers of its own. With `previous` (the current document)
// and the delta of an incremental reload, the families and answers that nothing changed are
// taken over.
std::shared_ptr<const ROAJSON> makeDocument(std::shared_ptr<const Registry> registry,
                                            const std::string& dataDir,
                                            std::shared_ptr<const ROAJSON> previous = nullptr) {
  const ROA* was = previous ? previous->Set.get() : nullptr;
  std::shared_ptr<ROA> set = compileSet(*registry, dataDir, was, registry->Delta.get());
  if (!set) return nullptr;
  set->Source = registry;
  NoteDerivedSize("entries", set->IPv4.size() + set->IPv6.size());
  auto doc = std::make_shared<ROAJSON>();
  startDocument(*doc, *set);
  std::shared_ptr<const RpkiClientRoas> rpki;
  auto makeRpki = [&] { rpki = MakeRpkiClientRoas(*set, doc->MetaData.Valid.load()); };
  if (set->Shared) {
    RunSideBySide(2,
                  [&](size_t i) { i == 0 ? takeOverRendered(*doc, *set, *previous) : makeRpki(); });
  } else {
    renderFamilies(*set, was);
    RenderROA(*set);
    RunSideBySide(4, [&](size_t i) {
      switch (i) {
        case 0:
          return RenderFormats(*set);
        case 1:
          return CompressROA(*set);
        case 2:
          return renderDocument(*doc, *set);
        default:
          makeRpki();
      }
    });
  }
  doc->RpkiClient.publish(std::move(rpki));
  doc->Set = std::move(set);
  PrepareROAHeads(*doc);
  return doc;
}

void publishDocument(std::shared_ptr<const ROAJSON> doc) {
  size_t ipv4 = doc->Set->IPv4.size(), ipv6 = doc->Set->IPv6.size();
  PublishROA(std::move(doc));
  log::Debug("ROA data updated", {{"ipv4", ipv4}, {"ipv6", ipv6}});
}

}  // namespace

void UpdateROA(const Registry& registry, const std::string& dataDir) {
  // Not owned here: the set then names no registry it was compiled from.
  std::shared_ptr<const Registry> unowned(std::shared_ptr<const Registry>(), &registry);
  if (auto doc = makeDocument(unowned, dataDir)) publishDocument(std::move(doc));
}

void DeriveROA(std::shared_ptr<const Registry> registry, std::string dataDir) {
  loadDoc.Keep(Derive<std::shared_ptr<const ROAJSON>>(
      [registry = std::move(registry), dataDir = std::move(dataDir), previous = CurrentROA()] {
        return makeDocument(registry, dataDir, previous);
      },
      [](const std::shared_ptr<const ROAJSON>& doc) {
        loadDoc.Forget();
        if (doc) publishDocument(doc);
      }));
}

std::shared_ptr<const ROAJSON> LoadROA() {
  return loadDoc.Get(CurrentROA);
}

uint32_t ExtendValid(std::atomic<uint32_t>& valid, uint32_t now) {
  uint32_t v = valid.load();
  // A failed exchange reloads v: another request extended it, and it is judged afresh.
  while (uint64_t{v} < uint64_t{now} + 42) {
    uint32_t extended = v + kValiditySeconds;
    if (valid.compare_exchange_weak(v, extended)) return extended;
  }
  return v;
}

}  // namespace morvane
