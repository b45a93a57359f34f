/*
 * Parses the agent's flags against one static table of flag specs and builds the usage text from
 * the same table. ParseCommandLine walks the arguments left to right and looks each flag name up
 * in the table. Help and the boolean row are handled on their own. Every other value is written
 * through the row's member pointer into a CommandLine. CommandLineUsage walks the table in stored
 * order, so the table's order is the printed order.
 */
#include "agent/command_line.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/settings.h"

namespace sv {
namespace {

// One row per flag. For value flags, target points at the CommandLine string member to fill; it is
// null on the boolean row, which returns before any write through target.
struct FlagSpec {
  std::string_view name;
  bool is_bool;
  std::string_view help;
  // Used only for usage text, and an empty value drops the "(default ...)" suffix. Parsing starts
  // from the CommandLine member defaults instead, so the two must be kept equal by hand.
  std::string_view default_value;
  std::string CommandLine::*target;
};

// Built once on first call; the array size must match the row count, or missing rows are left
// value-initialized with empty names.
const std::array<FlagSpec, 5>& Flags() {
  // Kept in alphabetical order: the usage text lists them so.
  static const std::array<FlagSpec, 5> flags = {{
      {"customer_config", false, "Sorvel customer config file.", "/etc/sorvel-agent.conf",
       &CommandLine::customer_config},
      {"log_file", false, "Sorvel log file.", "/var/log/sorvel-agent.log", &CommandLine::log_file},
      {"service_url", false, "Sorvel service url.", kDefaultServiceUrl, &CommandLine::service_url},
      {"sorvel_dir", false, "Sorvel base directory.", "/var/cache/sorvel-agent/",
       &CommandLine::sorvel_dir},
      {"verbose", true, "Enable verbose output/logging", "", nullptr},
  }};
  return flags;
}

// Every parse failure goes through here, so all carry kCommandLineError with the readable reason
// as details.
AgentError Bad(std::string detail) { return MakeAgentError(kCommandLineError, detail); }

// Accepts exactly these twelve case-sensitive spellings: "True" passes but "tRUE" is rejected with
// an error naming the flag.
Result<bool> ParseBool(std::string_view flag, std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return Bad("invalid boolean value \"" + std::string(v) + "\" for -" + std::string(flag));
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.service_url = kDefaultServiceUrl;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or anything not starting with a dash ends the flags: it and everything after it
    // go to rest unparsed.
    if (a.size() < 2 || a[0] != '-') break;
    // "--log_file" gives 2 and "-log_file" gives 1; "---log_file" also gives 2 and is rejected
    // below because its body starts with '-'.
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      // Step past the "--" itself so it does not land in rest.
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Bad("bad flag syntax: " + std::string(a));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first '=' only, so "-service_url=h/?a=b" keeps "a=b" in the value;
    // "-log_file=" yields a present but empty value.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    // Help is checked before the table lookup and ignores any "=value"; parsing goes on, so later
    // errors still surface.
    if (name == "h" || name == "help") {
      cl.help = true;
      continue;
    }
    const auto& flags = Flags();
    auto it =
        std::find_if(flags.begin(), flags.end(), [&](const FlagSpec& f) { return f.name == name; });
    if (it == flags.end()) return Bad("flag provided but not defined: -" + std::string(name));
    // verbose is the only boolean row, so it is written directly; a boolean never consumes the
    // next argument.
    if (it->is_bool) {
      if (!value) {
        cl.verbose = true;
      } else {
        ASSIGN_OR_RETURN(cl.verbose, ParseBool(name, *value));
      }
      continue;
    }
    if (!value) {
      // Without '=', the next argument is the value whatever it looks like, even "-" or "--help";
      // advancing i consumes it.
      if (i + 1 >= args.size()) return Bad("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last occurrence wins.
    cl.*(it->target) = std::string(*value);
  }
  // i is now the first unparsed argument: the one that stopped the loop, the one after "--", or
  // args.size() when every argument was a flag.
  cl.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return cl;
}

// Value flags get a " string" hint after the name; each help line is tab-indented under its flag.
std::string CommandLineUsage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagSpec& f : Flags()) {
    out += "  -" + std::string(f.name);
    if (!f.is_bool) out += " string";
    out += "\n    \t" + std::string(f.help);
    if (!f.default_value.empty()) out += " (default \"" + std::string(f.default_value) + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace sv
