// Test helpers for DNS messages: a query as a client writes it, and the sections of an answer
// read back record by record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dnsserver/wire.hpp"

namespace morvane::dnsserver::test {

// A query for `name` (text, case kept) of `type` and `klass`, ID 0x1234, RD set; with EDNS when
// `udpSize` is not 0.
inline std::string Query(std::string_view name, uint16_t type, uint16_t klass = 1,
                         uint16_t udpSize = 0) {
  std::string m = {'\x12', '\x34', '\x01', '\x00', 0, 1, 0, 0, 0, 0, 0, 0};
  if (udpSize) m[11] = 1;
  while (!name.empty() && name != ".") {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    m.push_back(static_cast<char>(label.size()));
    m.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  m.push_back('\0');
  dnswire::Append16(m, type);
  dnswire::Append16(m, klass);
  if (udpSize) {
    m.push_back('\0');
    dnswire::Append16(m, dnswire::kOPT);
    dnswire::Append16(m, udpSize);
    dnswire::Append32(m, 0);
    dnswire::Append16(m, 0);
  }
  return m;
}

struct Record {
  std::string owner;  // text, "kyvo."
  uint16_t type = 0;
  std::string rdata;  // raw; names in NS rdata read as text into `target`
  std::string target;
};

struct Answer {
  uint16_t id = 0, flags = 0;
  std::string qname;
  uint16_t qtype = 0;
  std::vector<Record> answer, authority, additional;
  uint8_t Rcode() const { return flags & 0xf; }
  bool AA() const { return flags & dnswire::kAA; }
  bool TC() const { return flags & dnswire::kTC; }
};

// Reads an answer; none when it is not well formed.
inline std::optional<Answer> ReadAnswer(std::string_view m) {
  if (m.size() < 12) return std::nullopt;
  Answer a;
  a.id = dnswire::Get16(m.data());
  a.flags = dnswire::Get16(m.data() + 2);
  size_t at = 12;
  const uint16_t qd = dnswire::Get16(m.data() + 4);
  if (qd == 1) {
    auto name = dnswire::ReadName(m, at);
    auto end = dnswire::SkipName(m, at);
    if (!name || !end || *end + 4 > m.size()) return std::nullopt;
    a.qname = dnswire::NameToText(*name);
    a.qtype = dnswire::Get16(m.data() + *end);
    at = *end + 4;
  }
  std::vector<Record>* sections[] = {&a.answer, &a.authority, &a.additional};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0, n = dnswire::Get16(m.data() + 6 + 2 * s); i < n; ++i) {
      auto name = dnswire::ReadName(m, at);
      auto end = dnswire::SkipName(m, at);
      if (!name || !end || *end + 10 > m.size()) return std::nullopt;
      Record r;
      r.owner = dnswire::NameToText(*name);
      r.type = dnswire::Get16(m.data() + *end);
      const size_t len = dnswire::Get16(m.data() + *end + 8);
      if (*end + 10 + len > m.size()) return std::nullopt;
      r.rdata = std::string(m.substr(*end + 10, len));
      if (r.type == dnswire::kNS) {
        auto target = dnswire::ReadName(m, *end + 10);
        if (!target) return std::nullopt;
        r.target = dnswire::NameToText(*target);
      }
      sections[s]->push_back(r);
      at = *end + 10 + len;
    }
  }
  if (at != m.size()) return std::nullopt;
  return a;
}

}  // namespace morvane::dnsserver::test
