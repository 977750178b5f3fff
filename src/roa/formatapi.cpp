#include "roa/formatapi.hpp"

#include <chrono>
#include <string>

#include "roa/current.hpp"
#include "roa/formats.hpp"
#include "roa/select.hpp"
#include "server/answer.hpp"
#include "server/response.hpp"

namespace morvane {

namespace {

using DocPtr = std::shared_ptr<const ROAJSON>;

uint32_t nowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The request's filters; a malformed one is answered 400 and sets `written`.
std::optional<RoaSelection> selectionOf(http::ResponseWriter& w, const http::Request& r,
                                        bool& written) {
  std::string error;
  std::optional<RoaSelection> sel = ParseRoaSelection(r, error);
  written = !error.empty();
  if (written) http::Error(w, error, 400);
  return sel;
}

// An answer without filters keeps the tag it has always had; the filters name the others.
bool notModified(http::ResponseWriter& w, const http::Request& r, const ROA& set,
                 const std::optional<RoaSelection>& sel) {
  if (!sel) return AnswerNotModified(w, r, ROATag(set));
  return AnswerNotModified(w, r, ROATag(set), {sel->Key});
}

// Writes what `make` renders from the set, made for this request; on a worker when selecting
// from the set takes long.
template <class Make>
void writeSelected(http::ResponseWriter& w, const http::Request& r, DocPtr doc, Make make) {
  auto respond = [&r, doc, make = std::move(make)](http::ResponseWriter& dw) {
    WriteMade(dw, r, std::make_shared<const std::string>(make(*doc->Set)));
  };
  if (doc->Set->IPv4.size() + doc->Set->IPv6.size() <= kSelectInlineEntries) return respond(w);
  w.Defer(std::move(respond));
}

void textHeaders(http::ResponseWriter& w, std::string_view type) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Access-Control-Allow-Origin", "*");
}

// OpenBGPD, CSV and SLURM: the answer rendered once per set, or the selected entries.
void answerFormat(http::ResponseWriter& w, http::Request& r, RoaFormat format,
                  const std::string FormatAnswers::*text, const gzip::Segment FormatAnswers::*gz,
                  size_t part, const PreparedHeads ROAHeads::*heads, std::string_view type) {
  DocPtr doc = CurrentROA();
  if (!doc) return WriteNotReady(w, kROANotReady);
  bool written = false;
  std::optional<RoaSelection> sel = selectionOf(w, r, written);
  if (written) return;
  if (!sel) {
    const PreparedHeads& prepared = doc->Heads.*heads;
    if (AnswerNotModified(w, r, prepared)) return;
    const ROARendered& rendered = doc->Set->Rendered;
    const FormatAnswers& f = rendered.Formats;
    // OpenBGPD's begins with the BIRD header, which names the load.
    static const gzip::Segment none;
    const bool header = format == RoaFormat::OpenBGPD;
    return WritePrepared(w, r, doc, prepared,
                         {{header ? std::string_view(rendered.BirdHeader) : std::string_view(),
                           header ? &rendered.BirdHeaderGz : &none},
                          {f.*text, &(f.*gz), f.Sealed.At(part)}});
  }
  if (notModified(w, r, *doc->Set, sel)) return;
  if (type == "application/json")
    JSONHeaders(w);
  else
    textHeaders(w, type);
  writeSelected(w, r, doc, [format, sel = std::move(*sel)](const ROA& set) {
    return RenderFormat(format, set, &sel);
  });
}

// The rpki-client entries at `valid`: the ones rendered for it, or rendered now by the one
// request that finds them behind (the others keep serving the previous ones, whose entries
// expire within a minute, until it has published them).
void writeRpkiClient(http::ResponseWriter& w, const http::Request& r, const DocPtr& doc,
                     uint32_t valid) {
  auto send = [&r, doc](http::ResponseWriter& dw, std::shared_ptr<const RpkiClientRoas> roas) {
    std::string head = RpkiClientMetadata(*doc->Set, ConfirmedAt(*doc->Set), roas->Entries);
    WritePrepared(dw, r, roas, doc->Heads.RpkiClient,
                  {{head}, {roas->Text, &roas->Gz, roas->Sealed.At(0)}});
  };
  std::shared_ptr<const RpkiClientRoas> roas = doc->RpkiClient.load();
  if (roas->Expires == valid || doc->RpkiClientRendering.exchange(valid) == valid)
    return send(w, std::move(roas));
  const bool taken = w.Defer([doc, valid, send](http::ResponseWriter& dw) {
    std::shared_ptr<const RpkiClientRoas> fresh = MakeRpkiClientRoas(*doc->Set, valid);
    doc->RpkiClient.publish(fresh);
    send(dw, std::move(fresh));
  });
  uint32_t expected = valid;
  if (!taken) doc->RpkiClientRendering.compare_exchange_strong(expected, 0);
}

}  // namespace

