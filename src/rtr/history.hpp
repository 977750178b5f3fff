// Serial numbers (RFC 1982 arithmetic on 32 bits) and the history of the router-visible set:
// the current (prefix, maximum length, origin) triples, their serial, and the net differences
// from each of the last few serials to the current one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace morvane::rtr {

struct Triple {
  bool V6 = false;
  std::array<uint8_t, 16> Addr{};  // IPv4 in the first four bytes, host bits clear
  uint8_t Length = 0;
  uint8_t MaxLength = 0;
  uint32_t ASN = 0;

  auto operator<=>(const Triple&) const = default;
};

// Both lists sorted and without duplicates; an element is never in both.
struct Delta {
  std::vector<Triple> Announce;
  std::vector<Triple> Withdraw;

  size_t size() const { return Announce.size() + Withdraw.size(); }
};

// What turns the sorted set `from` into the sorted set `to`.
Delta Difference(const std::vector<Triple>& from, const std::vector<Triple>& to);
// `first` followed by `then`, as one net difference.
Delta Compose(const Delta& first, const Delta& then);

class History {
 public:
  // `depth`: how many earlier serials a Serial Query may still name.
  History(uint32_t firstSerial, size_t depth);

  // Takes a new sorted, distinct set. The first set gets the first serial; later ones advance
  // the serial by one when they differ from the current set. Returns whether the serial moved.
  bool Update(std::vector<Triple> next);

  bool HasData() const { return hasData_; }
  uint32_t Serial() const { return serial_; }
  const std::vector<Triple>& Current() const { return current_; }

  struct Since {
    uint32_t From;
    Delta Change;  // from From to Serial()
  };
  // The kept differences, latest serial first; the current serial itself is not among them.
  const std::deque<Since>& Deltas() const { return since_; }
  // The difference from `serial` to the current set; none when `serial` is unknown, too old
  // or ahead of the current one.
  const Delta* From(uint32_t serial) const;

 private:
  bool hasData_ = false;
  uint32_t serial_;
  size_t depth_;
  std::vector<Triple> current_;
  std::deque<Since> since_;
  Delta none_;
};

}  // namespace morvane::rtr
