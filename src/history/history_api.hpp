// The history of the registry over HTTP: /api/history/{type}/{name} (the versions of one
// object), /api/history/{type}/{name}/{commit} (one version's attributes) and
// /api/changes/{from}/{to} (what changed between two commits of the first-parent line), with
// the listeners that keep the index following the loaded commit and its /api/status member.
#pragma once

#include "server/event_bus.hpp"

namespace morvane {

// "RegistryUpdate" listener: the index is to follow the newly loaded commit.
void HistoryUpdate(const EventParams& params);
// "ServerStart" listener: starts the indexing thread with the git of --GitPath, once the first
// load is served.
void StartHistory(const EventParams& params);
// "APIEndpoint" listener: the /history and /changes routes.
void InitHistoryAPI(const EventParams& params);
// The "history" member of /api/status.
void AddHistoryStatus();

}  // namespace morvane