void roaOpenBGPDHandler(http::ResponseWriter& w, http::Request& r) {
  answerFormat(w, r, RoaFormat::OpenBGPD, &FormatAnswers::OpenBGPD, &FormatAnswers::OpenBGPDGz, 0,
               &ROAHeads::OpenBGPD, "text/plain");
}

void roaCSVHandler(http::ResponseWriter& w, http::Request& r) {
  answerFormat(w, r, RoaFormat::CSV, &FormatAnswers::CSV, &FormatAnswers::CSVGz, 1, &ROAHeads::CSV,
               "text/csv; charset=utf-8");
}

void roaSlurmHandler(http::ResponseWriter& w, http::Request& r) {
  answerFormat(w, r, RoaFormat::Slurm, &FormatAnswers::Slurm, &FormatAnswers::SlurmGz, 2,
               &ROAHeads::Slurm, "application/json");
}

void roaRpkiClientHandler(http::ResponseWriter& w, http::Request& r) {
  DocPtr doc = CurrentROA();
  if (!doc) return WriteNotReady(w, kROANotReady);
  bool written = false;
  std::optional<RoaSelection> sel = selectionOf(w, r, written);
  if (written) return;
  if (sel ? notModified(w, r, *doc->Set, sel) : AnswerNotModified(w, r, doc->Heads.RpkiClient))
    return;
  // The entries expire with the JSON document, and extend its validity as its requests do.
  const uint32_t valid = ExtendValid(doc->MetaData.Valid, nowSeconds());
  if (!sel) return writeRpkiClient(w, r, doc, valid);
  JSONHeaders(w);
  writeSelected(w, r, doc, [valid, sel = std::move(*sel)](const ROA& set) {
    uint64_t count = 0;
    std::string roas = RenderFormat(RoaFormat::RpkiClient, set, &sel, valid, &count);
    return RpkiClientMetadata(set, ConfirmedAt(set), count) + roas;
  });
}

namespace {

// The filters of a request to an endpoint that answers unfiltered requests itself: none, with
// `written` false, for such a request.
std::optional<RoaSelection> filtersOf(http::ResponseWriter& w, const http::Request& r,
                                      const ROA& set, bool& written) {
  written = false;
  if (r.rawQuery.empty()) return std::nullopt;
  std::optional<RoaSelection> sel = selectionOf(w, r, written);
  if (sel && notModified(w, r, set, sel)) written = true;
  return written ? std::nullopt : sel;
}

}  // namespace

bool AnswerSelectedDocument(http::ResponseWriter& w, http::Request& r, const DocPtr& doc) {
  bool written = false;
  std::optional<RoaSelection> sel = filtersOf(w, r, *doc->Set, written);
  if (!sel) return written;
  const uint32_t valid = ExtendValid(doc->MetaData.Valid, nowSeconds());
  JSONHeaders(w);
  writeSelected(
      w, r, doc,
      [valid, generated = doc->MetaData.Generated, sel = std::move(*sel)](const ROA& set) {
        uint64_t count = 0;
        std::string entries = SelectedDocumentEntries(set, sel, count);
        std::string out = "{\"metadata\":{\"counts\":" + std::to_string(count) +
                          ",\"generated\":" + std::to_string(generated) +
                          ",\"valid\":" + std::to_string(valid) + "},\"roas\":[";
        return out.append(entries).append("]}");
      });
  return true;
}

bool AnswerSelectedBird(http::ResponseWriter& w, http::Request& r, const DocPtr& doc,
                        const char* keyword, bool v4, bool v6) {
  bool written = false;
  std::optional<RoaSelection> sel = filtersOf(w, r, *doc->Set, written);
  if (!sel) return written;
  textHeaders(w, "text/plain");
  writeSelected(w, r, doc, [keyword, v4, v6, sel = std::move(*sel)](const ROA& set) {
    return set.Rendered.BirdHeader + SelectedBirdLines(set, sel, keyword, v4, v6);
  });
  return true;
}

}  // namespace morvane
