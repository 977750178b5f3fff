// Command-line parser: long options (--Name value, --Name=value) and one-letter short forms
// (-n value, -nvalue, -n=value), text and boolean options. A boolean given alone means true;
// a value for it must be attached with "=". Arguments that are not options are ignored, and
// "--" ends the options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::cli {

struct Option {
  std::string longName;
  char shortName;
  bool isBool;
  std::string typeName;  // shown in the usage text: "text", "duration", "bool"
  std::string defaultValue;
  std::string help;
  std::string value;
};

enum class Result { Ok, Help, Error, Version };

class Parser {
 public:
  explicit Parser(std::string program) : program_(std::move(program)) {}

  void AddText(std::string longName, char shortName, std::string def, std::string help,
               std::string typeName = "text");
  void AddBool(std::string longName, char shortName, bool def, std::string help);
  // Makes -V and --version a request like -h: Parse returns Version, and Usage lists them.
  void AddVersionFlag(std::string help);

  // Parses the arguments after the program name. On Error `message` names the problem; on
  // Help and Error the caller prints the message and Usage() and exits with status 2.
  Result Parse(const std::vector<std::string>& args, std::string& message);

  // The value of an option (empty for a name that was never defined).
  const std::string& Text(std::string_view longName) const;
  bool Bool(std::string_view longName) const;
  std::string Usage() const;

 private:
  Option* findLong(std::string_view name);
  Option* findShort(char c);
  bool setValue(Option& o, std::string_view value, bool attached, std::string& message);

  std::string program_;
  std::vector<Option> options_;
  std::string versionHelp_;  // empty: no version flag
};

}  // namespace morvane::cli
