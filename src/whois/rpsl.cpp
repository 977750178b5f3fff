/*
 * Appends the fixed texts and whole objects of whois answers to the caller's string. Objects go
 * through WriteObject with a fresh cursor and unbounded room, so one call finishes them.
 */
#include "whois/rpsl.hpp"

#include <cstdint>

#include "whois/tail.hpp"

namespace morvane::whois {

namespace {

constexpr std::string_view kBanner = "% This is the KYVO registry's whois service.\n\n";

}  // namespace

void AppendBanner(std::string& out) {
  out += kBanner;
}

void AppendObject(std::string& out, const RegObject& o) {
  ObjectCursor c;
  WriteObject(out, o, c, SIZE_MAX);
}

void AppendAttributes(std::string& out, std::span<const RegAttribute> attributes) {
  RegObject o;
  o.Data = attributes;
  AppendObject(out, o);
}

// Brings its own banner, so none is appended before it.
void AppendRipeError(std::string& out, int code, std::string_view text) {
  out += kBanner;
  out += "%ERROR:";
  out += std::to_string(code);
  out += ": ";
  out += text;
  out += "\n\n";
}

}  // namespace morvane::whois
