#pragma once
// The reserved names of a db node's store file, shared by the node set-up, the serving node and
// the resharding mode.
#include <string_view>

namespace quorbex::setup {

// Reserved names of the layout. The root holds key buckets and the configuration bucket only.
inline constexpr std::string_view kConfigBucket = "quorbConfig_jx8rD72Er";
inline constexpr std::string_view kDbnameKey = "dbname";           // node record, in kConfigBucket
inline constexpr std::string_view kPutIndex = "quorbPutIndex";     // version counter, in an ID bucket
inline constexpr std::string_view kPutList = "quorbPutList";       // next list key, in an ID bucket
inline constexpr std::string_view kFirstListKey = "0000000000000000000000";
// Test data of the resharding mode's test mode.
inline constexpr std::string_view kTestKey = "testKey";
inline constexpr std::string_view kTestSub = "subk";
inline constexpr std::string_view kTestVal = "subv";

}  // namespace quorbex::setup
