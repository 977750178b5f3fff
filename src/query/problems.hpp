// The answers of /api/registry/problems: every finding of the load (registry/problems.hpp) with
// its object, attribute and reason, or those of the objects that some maintainers maintain.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "registry/registry.hpp"

namespace morvane {

// The answer listing every problem of `reg`: made once per load, by the query view.
std::shared_ptr<const std::string> RenderProblems(const Registry& reg);

// The same answer holding only the problems of objects whose mnt-by lists one of `maintainers`,
// compared without regard to ASCII letter case.
std::shared_ptr<const std::string> RenderProblemsOf(const Registry& reg,
                                                    const std::vector<std::string>& maintainers);

}  // namespace morvane
