/*
 * Deflates the already rendered ROA texts into gzip copies stored beside them, then seals the
 * larger pairs, so each text must be final before its function runs.
 */
#include "roa/compressed.hpp"

#include "platform/gzip.hpp"
#include "platform/parallel.hpp"
#include "server/answer.hpp"

namespace morvane {

void CompressBirdTables(ROAFamily& family) {
  // Both tables are megabytes at a large registry, and deflate takes one core.
  RunSideBySide(
      2, [&](size_t form) { family.BirdGz[form] = gzip::DeflateSideBySide(family.Bird[form]); });
  // Sealing reads both gzip copies, so it follows the parallel step.
  family.Sealed = SealedParts::Take(
      {{&family.Bird[0], &family.BirdGz[0]}, {&family.Bird[1], &family.BirdGz[1]}});
}

void CompressROA(ROA& set) {
  ROARendered& r = set.Rendered;
  r.BirdHeaderGz = gzip::Deflate(r.BirdHeader);
  // The two low bits of sel are Select's flags: 2 passes false, then true.
  for (int sel = 0; sel < 4; ++sel)
    r.FiltersGz[sel] = gzip::Deflate(r.Filters.Select(sel & 1, sel & 2));
  r.RejectedGz = gzip::Deflate(r.Rejected);
  r.Sealed = SealedParts::Take({{&r.Rejected, &r.RejectedGz}});
  // ROATag uses this as the content part of the validators.
  set.FilterDigest = Digest(r.Filters.Both);
}

void CompressDocument(ROAJSON& doc) {
  // Deflated apart from the tail, so a reload that changes no entries can renew the head and keep
  // the compressed tail.
  doc.HeadGz = gzip::Deflate(doc.Head);
  doc.TailGz = gzip::DeflateSideBySide(doc.Tail);
  doc.TailSealed = SealedParts::Take({{&doc.Tail, &doc.TailGz}});
}

}  // namespace morvane
