// The text every whois answer is made of: objects in RPSL as the registry stores them, and the
// "%" comment lines of RIPE-style answers (the banner, the error lines).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "registry/registry.hpp"

namespace morvane::whois {

enum class Outcome { Found, NotFound, Bad };

// One object: "key:" padded to the value column, continuation lines indented, empty
// continuation lines as "+".
void AppendObject(std::string& out, const RegObject& o);
void AppendAttributes(std::string& out, std::span<const RegAttribute> attributes);
// The comment line that begins every RIPE-style answer, and the blank line after it.
void AppendBanner(std::string& out);
// The error answer of a RIPE-style query.
void AppendRipeError(std::string& out, int code, std::string_view text);

}  // namespace morvane::whois
