// The data problems of the current registry below /api/registry/problems: every finding of the
// load (registry/problems.hpp) with its object, attribute and reason, or those of the objects
// that one maintainer maintains.
#pragma once

#include <memory>
#include <string>

#include "platform/http/http.hpp"
#include "registry/registry.hpp"

namespace morvane {

// The answer listing every problem of `reg`: made once per load, by the query view.
std::shared_ptr<const std::string> RenderProblems(const Registry& reg);

// GET /api/registry/problems[?mnt-by=NAME]: with mnt-by (which may be given more than once),
// only the problems of objects whose mnt-by lists one of the names, compared without regard to
// ASCII letter case as the look-ups compare them.
void regProblemsHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
