#pragma once
// Command-line settings in the syntax the programs' command lines use: "-name value",
// "-name=value", "--name", "--name=value"; a boolean flag takes no separate value ("-name" sets it,
// "-name=false" clears it). Parsing stops at the first argument that is not a flag, or after "--".
//
// Each module registers its own settings, once, before Parse, and keeps the returned reference:
//   static std::string& addr = flags::String("serviceAddr", "", "ip:port");
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorbex::flags {

std::string& String(std::string_view name, std::string def, std::string_view usage);
int64_t& Int(std::string_view name, int64_t def, std::string_view usage);
bool& Bool(std::string_view name, bool def, std::string_view usage);

struct ParseResult {
  bool ok = true;
  bool help = false;             // -h or -help was asked for
  std::string error;             // the text to print on failure
  std::vector<std::string> rest; // arguments after the flags
};

// Parses without side effects beyond setting the registered values.
ParseResult TryParse(const std::vector<std::string>& args);
// Parses argv[1..]; on failure prints the error and the usage to standard error and exits with
// status 2 (0 for -h); returns the remaining arguments.
std::vector<std::string> Parse(int argc, char** argv);
// The usage text of every registered flag.
std::string Usage(std::string_view program);
// Whether a flag was given on the command line by the last parse.
bool Given(std::string_view name);

}  // namespace quorbex::flags
