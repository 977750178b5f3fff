#include "dns/dnsapi.hpp"

namespace morvane {

void InitDNSAPI(const EventParams&) {}
void DNSUpdate(const EventParams&) {}

}  // namespace morvane
