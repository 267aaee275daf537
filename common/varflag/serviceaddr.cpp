#include "common/varflag/serviceaddr.h"

#include <charconv>

#include "common/base/flags.h"
#include "common/base/log.h"

namespace quorbex::varflag {

std::string& ServiceAddr() {
  static std::string& v = flags::String("serviceAddr", "", "ip:port");
  return v;
}

namespace {
// Registered when the program links this file, as the other modules' settings are.
[[maybe_unused]] const std::string& registered = ServiceAddr();
}  // namespace

std::string_view ServiceAddrProblem(std::string_view addr) {
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return "bad serviceAddr";
  }
  std::string_view port = addr.substr(colon + 1);
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  long long p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p == 0) {
    return "bad serviceAddr Port";
  }
  return {};
}

void CheckServiceAddr() {
  auto problem = ServiceAddrProblem(ServiceAddr());
  if (!problem.empty()) log::fatal().msg(problem);
}

}  // namespace quorbex::varflag
