/*
 * Compares two versions of an object's attributes as multisets: each side is sorted by index, the
 * two orders are walked together like a merge, and whatever found no partner is reported in file
 * order. A separate check tells whether an object names one of a list of maintainers. The diff
 * points into the caller's attributes, which must outlive it.
 */
#include "history/object_diff.hpp"

#include <algorithm>
#include <numeric>

namespace morvane {

namespace {

bool pairLess(const RegAttribute& a, const RegAttribute& b) {
  if (a.Key() != b.Key()) return a.Key() < b.Key();
  return a.RawValue() < b.RawValue();
}

// The order of `attrs` by pair; equal pairs stay in file order, so that the first copies of a
// pair on each side are the ones matched.
std::vector<size_t> byPair(std::span<const RegAttribute> attrs) {
  std::vector<size_t> order(attrs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return pairLess(attrs[a], attrs[b]); });
  return order;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

AttributeDiff DiffAttributes(std::span<const RegAttribute> old, std::span<const RegAttribute> now) {
  std::vector<size_t> a = byPair(old), b = byPair(now);
  std::vector<bool> keptOld(old.size()), keptNew(now.size());
  // A match uses up one copy on each side: old a, a, b against new a, b, b pairs one a and one b,
  // which leaves the second a removed and the second b added.
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (pairLess(old[a[i]], now[b[j]])) {
      ++i;
    } else if (pairLess(now[b[j]], old[a[i]])) {
      ++j;
    } else {
      keptOld[a[i++]] = true;
      keptNew[b[j++]] = true;
    }
  }
  AttributeDiff d;
  for (size_t i = 0; i < old.size(); ++i)
    if (!keptOld[i]) d.removed.push_back(&old[i]);
  for (size_t j = 0; j < now.size(); ++j)
    if (!keptNew[j]) d.added.push_back(&now[j]);
  return d;
}

bool MaintainedBy(std::span<const RegAttribute> attributes, const std::vector<std::string>& mnts) {
  for (const RegAttribute& a : attributes) {
    if (a.Key() != "mnt-by") continue;
    // Only the attribute's value is trimmed; the names in mnts are compared as they stand, case
    // included.
    std::string_view v = trim(a.RawValue());
    if (std::find(mnts.begin(), mnts.end(), v) != mnts.end()) return true;
  }
  return false;
}

}  // namespace morvane
