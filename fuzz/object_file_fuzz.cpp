// Object file parsing on arbitrary bytes. Beyond not crashing: every key is a run of input
// bytes without a colon or line feed, shorter than the value column, and every value is
// made of runs of input bytes joined by line feeds, so nothing is invented or read from
// outside the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/log.hpp"
#include "registry/object_file.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

bool isRunOfInput(std::string_view input, std::string_view s) {
  return s.empty() || input.find(s) != std::string_view::npos;
}

void check(std::string_view input) {
  morvane::Arena arena;
  auto attributes = morvane::parseAttributes(input, "fuzz", arena);
  size_t lines = 1;
  for (char c : input) lines += c == '\n';
  require(attributes.size() <= lines, "more attributes than lines");
  for (const auto& a : attributes) {
    require(a.Key().size() < 20, "key reaches the value column");
    require(a.Key().find_first_of(":\n") == std::string_view::npos,
            "key holds a colon or line feed");
    require(isRunOfInput(input, a.Key()), "key is not from the input");
    require(a.Value() == a.RawValue(), "the loader set a display value of its own");
    std::string_view rest = a.RawValue();
    for (;;) {
      size_t nl = rest.find('\n');
      require(isRunOfInput(input, rest.substr(0, nl)), "value piece is not from the input");
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::log::SetLevel(morvane::log::Level::Panic);
  // A parser that found nothing would pass every property: prove it reads a real object.
  morvane::Arena arena;
  auto known = morvane::parseAttributes(
      "mntner:             A-MNT\ndescr:              one\n+\n                    two\n", "known",
      arena);
  require(known.size() == 2 && known[0].Key() == "mntner" && known[0].RawValue() == "A-MNT" &&
              known[1].RawValue() == "one\n\ntwo",
          "a well-formed object parses");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check({reinterpret_cast<const char*>(data), size});
  return 0;
}
