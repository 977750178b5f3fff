// The DNS root zone as data: a list of resource records with the registry commit and the time
// it was built from, its BIND zone-file text and its JSON form. A zone is filled by its builder
// and read-only once published.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/timetext.hpp"

namespace morvane {

struct DNSRecord {
  std::string Name;  // owner name, written as it is (no trailing dot added)
  std::string Type;  // "NS", "A", "AAAA" or "DS"
  std::string Content;
  std::string Comment;  // may be empty

  // Appends "Name\tIN\tType\tContent" and, with a comment, "\t; Comment"; no line end, no TTL.
  void AppendBind(std::string& out) const;
};

struct DNSZone {
  std::vector<DNSRecord> Records;
  std::string Commit;
  WallTime Generated;

  void AddRecord(std::string_view name, std::string_view t, std::string_view content,
                 std::string_view comment);

  // The BIND body: three comment header lines, then one line per record.
  std::string BindText() const;
  // {"Records":[...]|null,"Commit":"...","Generated":"<RFC 3339>"}
  std::string JSONText() const;
};

// The fields of a BIND text answer: text/plain and the CORS header.
inline constexpr std::pair<std::string_view, std::string_view> kBindFields[] = {
    {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}};
// Writes BIND text rendered before (BindText()) as the answer, with kBindFields, without
// copying it.
void WriteBindAnswer(http::ResponseWriter& w, const std::shared_ptr<const std::string>& text);

}  // namespace morvane
