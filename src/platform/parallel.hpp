// Work spread over a few threads: a load reads and decorates its types side by side.
#pragma once

#include <cstddef>
#include <functional>

namespace morvane {

// Calls f(0) ... f(count - 1), spread over up to eight threads; returns when all have
// returned.
void RunSideBySide(size_t count, const std::function<void(size_t)>& f);

}  // namespace morvane
