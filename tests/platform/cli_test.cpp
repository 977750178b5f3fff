/*
 * Checks the command line parser from option definitions to parsed values, errors and usage text.
 * Each case builds its own parser from one shared set of options, hands Parse the arguments and
 * then reads either the values by long name or the result and its message. The version flag is
 * absent until a test adds it, and that has to happen before Parse.
 */
#include "platform/cli.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

// Returned anew for each case, since values set by one Parse would otherwise stand in place of the
// defaults that the next case expects.
cli::Parser parser() {
  cli::Parser p("morvane");
  p.AddText("LogLevel", 'l', "Info", "Log level");
  p.AddText("Refresh", 'i', "60m", "Refresh interval", "duration");
  p.AddText("StaticRoot", 's', "StaticRoot", "Static page directory");
  p.AddBool("AutoPull", 'a', true, "Automatically pull the registry");
  p.AddBool("Verbose", 'v', false, "Verbose");
  return p;
}

TEST(CliTest, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    // Expected values as Text gives them, a bool option too, as "true" or "false".
    std::string level, refresh, root, pull;
  } cases[] = {
      {{}, "Info", "60m", "StaticRoot", "true"},
      {{"--LogLevel", "debug"}, "debug", "60m", "StaticRoot", "true"},
      {{"--LogLevel=debug"}, "debug", "60m", "StaticRoot", "true"},
      {{"-l", "debug"}, "debug", "60m", "StaticRoot", "true"},
      {{"-ldebug"}, "debug", "60m", "StaticRoot", "true"},
      {{"-l=debug"}, "debug", "60m", "StaticRoot", "true"},
      {{"--Refresh", "-1h"}, "Info", "-1h", "StaticRoot", "true"},
      {{"-i", "-1h"}, "Info", "-1h", "StaticRoot", "true"},
      {{"--StaticRoot="}, "Info", "60m", "", "true"},
      {{"-s="}, "Info", "60m", "", "true"},
      {{"--AutoPull=false"}, "Info", "60m", "StaticRoot", "false"},
      {{"-a=false"}, "Info", "60m", "StaticRoot", "false"},
      {{"--AutoPull", "false"}, "Info", "60m", "StaticRoot", "true"},
      {{"--AutoPull=false", "--AutoPull"}, "Info", "60m", "StaticRoot", "true"},
      {{"-a=0"}, "Info", "60m", "StaticRoot", "false"},
      {{"stray", "--LogLevel", "x", "-", "other"}, "x", "60m", "StaticRoot", "true"},
      {{"--LogLevel=a", "--LogLevel=b"}, "b", "60m", "StaticRoot", "true"},
      {{"--", "--Unknown"}, "Info", "60m", "StaticRoot", "true"},
      {{"-va", "-l", "x"}, "x", "60m", "StaticRoot", "true"},
  };
  // A text option takes the next argument even if it starts with a dash (-i -1h). A bool option
  // takes a value only after "=", so in "--AutoPull false" the flag is set to true and "false" is
  // a stray argument, which is passed over. A repeated option keeps its last value, and nothing
  // after "--" is read as an option.
  for (const auto& c : cases) {
    auto p = parser();
    std::string msg;
    ASSERT_EQ(p.Parse(c.args, msg), cli::Result::Ok) << msg;
    EXPECT_EQ(p.Text("LogLevel"), c.level);
    EXPECT_EQ(p.Text("Refresh"), c.refresh);
    EXPECT_EQ(p.Text("StaticRoot"), c.root);
    EXPECT_EQ(p.Text("AutoPull"), c.pull);
  }
}

// Names are case-sensitive, and a missing value is reported under the form used: the long name
// alone, or both for a short one. In -afalse the bool a takes no attached value, so f is read as
// the next short flag and is unknown.
TEST(CliTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    cli::Result result;
    std::string message;
  } cases[] = {
      {{"-h"}, cli::Result::Help, ""},
      {{"--help"}, cli::Result::Help, ""},
      {{"--Bogus"}, cli::Result::Error, "unknown flag `Bogus'"},
      {{"--loglevel", "x"}, cli::Result::Error, "unknown flag `loglevel'"},
      {{"-x"}, cli::Result::Error, "unknown flag `x'"},
      {{"--LogLevel"}, cli::Result::Error, "expected argument for flag `--LogLevel'"},
      {{"-l"}, cli::Result::Error, "expected argument for flag `-l, --LogLevel'"},
      {{"--AutoPull=maybe"},
       cli::Result::Error,
       "invalid argument for flag `--AutoPull' (expected bool): maybe"},
      {{"-afalse"}, cli::Result::Error, "unknown flag `f'"},
  };
  for (const auto& c : cases) {
    auto p = parser();
    std::string msg;
    // Needs at least one argument in each case, as args[0] is read for the failure text.
    EXPECT_EQ(p.Parse(c.args, msg), c.result) << c.args[0];
    EXPECT_EQ(msg, c.message);
  }
}

// The flag also works at the end of a short group (-aV) but takes no value, so --version=1 is an
// error.
TEST(CliTest, VersionFlagOnlyWhenAdded) {
  struct Case {
    std::vector<std::string> args;
    bool withFlag;
    cli::Result result;
  } cases[] = {
      {{"--version"}, true, cli::Result::Version},
      {{"-V"}, true, cli::Result::Version},
      {{"-aV"}, true, cli::Result::Version},
      {{"--LogLevel", "debug", "--version"}, true, cli::Result::Version},
      {{"--version=1"}, true, cli::Result::Error},
      {{"--version"}, false, cli::Result::Error},
      {{"-V"}, false, cli::Result::Error},
  };
  for (const auto& c : cases) {
    auto p = parser();
    if (c.withFlag) p.AddVersionFlag("Show the version");
    std::string msg;
    EXPECT_EQ(p.Parse(c.args, msg), c.result) << c.args.back() << " " << c.withFlag;
    EXPECT_EQ(p.Usage().find("-V, --version") != std::string::npos, c.withFlag);
  }
}

// A text option shows the type word given to it, or "text" without one; a bool shows its value as
// optional.
TEST(CliTest, UsageListsEveryOptionWithTypeAndDefault) {
  std::string u = parser().Usage();
  for (const char* s :
       {"-l, --LogLevel=<text>", "Log level (default: Info)", "-i, --Refresh=<duration>",
        "(default: 60m)", "-a, --AutoPull[=bool]", "(default: true)", "-h, --help"})
    EXPECT_NE(u.find(s), std::string::npos) << s << "\n" << u;
}

}  // namespace
}  // namespace morvane
