#pragma once
// POST "/auth" of the guest program: a name in, a signed credential of the platform "guest" out,
// which the login program accepts for 10 seconds.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/codec/record.h"

namespace quorbex::admitto::guest {

struct AuthRequ {
  std::string Name;
  static constexpr std::string_view kName = "AuthRequ";
  static constexpr auto kFields = std::make_tuple(codec::field("Name", &AuthRequ::Name, codec::kAlways));
};

inline constexpr std::string_view kPlatform = "guest";

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type;
};

// Decodes the request and signs a credential for its name at `now_micro`; 400 with an empty body
// for a body that does not decode or an empty name.
Answer auth(std::string_view key, std::string_view body, int64_t now_micro);

}  // namespace quorbex::admitto::guest
