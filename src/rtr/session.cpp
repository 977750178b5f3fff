/*
 * Answers one router's PDUs from a published state. Step decodes a single PDU, settles the
 * version, then queues prepared bytes or an Error Report and returns how much input to drop.
 * Chunks share ownership of their bytes, so a queued answer stays valid after a newer state is
 * published.
 */
#include "rtr/session.hpp"

namespace morvane::rtr {

namespace {

Chunk view(const std::shared_ptr<const State>& state, const std::string& bytes) {
  return {state, bytes};
}

}  // namespace

void Session::error(std::vector<Chunk>& out, uint8_t version, ErrorCode code, std::string_view pdu,
                    std::string_view text) {
  auto owned = std::make_shared<std::string>();
  AppendErrorReport(*owned, version, code, pdu, text);
  // The view is taken before `owned` is moved. Moving the shared_ptr leaves the string where it
  // is, so the view stays valid.
  std::string_view bytes = *owned;
  out.push_back({std::move(owned), bytes});
}

size_t Session::Step(std::string_view in, const std::shared_ptr<const State>& state,
                     std::vector<Chunk>& out) {
  if (closing_) return 0;
  RouterPDU p = DecodeRouterPDU(in, version_);
  const std::string_view pdu = in.substr(0, p.size);
  switch (p.kind) {
    case RouterPDU::Incomplete:
      return 0;
    case RouterPDU::Error:
      closing_ = true;
      problem_ = "router sent an Error Report";
      return p.size;
    case RouterPDU::Refused:
      problem_ = p.reason;
      // A PDU that is not all there, or cannot be, is quoted by its header alone.
      error(out, p.replyVersion, p.code,
            pdu.substr(0, p.header.Length <= pdu.size() ? p.header.Length : kHeaderSize), p.reason);
      // After a refusal that is not fatal version_ is still unset, and the router may try a lower
      // version.
      if (p.fatal) closing_ = true;
      return p.size;
    case RouterPDU::Reset:
    case RouterPDU::Serial:
      break;
  }
  const uint8_t v = p.header.Version;
  // Settled before the data check, so a query answered with No Data Available also fixes the
  // version, and the session stays open. The decoder has refused versions above kMaxVersion, which
  // bounds the index `v` below.
  version_ = v;
  if (!state || !state->HasData) {
    problem_ = "no data yet";
    error(out, v, ErrorCode::NoDataAvailable, pdu, "no ROA set has been compiled yet");
    return p.size;
  }
  if (p.kind == RouterPDU::Reset) {
    out.push_back(view(state, state->Reset[v]));
    return p.size;
  }
  // Serials compare only within one session, so this comes before the serial is looked up. A Reset
  // Query needs no such match.
  if (p.header.Field != state->SessionID) {
    problem_ = "Serial Query for another session";
    error(out, v, ErrorCode::CorruptData, pdu, "session id differs from the cache's");
    closing_ = true;
    return p.size;
  }
  if (const std::string* a = state->SerialAnswer(p.serial, v)) {
    out.push_back(view(state, *a));
    return p.size;
  }
  // With no answer for that serial, a Cache Reset is sent and the session goes on.
  out.push_back(view(state, state->CacheReset[v]));
  return p.size;
}

std::optional<Chunk> Session::Notify(const std::shared_ptr<const State>& state) const {
  // The version check also guards the dereference of version_ below.
  if (!version_ || closing_ || !state || !state->HasData) return std::nullopt;
  return view(state, state->Notify[*version_]);
}

}  // namespace morvane::rtr
