#include "roa/compressed.hpp"

#include "platform/gzip.hpp"
#include "platform/parallel.hpp"
#include "server/answer.hpp"

namespace morvane {

void CompressROA(ROA& set) {
  ROARendered& r = set.Rendered;
  r.BirdHeaderGz = gzip::Deflate(r.BirdHeader);
  const BirdTables* forms[2] = {&r.Bird1, &r.Bird2};
  // The four tables are megabytes each at a large registry, and deflate takes one core.
  RunSideBySide(4, [&](size_t i) {
    const BirdTables& tables = *forms[i / 2];
    r.BirdGz[i / 2][i % 2] = gzip::Deflate(i % 2 == 0 ? tables.IPv4 : tables.IPv6);
  });
  for (int sel = 0; sel < 4; ++sel)
    r.FiltersGz[sel] = gzip::Deflate(r.Filters.Select(sel & 1, sel & 2));
  r.RejectedGz = gzip::Deflate(r.Rejected);
  r.Sealed = SealedParts::Take({{&r.Bird1.IPv4, &r.BirdGz[0][0]},
                                {&r.Bird1.IPv6, &r.BirdGz[0][1]},
                                {&r.Bird2.IPv4, &r.BirdGz[1][0]},
                                {&r.Bird2.IPv6, &r.BirdGz[1][1]},
                                {&r.Rejected, &r.RejectedGz}});
  set.FilterDigest = Digest(r.Filters.Both);
}

void CompressDocument(ROAJSON& doc) {
  doc.HeadGz = gzip::Deflate(doc.Head);
  doc.TailGz = gzip::Deflate(doc.Tail);
  doc.TailSealed = SealedParts::Take({{&doc.Tail, &doc.TailGz}});
}

}  // namespace morvane
