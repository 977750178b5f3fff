// Decoration: the display value of every attribute (link markup for a value that names a
// related object), the key indexes and the back-links.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "registry/registry.hpp"

namespace morvane {

// The finding of a value that names no object of the types its attribute relates to.
inline constexpr std::string_view kDanglingLinkReason = "Link to object that does not exist";

// Whether a value is meant to name one object: a single word, blanks around it allowed (which
// keep it from linking). A value that names no object is reported only when it is.
bool namesOneObject(std::string_view raw);

// Sets every Value, fills every key index and records back-links, one type per thread.
void decorate(Registry& registry);

// The type among `relations` (in their order) that holds an object named exactly `name` in the
// registry being built; null when none does.
using FindRelated = std::function<const RegType*(std::string_view name,
                                                 const std::vector<const RegType*>& relations)>;

// Decorates one object of the type described by `schema` as decorate does each: the attributes
// whose value names a related object (found by `find`) get link markup, kept in `arena`, and
// the values that name none are reported to this thread's open scope. The object's attributes
// must be the caller's own, before decoration. Appends the path of each object linked to
// `linked`, once. The caller records the back-links.
void decorateObject(const RegTypeSchema* schema, const RegObject& object, Arena& arena,
                    const FindRelated& find, std::vector<std::string_view>& linked);

}  // namespace morvane
