#pragma once
// List keys: 22 characters of a base-62 alphabet whose byte order is its digit order, so that
// ascending byte order of keys is their creation order.
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quorbex::service {

inline constexpr std::string_view kBaseAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

const Error& ErrBaseStr();    // "bad base string"
const Error& ErrBaseCycle();  // "bad base cycle"

// The key after `s`. On failure the text is 22 zeros and the error says why. Only the
// characters the carry reaches are checked.
std::string baseIncr(std::string_view s, Error* err);

}  // namespace quorbex::service
