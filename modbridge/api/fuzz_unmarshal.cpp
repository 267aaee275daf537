// Decodes arbitrary bytes as one of the records (chosen by the first byte); whatever decodes must
// encode to exactly Size() bytes and decode again to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "modbridge/api/api.h"

namespace {

template <class R>
void RoundTrip(std::string_view data) {
  R r;
  if (!r.Unmarshal(data).ok()) return;
  const std::string b = r.Marshal().value();
  if (b.size() != r.Size()) std::abort();
  R again;
  if (!again.Unmarshal(b).ok() || !(again == r)) std::abort();
  (void)r.String();
}

using namespace quorbex::modbridge;
using All = std::tuple<GetRequSub, GetRequKey, GetAndLockRequ, GetRespSub, GetRespKey, GetAndLockResp,
                       PutRequSub, PutRequKey, PutAndUnlockRequ, PutRespSub, PutRespKey, PutAndUnlockResp>;

template <size_t... I>
void Dispatch(size_t which, std::string_view data, std::index_sequence<I...>) {
  ((which == I ? RoundTrip<std::tuple_element_t<I, All>>(data) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Dispatch(data[0] % std::tuple_size_v<All>,
           std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
           std::make_index_sequence<std::tuple_size_v<All>>{});
  return 0;
}
