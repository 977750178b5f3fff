// Members of an as-set or route-set: the members it lists, and the objects that name it in
// member-of when their maintainer is one the set admits in mbrs-by-ref. A recursive expansion
// goes down through nested sets breadth first, takes each set once however often it is named
// (so loops end), and stops at a depth limit, which it reports; its work is bounded by the
// number of sets and members in the registry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/inverse_index.hpp"

namespace morvane {

inline constexpr unsigned kSetDepthLimit = 64;

struct SetExpansion {
  // One level: every member as written, each once, in the order listed. Recursive: the
  // members that are not sets, each once: AS numbers as "AS" and the number, in numeric
  // order, then prefixes and anything else as written, in byte order.
  std::vector<std::string> members;
  // Recursive: the sets reached, the first one included, in the order reached.
  std::vector<const RegObject*> sets;
  // Members that look like set names but name no set.
  std::vector<std::string_view> missing;
  bool depthExceeded = false;
};

// The set object named `name` (as-set or route-set), or none.
using SetResolver = std::function<const RegObject*(std::string_view name)>;

SetExpansion ExpandSet(const RegObject& set, bool recursive, const SetResolver& resolve,
                       const InverseIndex& inverse, unsigned depthLimit = kSetDepthLimit);

// The name by which an object is a member of a set: a route's prefix, otherwise its name.
std::string_view MemberName(const RegObject& o);

}  // namespace morvane
