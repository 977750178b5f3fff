/*
 * Keeps the current triples and the net change to them from each of some recent serials. Update
 * works out the step from the old set to the new, folds it into the kept differences and drops
 * those too old or too large; From only looks one up.
 */
#include "rtr/history.hpp"

#include <algorithm>
#include <iterator>

namespace morvane::rtr {

namespace {

// Both inputs must be sorted by Triple's ordering; std::set_difference relies on it.
std::vector<Triple> minus(const std::vector<Triple>& a, const std::vector<Triple>& b) {
  std::vector<Triple> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<Triple> unite(const std::vector<Triple>& a, const std::vector<Triple>& b) {
  std::vector<Triple> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

Delta Difference(const std::vector<Triple>& from, const std::vector<Triple>& to) {
  return {minus(to, from), minus(from, to)};
}

// If `first` announces A and B, and `then` withdraws A and announces C, the result announces B and
// C and withdraws nothing.
Delta Compose(const Delta& first, const Delta& then) {
  // A triple announced and then withdrawn (or the other way round) is back where it was.
  return {unite(minus(first.Announce, then.Withdraw), minus(then.Announce, first.Withdraw)),
          unite(minus(first.Withdraw, then.Announce), minus(then.Withdraw, first.Announce))};
}

History::History(uint32_t firstSerial, size_t depth) : serial_(firstSerial), depth_(depth) {}

bool History::Update(std::vector<Triple> next) {
  if (!hasData_) {
    hasData_ = true;
    current_ = std::move(next);
    return true;
  }
  if (next == current_) return false;
  Delta step = Difference(current_, next);
  // Older entries take the step before the new one is pushed, since that one already holds it.
  for (Since& s : since_) s.Change = Compose(s.Change, step);
  // serial_ is still the old number here: a move from 5 to 6 stores From 5.
  since_.push_front({serial_, std::move(step)});
  ++serial_;
  current_ = std::move(next);
  // A difference larger than the set itself is no cheaper than a Cache Reset.
  while (since_.size() > depth_) since_.pop_back();
  std::erase_if(since_, [&](const Since& s) { return s.Change.size() > current_.size(); });
  return true;
}

const Delta* History::From(uint32_t serial) const {
  if (!hasData_) return nullptr;
  // An empty difference, unlike null, means the caller is up to date.
  if (serial == serial_) return &none_;
  for (const Since& s : since_)
    if (s.From == serial) return &s.Change;
  return nullptr;
}

}  // namespace morvane::rtr
