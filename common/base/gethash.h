#pragma once
// The hash of the signed records that the gateway checks and the login and guest programs issue.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorbex::base {

// SHA-256 of the bytes of `text`, as 64 lower-case hexadecimal characters.
std::string GetHash(std::string_view text);

// The bytes as 2n lower-case hexadecimal characters.
std::string LowerHex(const unsigned char* p, size_t n);

// Whether two texts are equal, compared in time that depends only on their lengths (for tokens
// and other secrets, so that a caller cannot learn a prefix by timing).
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace quorbex::base
