/*
 * Matches an argument list against registered options and builds the usage text from the same
 * table. Options must be registered before Parse, which walks the arguments once, looks each one
 * up in options_ and overwrites its value through setValue. A repeated flag therefore keeps its
 * last value, and one that is not given keeps its default. An error or a help or version request
 * ends the walk at once, leaving the values set by earlier arguments in place.
 */
#include "platform/cli.hpp"

#include <algorithm>

namespace morvane::cli {

namespace {

// Only these exact spellings match: "yes" or "tRUE" returns false and leaves `out` untouched. The
// return value says whether the text was recognised, so "false" also returns true.
bool parseBool(std::string_view v, bool& out) {
  static const char* trues[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* falses[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : trues)
    if (v == t) return out = true, true;
  for (const char* f : falses)
    if (v == f) return out = false, true;
  return false;
}

std::string display(const Option& o) {
  return "--" + o.longName;
}

}  // namespace

void Parser::AddText(std::string longName, char shortName, std::string def, std::string help,
                     std::string typeName) {
  // `def` is copied into both defaultValue and value: the option reads as its default until Parse
  // overwrites value, and Usage can still show the default afterwards.
  options_.push_back(
      {std::move(longName), shortName, false, std::move(typeName), def, std::move(help), def});
}

void Parser::AddBool(std::string longName, char shortName, bool def, std::string help) {
  // Bool compares the stored text with "true", so the default must use the same two words that
  // setValue writes.
  std::string d = def ? "true" : "false";
  options_.push_back({std::move(longName), shortName, true, "bool", d, std::move(help), d});
}

void Parser::AddVersionFlag(std::string help) {
  versionHelp_ = std::move(help);
}

// The pointer leads into options_, so it is good only until another option is added. With
// duplicate names the first one registered wins.
Option* Parser::findLong(std::string_view name) {
  for (auto& o : options_)
    if (o.longName == name) return &o;
  return nullptr;
}

Option* Parser::findShort(char c) {
  for (auto& o : options_)
    if (o.shortName == c) return &o;
  return nullptr;
}

bool Parser::setValue(Option& o, std::string_view value, bool attached, std::string& message) {
  if (o.isBool) {
    // A bare flag keeps this true, since `value` is looked at only when it was attached.
    bool b = true;
    if (attached && !parseBool(value, b)) {
      message =
          "invalid argument for flag `" + display(o) + "' (expected bool): " + std::string(value);
      return false;
    }
    o.value = b ? "true" : "false";
    return true;
  }
  // Text is stored unchecked and cannot fail, which is why Parse ignores the result for text
  // options.
  o.value = std::string(value);
  return true;
}

Result Parser::Parse(const std::vector<std::string>& args, std::string& message) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // not an option: ignored
    if (a == "-h" || a == "--help") {
      message.clear();
      return Result::Help;
    }
    // A registered option named "version" takes precedence over the built-in request.
    if (a == "--version" && !versionHelp_.empty() && !findLong("version")) {
      message.clear();
      return Result::Version;
    }
    if (a.substr(0, 2) == "--") {
      std::string_view body = a.substr(2);
      size_t eq = body.find('=');
      // Without "=", `eq` is npos and substr yields the whole body.
      std::string_view name = body.substr(0, eq);
      Option* o = findLong(name);
      if (!o) {
        message = "unknown flag `" + std::string(name) + "'";
        return Result::Error;
      }
      // "--name=" attaches an empty value: a text option becomes empty, while a boolean reports an
      // error.
      if (eq != std::string_view::npos) {
        if (!setValue(*o, body.substr(eq + 1), true, message)) return Result::Error;
      } else if (o->isBool) {
        // The next argument is not consumed: "--flag false" sets the flag to true, and "false" is
        // then skipped as a non-option.
        setValue(*o, "", false, message);
      } else if (i + 1 < args.size()) {
        // The next argument is taken even if it starts with "-", and advancing `i` keeps it from
        // being parsed as an option itself.
        setValue(*o, args[++i], false, message);
      } else {
        message = "expected argument for flag `" + display(*o) + "'";
        return Result::Error;
      }
      continue;
    }
    // Short options: booleans may be grouped (-ab); a text option takes the rest of the word,
    // after an optional "=", or else the next argument.
    for (size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      Option* o = findShort(c);
      if (c == 'h' && !o) {
        message.clear();
        return Result::Help;
      }
      if (c == 'V' && !o && !versionHelp_.empty()) {
        message.clear();
        return Result::Version;
      }
      if (!o) {
        message = "unknown flag `" + std::string(1, c) + "'";
        return Result::Error;
      }
      // For "-vn5" with boolean v and text n, the first pass sets v and the second finds n with
      // "5" as the rest.
      std::string_view rest = a.substr(k + 1);
      if (o->isBool) {
        if (!rest.empty() && rest[0] == '=') {
          if (!setValue(*o, rest.substr(1), true, message)) return Result::Error;
          break;
        }
        setValue(*o, "", false, message);
        continue;
      }
      if (!rest.empty()) {
        // Only one "=" is dropped, so "-n==x" stores "=x" and "-n=" falls through to store an
        // empty text.
        if (rest[0] == '=') rest.remove_prefix(1);
        setValue(*o, rest, true, message);
      } else if (i + 1 < args.size()) {
        setValue(*o, args[++i], false, message);
      } else {
        message = "expected argument for flag `-" + std::string(1, c) + ", " + display(*o) + "'";
        return Result::Error;
      }
      break;
    }
  }
  return Result::Ok;
}

const std::string& Parser::Text(std::string_view longName) const {
  // Static, so that the returned reference stays valid for an undefined name.
  static const std::string undefined;
  for (const auto& o : options_)
    if (o.longName == longName) return o.value;
  return undefined;
}

bool Parser::Bool(std::string_view longName) const {
  return Text(longName) == "true";
}

std::string Parser::Usage() const {
  // Rows are collected first because the column width depends on the longest left side.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : options_) {
    // An option without a short form lines up with those that have one.
    std::string left = o.shortName ? "  -" + std::string(1, o.shortName) + ", --" + o.longName
                                   : "      --" + o.longName;
    left += o.isBool ? "[=bool]" : "=<" + o.typeName + ">";
    rows.emplace_back(
        left, o.help + " (default: " + (o.defaultValue.empty() ? "\"\"" : o.defaultValue) + ")");
  }
  if (!versionHelp_.empty()) rows.emplace_back("  -V, --version", versionHelp_);
  rows.emplace_back("  -h, --help", "Show this help message");
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out = "Usage:\n  " + program_ + " [OPTIONS]\n\nOptions:\n";
  for (const auto& r : rows)
    out += r.first + std::string(width + 3 - r.first.size(), ' ') + r.second + "\n";
  return out;
}

}  // namespace morvane::cli
