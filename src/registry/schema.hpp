// The schema: which types exist, which attributes each may have, which attributes refer to
// objects of which types, and the key index of every type.
#pragma once

#include <vector>

#include "registry/registry.hpp"

namespace morvane {

// Fills registry.Schema from the objects of the type "schema" and adds every type it names to
// registry.Types.
void parseSchema(Registry& registry);

// The attributes that `schema` allows (declared, or a Key beginning with "x-"), in the order
// given; each one dropped is logged as "Schema validation failed".
std::vector<RegAttribute> validate(const RegTypeSchema& schema,
                                   std::vector<RegAttribute> attributes);

// Records in schema.KeyIndex that an object of the type has `attribute`.
void addKeyIndex(RegTypeSchema& schema, const RegAttribute& attribute);
// Makes schema.KeyIndex hold the keys that `keyUses` (by key number) counts, entered in the
// order of their texts: the same keys give the same index, whatever order they were met in.
void fillKeyIndex(RegTypeSchema& schema, const std::vector<uint32_t>& keyUses);

}  // namespace morvane
