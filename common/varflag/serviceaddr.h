#pragma once
#include <string>
#include <string_view>

namespace quorbex::varflag {

// The program's own listen address, "ip:port" (flag "serviceAddr").
std::string& ServiceAddr();

// The two checks every program makes on serviceAddr: the text of the failure ("bad serviceAddr",
// "bad serviceAddr Port"), or an empty view when the address passes.
std::string_view ServiceAddrProblem(std::string_view addr);

// Runs the checks on the parsed flag; a failure is a fatal log entry (the process ends).
void CheckServiceAddr();

}  // namespace quorbex::varflag
