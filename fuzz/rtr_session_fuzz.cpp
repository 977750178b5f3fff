// A router's byte stream into an RTR session, in arbitrary pieces. Properties, beyond not
// crashing:
// - a step never takes more bytes than it was given, and once the session closes it takes and
//   sends nothing more;
// - a step that takes nothing from an open session has only part of a PDU before it: fewer
//   than eight bytes, or fewer than the length its header announces, which is in range;
// - every chunk sent is whole PDUs of a known version whose lengths add up to the chunk, and an
//   Error Report's inner lengths add up to its own;
// - an answer that starts with Cache Response is byte for byte one the state prepared.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtr/session.hpp"

namespace {

using namespace morvane::rtr;

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t get32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

std::shared_ptr<const State> makeState() {
  History h(0x41414141u, 4);
  for (uint8_t n = 1; n <= 3; ++n) {
    std::vector<Triple> set;
    for (uint8_t i = 0; i < n; ++i) {
      Triple t;
      t.Addr = {10, i};
      t.Length = 16;
      t.MaxLength = 24;
      t.ASN = i;
      set.push_back(t);
    }
    h.Update(set);
  }
  return BuildState(0x4141, h, Intervals{});
}

bool prepared(const State& s, std::string_view bytes) {
  for (uint8_t v = 0; v <= kMaxVersion; ++v) {
    if (bytes == s.Reset[v]) return true;
    for (const State::Answer& a : s.Deltas)
      if (bytes == a.Bytes[v]) return true;
  }
  return false;
}

void checkChunk(const State& s, std::string_view b) {
  check(!b.empty());
  std::string_view rest = b;
  while (!rest.empty()) {
    check(rest.size() >= kHeaderSize);
    Header h = DecodeHeader(rest);
    check(h.Version <= kMaxVersion && h.Length >= kHeaderSize && h.Length <= rest.size());
    if (h.Type == ErrorReport) {
      uint32_t inner = get32(rest, 8);
      check(16 + static_cast<uint64_t>(inner) <= h.Length);
      check(16 + inner + get32(rest, 12 + inner) == h.Length);
    }
    rest.remove_prefix(h.Length);
  }
  if (static_cast<uint8_t>(b[1]) == CacheResponse) check(prepared(s, b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const State> state = makeState();
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the stream arrives in.
  const size_t piece = data[0] % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Session session;
  std::string pending;
  std::vector<Chunk> out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    pending += stream.substr(at, piece);
    for (;;) {
      const bool closing = session.Closing();
      const size_t before = out.size();
      size_t n = session.Step(pending, state, out);
      check(n <= pending.size());
      if (closing) check(n == 0 && out.size() == before);
      for (size_t i = before; i < out.size(); ++i) checkChunk(*state, out[i].bytes);
      if (n == 0) {
        if (!session.Closing() && pending.size() >= kHeaderSize) {
          Header h = DecodeHeader(pending);
          check(h.Length > pending.size() && h.Length <= kMaxRouterPDU);
        }
        break;
      }
      pending.erase(0, n);
    }
  }
  return 0;
}
