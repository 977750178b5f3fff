#include "query/regapi.hpp"

namespace morvane {

void InitRegistryAPI(const EventParams&) {}

}  // namespace morvane
