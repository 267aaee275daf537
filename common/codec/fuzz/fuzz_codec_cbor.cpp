// Decodes arbitrary bytes with the cbor decoder into an untyped value and into a record of every
// member type; what decodes must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/codec/cbor.h"
#include "common/codec/testrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorbex::codec;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Value v;
  if (!cbor::Unmarshal(in, v)) {
    Value again;
    if (cbor::Unmarshal(cbor::Marshal(v), again)) std::abort();
  }
  testing::Rich r;
  if (!cbor::Unmarshal(in, r)) {
    testing::Rich again;
    if (cbor::Unmarshal(cbor::Marshal(r), again)) std::abort();
  }
  return 0;
}
