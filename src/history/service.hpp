// What the history endpoints share: the running indexer and blob reader, the not-ready
// answer, commit names resolved against an index, and one object's version read and parsed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/blobs.hpp"
#include "history/indexer.hpp"
#include "platform/arena.hpp"
#include "platform/http/http.hpp"
#include "registry/registry.hpp"
#include "server/answer.hpp"

namespace morvane {

// Both none until the server has started the history.
HistoryIndexer* RunningIndexer();
BlobReader* RunningBlobs();

// The published index, or none after answering 503 with Retry-After.
std::shared_ptr<const HistorySnapshot> SnapshotOr503(http::ResponseWriter& w);
void AnswerNotIndexed(http::ResponseWriter& w, std::string_view message);

// The commit `text` names on the index's line; false after answering 400 (not a hash, or an
// ambiguous one) or 404 (no such commit on the line).
bool ResolveCommit(http::ResponseWriter& w, const HistoryIndex& index, std::string_view text,
                   uint32_t& out);

// The commits {from} and {to} of the request name (the loaded commit without {to}), `from` an
// ancestor of `to` on the index's line; false after answering 400, 404 or 503.
bool ResolveRange(http::ResponseWriter& w, const http::Request& r, const HistoryIndex& index,
                  uint32_t& from, uint32_t& to);

// The validators of an answer that depends on the index up to commit `c`.
DataTag TagOf(const HistoryIndex& index, uint32_t c, std::string& hexStore);

// The attributes of the file `path` (an id of the index) as commit `c` holds it, parsed with
// the loader's reader, texts in `arena`.
BlobReader::Result ReadVersion(const HistoryIndex& index, uint32_t c, uint32_t path, Arena& arena,
                               std::vector<RegAttribute>& out);

// "route/x" for the path "route/x", "domain/x" for "dns/x".
std::string ObjectRef(std::string_view path);

// The handlers.
void versionsHandler(http::ResponseWriter& w, http::Request& r);
void versionHandler(http::ResponseWriter& w, http::Request& r);
void changesHandler(http::ResponseWriter& w, http::Request& r);
void roaChangesHandler(http::ResponseWriter& w, http::Request& r);
void dnsChangesHandler(http::ResponseWriter& w, http::Request& r);
void commitsHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace morvane
