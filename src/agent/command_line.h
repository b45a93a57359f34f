// The agent's command line: five flags, each written with one or two leading dashes and its
// value after "=" or as the next argument ("-verbose" alone means true; a boolean takes a value
// only after "="). Parsing stops at the first argument that is not a flag or after "--".
// "-h", "-help" and their two-dash forms ask for the usage text.
//
// Pure functions; safe from any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv {

struct CommandLine {
  std::string sorvel_dir = "/var/cache/sorvel-agent/";
  std::string customer_config = "/etc/sorvel-agent.conf";
  std::string log_file = "/var/log/sorvel-agent.log";
  std::string service_url;  // filled with the built-in URL by ParseCommandLine
  bool verbose = false;
  bool help = false;
  std::vector<std::string> rest;  // arguments after the flags
};

inline constexpr std::string_view kCommandLineError = "command_line_error";

// Parses the arguments after the program name. An unknown flag, a missing value or a bad
// boolean is "command_line_error" with the reason as details (for example
// "flag provided but not defined: -x").
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The usage text: "Usage of <program>:" and one entry per flag, alphabetically, with its help
// text and default.
std::string CommandLineUsage(std::string_view program);

}  // namespace sv
