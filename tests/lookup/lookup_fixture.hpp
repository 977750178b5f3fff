// Registries for the look-up and whois tests: the lookup fixture (tests/fixtures/lookup) and
// registries written at run time, loaded with the loader and turned into engines.
#pragma once

#include <memory>
#include <string>

#include "lookup/engine.hpp"
#include "registry/current.hpp"
#include "registry/loader.hpp"
#include "support/object_text.hpp"
#include "support/registry_builder.hpp"
#include "support/support.hpp"

namespace morvane::test {

inline std::shared_ptr<const LookupEngine> LookupFixtureEngine(std::vector<Vrp> vrps = {}) {
  return LookupEngine::Build(LoadDataDir(FixturePath("lookup") + "/data"), std::move(vrps));
}

// The lookup fixture without its objects (its schema and empty type directories) in
// `dir`/data, so that a test can add objects of its own.
inline std::string SchemaOnlyRegistry(const TempDir& dir) {
  Shell("cp -r '" + FixturePath("lookup") + "/data' '" + dir.path() + "/' && cd '" + dir.path() +
        "' && find data -mindepth 2 -type f ! -path 'data/schema/*' -delete");
  return dir.path() + "/data";
}

}  // namespace morvane::test
