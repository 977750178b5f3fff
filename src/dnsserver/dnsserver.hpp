// The DNS listener: morvane as the hidden primary of the root zone. Off unless --DNSAddress is
// given; then each load's root zone is prepared for the wire with an SOA and apex NS from the
// options and a serial derived from the commit, served over UDP and TCP (queries, AXFR, IXFR),
// and announced to the secondaries by NOTIFY.
#pragma once

#include <cstdint>
#include <string>

#include "server/event_bus.hpp"

namespace morvane {

// "ServerStart" listener (parameter 1: const cli::Parser*): reads the DNS options and, with an
// address, starts the listener. A bad option or an address that cannot be bound ends the
// process through a fatal entry.
void StartDNSServer(const EventParams& params);
// "RegistryUpdate" listener, after DNSUpdate: prepares the root zone just published.
void DNSServerUpdate(const EventParams& params);
// "ServerShutdown" listener.
void StopDNSServer(const EventParams& params);

}  // namespace morvane
