// Decodes arbitrary bytes with the bson decoder into an untyped value and into a record of every
// member type; what decodes must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/codec/bson.h"
#include "common/codec/testrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorbex::codec;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Value v;
  if (!bson::Unmarshal(in, v)) {
    Value again;
    if (bson::Unmarshal(bson::Marshal(v), again)) std::abort();
  }
  testing::Rich r;
  if (!bson::Unmarshal(in, r)) {
    testing::Rich again;
    if (bson::Unmarshal(bson::Marshal(r), again)) std::abort();
  }
  return 0;
}
