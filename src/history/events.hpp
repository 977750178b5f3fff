// The stream of newly loaded commits, GET /api/events (Server-Sent Events): one event per commit
// that a load brings in on the first-parent line, oldest first, made once the history index
// holds the commit; a client that names the last event it has (Last-Event-ID) gets the ones
// after it that the history still holds. Streams park on the event loops (platform/http/
// feed.hpp) and are capped.
#pragma once

#include "server/event_bus.hpp"

namespace morvane {

// "RegistryUpdate" listener, after the ROA set's: notes the load's commit and ROA set once the
// load is published.
void EventsUpdate(const EventParams& params);
// Called by the history indexer after each update: the events of the loads it now holds.
void EventsIndexed();
// "APIEndpoint" listener: the /events route.
void InitEventsAPI(const EventParams& params);
// The "events" member of /api/status and its metrics.
void AddEventsStatus();

}  // namespace morvane
