/*
 * Renders a list of records as BIND text and as JSON. Both walk the list in the order the records
 * were added, without sorting or dropping duplicates, so the code that fills the zone decides the
 * order of the output. The BIND writer at the end renders nothing itself and only sends text made
 * earlier.
 */
#include "dns/zone.hpp"

#include "platform/json.hpp"

namespace morvane {

void DNSRecord::AppendBind(std::string& out) const {
  out.append(Name).append("\tIN\t").append(Type).append("\t").append(Content);
  if (!Comment.empty()) out.append("\t; ").append(Comment);
}

void DNSZone::AddRecord(std::string_view name, std::string_view t, std::string_view content,
                        std::string_view comment) {
  Records.push_back(
      DNSRecord{std::string(name), std::string(t), std::string(content), std::string(comment)});
}

std::string DNSZone::BindText() const {
  std::string out;
  // Only an estimate, to save reallocations: ten records reserve 768 bytes, and longer text still
  // grows the string.
  out.reserve(128 + Records.size() * 64);
  out.append(";; KYVO Root Zone Records\n;; Commit Reference: ").append(Commit);
  out.append("\n;; Generated: ").append(FormatFull(Generated)).append("\n");
  for (const auto& r : Records) {
    r.AppendBind(out);
    out += '\n';
  }
  return out;
}

std::string DNSZone::JSONText() const {
  std::string out;
  out.reserve(64 + Records.size() * 96);
  json::Writer j(out);
  j.BeginObject();
  j.Key("Records");
  // A zone that never received a record has no list at all.
  if (Records.empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const auto& r : Records) {
      j.BeginObject();
      j.Key("Name");
      j.String(r.Name);
      j.Key("Type");
      j.String(r.Type);
      j.Key("Content");
      j.String(r.Content);
      // An empty comment leaves the key out, just as the BIND line then ends after the content.
      if (!r.Comment.empty()) {
        j.Key("Comment");
        j.String(r.Comment);
      }
      j.EndObject();
    }
    j.EndArray();
  }
  j.Key("Commit");
  j.String(Commit);
  j.Key("Generated");
  j.Time(Generated);
  j.EndObject();
  return out;
}

void WriteBindAnswer(http::ResponseWriter& w, const std::shared_ptr<const std::string>& text) {
  for (const auto& [name, value] : kBindFields) w.Header().Set(name, value);
  if (text) w.WriteShared(text);
}

}  // namespace morvane
