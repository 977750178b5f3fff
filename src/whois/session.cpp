/*
 * Turns received bytes into answers, one line at a time. Step takes a line from pending_ through
 * answerNext, which passes it to answer; a long part left in rest_ is measured and written by goOn
 * over this and later steps, and no other line is taken until it is done. closing_ bars new lines
 * only, so an answer in progress is still finished.
 */
#include "whois/session.hpp"

#include <charconv>

#include "platform/log.hpp"

namespace morvane::whois {

std::string_view Session::TooManyConnections() {
  return "%ERROR:208: too many connections: try again later\n\n";
}

bool Session::Step(std::string& out, size_t room, size_t scan) {
  if (rest_.Empty() && !answerNext(out)) return false;
  if (!rest_.Empty()) goOn(out, room, scan);
  return true;
}

void Session::goOn(std::string& out, size_t room, size_t scan) {
  // Returns while the size is not yet known, or while Write has more to give.
  if (!rest_.Measure(scan) || rest_.Write(out, room)) return;
  // Done: what the answer held goes now, on the thread that made its last part.
  rest_ = Tail();
  // After rest_, whose object pointers belong to this engine.
  held_.reset();
  if (blankAfter_) out += '\n';
  blankAfter_ = false;
}

// Looks at the next line without taking it, trimmed as in answerNext. A line over the limit is not
// heavy, since it gets only an error.
bool Session::Heavy() const {
  if (!rest_.Empty()) return true;
  if (closing_) return false;
  size_t nl = pending_.find('\n');
  if (nl == std::string::npos && !ended_) return false;
  std::string_view line = std::string_view(pending_).substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.size() <= limits_.maxLine && MayRunLong(line);
}

bool Session::answerNext(std::string& out) {
  if (closing_) return false;
  size_t nl = pending_.find('\n');
  if (nl == std::string::npos) {
    if (pending_.size() > limits_.maxLine) {
      // Too long to be a query; what follows cannot be told apart from it.
      bool irr = multi_ || (!pending_.empty() && pending_[0] == '!');
      if (irr)
        out += "F query line too long\n";
      else
        AppendRipeError(out, 107, "input line too long");
      closing_ = true;
      pending_.clear();
      return true;
    }
    if (!ended_) return false;
    // The input ended on a line end or held nothing: close without an answer.
    if (pending_.empty()) {
      closing_ = true;
      return false;
    }
    nl = pending_.size();
  }
  std::string line = pending_.substr(0, nl);
  // For a last line without a line end nl is the buffer's size; erase stops at the end, so this
  // empties it.
  pending_.erase(0, nl + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limits_.maxLine) {
    bool irr = multi_ || (!line.empty() && line[0] == '!');
    if (irr)
      out += "F query line too long\n";
    else
      AppendRipeError(out, 107, "input line too long");
    closing_ = true;
    return true;
  }
  answer(line, out);
  if (ended_ && pending_.empty()) closing_ = true;
  return true;
}

void Session::answer(std::string_view line, std::string& out) {
  bool irr = !line.empty() && line[0] == '!';
  // The modes as earlier lines left them: an error closes the connection unless one was already
  // on.
  bool persistent = multi_ || keepAlive_;
  // Empty lines count too; in a persistent mode they are skipped silently.
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    if (!persistent) {
      AppendRipeError(out, 106, "no search key specified");
      closing_ = true;
    }
    return;
  }
  if (auto bad = CheckLine(line)) {
    if (irr || multi_)
      out += "F " + bad->text + "\n";
    else
      AppendRipeError(out, bad->code, bad->text);
    closing_ = !persistent;
    return;
  }
  log::Debug("whois query", {{"query", line}});
  // Asked for once per query, so a whole answer comes from one engine; may be null.
  std::shared_ptr<const LookupEngine> engine = engine_();
  if (irr) {
    IrrQuery q = ParseIrr(line);
    if (q.command == '!') {
      multi_ = true;
      return;
    }
    if (q.command == 'q') {
      closing_ = true;
      return;
    }
    if (q.command == 't') {
      unsigned seconds = 0;
      auto [end, ec] = std::from_chars(q.arg.data(), q.arg.data() + q.arg.size(), seconds);
      // The whole argument must be digits: "30s" stops at the "s" and is refused, as is an empty
      // one.
      if (ec != std::errc() || end != q.arg.data() + q.arg.size()) {
        out += "F !t needs a number of seconds\n";
      } else {
        // With a limit of 60 s, "!t300" gives 60 s and "!t5" gives 5 s; "!t0" falls back to the
        // limit.
        idle_ = std::min(std::chrono::milliseconds(std::chrono::seconds(seconds)), limits_.idle);
        if (*idle_ <= std::chrono::milliseconds::zero()) idle_ = limits_.idle;
        out += "C\n";
      }
      closing_ = !multi_;
      return;
    }
    if (!engine)
      out += "F registry not loaded yet\n";
    else
      AnswerIrr(*engine, q, state_, out, limits_.maxAnswer, rest_);
    if (!rest_.Empty()) held_ = engine;
    closing_ = !multi_;
    return;
  }

  auto parsed = ParseRipe(line);
  if (auto* err = std::get_if<QueryError>(&parsed)) {
    AppendRipeError(out, err->code, err->text);
    closing_ = !persistent;
    return;
  }
  RipeQuery& q = std::get<RipeQuery>(parsed);
  if (q.keepAlive && q.search.empty() && q.info.empty()) {
    // "-k" alone switches persistent mode on, and off again.
    keepAlive_ = !keepAlive_;
    closing_ = !keepAlive_ && !multi_;
    return;
  }
  // Beside a query, -k only turns the mode on, so repeating it with each query does not toggle it.
  if (q.keepAlive) keepAlive_ = true;
  if (!engine)
    AppendRipeError(out, 201, "registry not loaded yet");
  else
    AnswerRipe(*engine, q, out, limits_.maxAnswer, rest_);
  if (!rest_.Empty()) held_ = engine;
  // In persistent mode an empty line more marks the end of each answer.
  if (keepAlive_ && !rest_.Empty())
    blankAfter_ = true;
  else if (keepAlive_)
    out += '\n';
  closing_ = !(keepAlive_ || multi_);
}

}  // namespace morvane::whois
