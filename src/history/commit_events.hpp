// The events of the stream of newly loaded commits: what one commit's event says (its time,
// author and subject, the objects it added, modified and deleted, the ROA entries it announced
// and withdrew) in the stream's wire form, and the ROA counts, from the sets of consecutive
// commits compared by content. A commit's set comes from the load that published it or, for a
// commit no load here published, from the server's compiler over the data the history holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/blobs.hpp"
#include "history/derived.hpp"
#include "history/index.hpp"
#include "roa/roa.hpp"

namespace morvane {

struct RoaCounts {
  uint64_t announced = 0, withdrawn = 0;
};

// The distinct contents of a published set, in content order.
std::vector<RoaContent> RoaContents(const ROA& set);
// The contents only `after` has, and those only `before` has; both in content order, distinct.
RoaCounts CountRoaChanges(const std::vector<RoaContent>& before,
                          const std::vector<RoaContent>& after);

// "id: <hash>\ndata: {...}\n\n": the event of commit `c` of the index.
std::string EventText(const HistoryIndex& index, uint32_t c, RoaCounts roa);

// Gives the ROA contents of commits of the history one after another, compiling only where a
// commit changed what the set is made of (the schema, route and route6 objects, the filter
// lists), and carrying the contents over otherwise. A commit without a set (no filter lists)
// keeps the set before it, as a load does.
class HistoryRoa {
 public:
  HistoryRoa(const HistoryIndex& index, BlobReader& blobs) : index_(index), blobs_(blobs) {}
  // The contents at commit `c`, compiled; none when it has no set. False when git failed.
  bool At(uint32_t c, std::vector<RoaContent>& out);
  // From the contents at c - 1 in `set` to those at `c`, and what changed between them. False
  // when git failed: `set` stays as it was and nothing is counted.
  bool Advance(uint32_t c, std::vector<RoaContent>& set, RoaCounts& counts);

 private:
  bool changesSet(uint32_t c);
  // The contents at `c`; false when git failed or, with `*noSet`, when `c` has no set.
  bool compile(uint32_t c, std::vector<RoaContent>& out, bool& noSet);

  const HistoryIndex& index_;
  BlobReader& blobs_;
};

}  // namespace morvane
