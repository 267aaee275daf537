#pragma once
// KSUID texts: database tokens, connection keys, request sequence texts, error IDs.
//
// 20 bytes: the seconds since the Unix time 1400000000 as a big-endian 32-bit number, then 16
// bytes from the cryptographic random source; written as 27 base-62 digits (0-9, A-Z, a-z), most
// significant first, padded on the left with '0'. Texts of different seconds sort by time.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quorbex::base {

inline constexpr int64_t kKsuidEpoch = 1400000000;
inline constexpr size_t kKsuidTextSize = 27;
using KsuidBytes = std::array<uint8_t, 20>;

// A new KSUID text for the current second.
std::string NewKSUID();

// The 20 bytes for a time (Unix seconds) and a 16-byte payload.
KsuidBytes MakeKsuid(int64_t unix_seconds, const std::array<uint8_t, 16>& payload);
std::string KsuidText(const KsuidBytes& id);
// The bytes of a 27-character text; fails on another length, a character outside the alphabet
// or a value above 20 bytes.
Result<KsuidBytes> ParseKsuid(std::string_view text);
// The Unix seconds an identifier was made in.
int64_t KsuidTime(const KsuidBytes& id);

}  // namespace quorbex::base
