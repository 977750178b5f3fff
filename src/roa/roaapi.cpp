#include "roa/roaapi.hpp"

namespace morvane {

void InitROAAPI(const EventParams&) {}
void ROAUpdate(const EventParams&) {}

}  // namespace morvane
