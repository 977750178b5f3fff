#include "roa/compressed.hpp"

#include "platform/gzip.hpp"
#include "server/answer.hpp"

namespace morvane {

void CompressROA(ROA& set) {
  ROARendered& r = set.Rendered;
  r.BirdHeaderGz = gzip::Deflate(r.BirdHeader);
  const BirdTables* forms[2] = {&r.Bird1, &r.Bird2};
  for (int form = 0; form < 2; ++form) {
    r.BirdGz[form][0] = gzip::Deflate(forms[form]->IPv4);
    r.BirdGz[form][1] = gzip::Deflate(forms[form]->IPv6);
  }
  for (int sel = 0; sel < 4; ++sel)
    r.FiltersGz[sel] = gzip::Deflate(r.Filters.Select(sel & 1, sel & 2));
  set.FilterDigest = Digest(r.Filters.Both);
}

void CompressDocument(ROAJSON& doc) {
  doc.HeadGz = gzip::Deflate(doc.Head);
  doc.TailGz = gzip::Deflate(doc.Tail);
}

}  // namespace morvane
