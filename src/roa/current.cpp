#include "roa/current.hpp"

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

// The set compiled and its BIRD tables, filter lists and rejected entries rendered; its further
// answers and their compressed forms are made from these side by side.
std::shared_ptr<ROA> compileSet(const Registry& registry, const std::string& dataDir) {
  auto set = std::make_shared<ROA>();
  set->CTime = WallTime::Now();
  set->Commit = registry.Commit;
  set->CommitTime = registry.CommitTime;
  set->DataDigest = registry.DataDigest;
  // The lists are read from within the working copy the registry was loaded from.
  const std::string root = registry.DataRoot.empty() ? RealPath(dataDir) : registry.DataRoot;
  if (!loadFilter(dataDir + "/filter.txt", 4, set->Filters, root)) return nullptr;
  if (!loadFilter(dataDir + "/filter6.txt", 6, set->Filters, root)) return nullptr;
  set->IPv4 = CompileROA(registry, "route", set->Filters, &set->IPv4Routes);
  set->IPv6 = CompileROA(registry, "route6", set->Filters, &set->IPv6Routes);
  RenderROA(*set);
  return set;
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

}  // namespace

std::shared_ptr<ROA> BuildROA(const Registry& registry, const std::string& dataDir) {
  std::shared_ptr<ROA> set = compileSet(registry, dataDir);
  if (!set) return nullptr;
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
// each reading the set and writing answers of its own.
std::shared_ptr<const ROAJSON> makeDocument(const Registry& registry, const std::string& dataDir) {
  std::shared_ptr<ROA> set = compileSet(registry, dataDir);
  if (!set) return nullptr;
  NoteDerivedSize("entries", set->IPv4.size() + set->IPv6.size());
  auto doc = std::make_shared<ROAJSON>();
  startDocument(*doc, *set);
  std::shared_ptr<const RpkiClientRoas> rpki;
  RunSideBySide(4, [&](size_t i) {
    switch (i) {
      case 0:
        return RenderFormats(*set);
      case 1:
        return CompressROA(*set);
      case 2:
        return renderDocument(*doc, *set);
      default:
        rpki = MakeRpkiClientRoas(*set, doc->MetaData.Valid.load());
    }
  });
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
  if (auto doc = makeDocument(registry, dataDir)) publishDocument(std::move(doc));
}

void DeriveROA(std::shared_ptr<const Registry> registry, std::string dataDir) {
  loadDoc.Keep(Derive<std::shared_ptr<const ROAJSON>>(
      [registry = std::move(registry), dataDir = std::move(dataDir)] {
        return makeDocument(*registry, dataDir);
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
