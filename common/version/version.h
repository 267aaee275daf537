#pragma once
#include <string_view>

namespace quorbex::version {

inline constexpr std::string_view GitVer = "v0.3.6";

// Prints the banner line "GitVer:" + GitVer on standard output.
void PrintBanner();

}  // namespace quorbex::version
