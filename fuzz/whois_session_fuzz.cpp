// whois conversations from arbitrary bytes, over the lookup fixture. Properties, beyond not
// crashing:
// - the answers, and whether the connection closes, do not depend on how the bytes were cut
//   into reads, nor on how small the parts are in which long answers are made;
// - every IRRd-style answer to one line is "C", "D", "F text" or an A<length> frame whose
//   length is exactly that of its data and line end, followed by "C";
// - a RIPE-style answer to one line begins with the banner and ends in a blank line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lookup/engine.hpp"
#include "platform/log.hpp"
#include "registry/loader.hpp"
#include "whois/answer.hpp"
#include "whois/session.hpp"

namespace {

using namespace morvane;

void check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<const LookupEngine> engine() {
  static auto e = LookupEngine::Build(
      LoadRegistry(std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/lookup/data", "fuzz"),
      std::vector<Vrp>{});
  return e;
}

struct Result {
  std::string out;
  bool closing;
};

Result converse(std::string_view input, size_t cut, const whois::Limits& limits) {
  whois::Session s(limits, [] { return engine(); });
  Result r;
  for (std::string_view part : {input.substr(0, cut), input.substr(cut)}) {
    s.Received(part);
    while (s.Next(r.out)) {
    }
    if (s.Closing()) break;
  }
  s.EndOfInput();
  while (s.Next(r.out)) {
  }
  r.closing = s.Closing();
  return r;
}

// As the transport answers: long answers in parts of `room` bytes, measured without a limit
// where they may take long.
Result stepped(std::string_view input, size_t room, const whois::Limits& limits) {
  whois::Session s(limits, [] { return engine(); });
  Result r;
  auto drain = [&] {
    for (;;) {
      bool heavy = s.Heavy();
      if (!s.Step(r.out, room, heavy ? SIZE_MAX : room)) break;
    }
  };
  s.Received(input);
  drain();
  s.EndOfInput();
  drain();
  r.closing = s.Closing();
  return r;
}

void checkIrr(std::string_view out) {
  check(!out.empty() && out.back() == '\n');
  if (out == "C\n" || out == "D\n") return;
  if (out[0] == 'F') {
    check(out.size() > 2 && out[1] == ' ' && out.find('\n') == out.size() - 1);
    return;
  }
  check(out[0] == 'A');
  size_t nl = out.find('\n');
  check(nl != std::string_view::npos && nl > 1);
  size_t len = std::strtoul(std::string(out.substr(1, nl - 1)).c_str(), nullptr, 10);
  check(out.size() == nl + 1 + len + 2);
  check(out.substr(nl + len) == "\nC\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  whois::Limits limits;
  limits.maxLine = 200;
  limits.maxAnswer = 4096;

  size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  Result whole = converse(input, input.size(), limits);
  Result split = converse(input, cut, limits);
  check(whole.out == split.out);
  check(whole.closing == split.closing);
  Result parts = stepped(input, 1 + data[0] % 97, limits);
  check(whole.out == parts.out);
  check(whole.closing == parts.closing);

  // Each line alone, as /api/whois takes it.
  size_t start = 0;
  while (start < input.size()) {
    size_t nl = input.find('\n', start);
    std::string_view line =
        input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? input.size() : nl + 1;
    if (line.size() > limits.maxLine) continue;
    std::string out;
    whois::AnswerLine(*engine(), line, out, limits.maxAnswer);
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty() && l[0] == '!') {
      checkIrr(out);
    } else {
      check(out.starts_with("% This is the KYVO registry's whois service.\n\n"));
      check(out.ends_with("\n\n"));
    }
  }
  return 0;
}
