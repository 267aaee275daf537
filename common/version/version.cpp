#include "common/version/version.h"

#include <cstdio>

namespace quorbex::version {

void PrintBanner() {
  std::printf("GitVer:%.*s\n", static_cast<int>(GitVer.size()), GitVer.data());
  std::fflush(stdout);
}

}  // namespace quorbex::version
