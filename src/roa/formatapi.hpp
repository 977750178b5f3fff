// The /api/roa endpoints of the formats beside BIRD (openbgpd, csv, rpki-client.json, slurm),
// and the answers of every ROA format to a request with filters (?asn=, ?prefix=,
// more-specifics), which are made per request, on a worker when the set is large.
#pragma once

#include <memory>

#include "platform/http/http.hpp"
#include "roa/roa.hpp"

namespace morvane {

// Sets with more entries than this are filtered off the event loop.
inline constexpr size_t kSelectInlineEntries = 20000;

void roaOpenBGPDHandler(http::ResponseWriter& w, http::Request& r);
void roaCSVHandler(http::ResponseWriter& w, http::Request& r);
void roaRpkiClientHandler(http::ResponseWriter& w, http::Request& r);
void roaSlurmHandler(http::ResponseWriter& w, http::Request& r);

// For a request with filters, answers it from `doc` (the JSON document's selected entries, or
// those of a BIRD table: `keyword` "roa " or "route ", the families) and returns true; a
// malformed filter gets 400. A request without filters is left to the caller: false.
bool AnswerSelectedDocument(http::ResponseWriter& w, http::Request& r,
                            const std::shared_ptr<const ROAJSON>& doc);
bool AnswerSelectedBird(http::ResponseWriter& w, http::Request& r,
                        const std::shared_ptr<const ROAJSON>& doc, const char* keyword, bool v4,
                        bool v6);

}  // namespace morvane
