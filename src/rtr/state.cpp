/*
 * Renders the answers of one history ahead of time, so that a session sends ready bytes.
 * BuildState writes each answer once per protocol version into a new State, and SerialAnswer then
 * finds the one for a router's serial. Only the building walks the triples.
 */
#include "rtr/state.hpp"

namespace morvane::rtr {

namespace {

// IPv4 before IPv6, each in ascending order: the order the sets are kept in.
void appendTriples(std::string& out, uint8_t version, bool announce,
                   const std::vector<Triple>& list) {
  for (const Triple& t : list)
    AppendPrefix(out, version, announce, t.V6, t.Addr.data(), t.Length, t.MaxLength, t.ASN);
}

std::string answer(uint8_t version, uint16_t session, uint32_t serial, const Intervals& iv,
                   const std::vector<Triple>* withdraw, const std::vector<Triple>& announce) {
  std::string out;
  // An upper bound: an IPv6 prefix PDU takes 32 bytes and an IPv4 one 20; the extra 32 cover Cache
  // Response (8) and End of Data (at most 24).
  out.reserve(32 + ((withdraw ? withdraw->size() : 0) + announce.size()) * 32);
  AppendCacheResponse(out, version, session);
  if (withdraw) appendTriples(out, version, false, *withdraw);
  appendTriples(out, version, true, announce);
  AppendEndOfData(out, version, session, serial, iv);
  return out;
}

}  // namespace

// The pointer leads into this State, so the caller must hold the snapshot while using it;
// `version` is at most kMaxVersion.
const std::string* State::SerialAnswer(uint32_t serial, uint8_t version) const {
  for (const Answer& a : Deltas)
    if (a.From == serial) return &a.Bytes[version];
  return nullptr;
}

std::shared_ptr<State> BuildState(uint16_t session, const History& history, const Intervals& iv) {
  auto s = std::make_shared<State>();
  s->SessionID = session;
  s->Serial = history.Serial();
  s->HasData = history.HasData();
  // Deltas stays empty here, so SerialAnswer finds nothing for any serial.
  if (!s->HasData) return s;
  for (const Triple& t : history.Current()) ++(t.V6 ? s->IPv6 : s->IPv4);
  const std::vector<Triple> none;
  // Slot 0 is the current serial; the history's deltas follow from 1, in the order the loop below
  // counts on.
  s->Deltas.push_back({s->Serial, {}});
  for (const History::Since& d : history.Deltas()) s->Deltas.push_back({d.From, {}});
  for (uint8_t v = 0; v <= kMaxVersion; ++v) {
    s->Reset[v] = answer(v, session, s->Serial, iv, nullptr, history.Current());
    AppendSerialNotify(s->Notify[v], v, session, s->Serial);
    AppendCacheReset(s->CacheReset[v], v);
    s->Deltas[0].Bytes[v] = answer(v, session, s->Serial, iv, nullptr, none);
    size_t i = 1;
    for (const History::Since& d : history.Deltas())
      s->Deltas[i++].Bytes[v] =
          answer(v, session, s->Serial, iv, &d.Change.Withdraw, d.Change.Announce);
  }
  return s;
}

}  // namespace morvane::rtr
