#include "modbridge/api/api.h"

#include "modbridge/api/descriptor.h"
#include "modbridge/api/wire.h"

namespace quorbex::modbridge {
namespace {

template <class R>
Result<size_t> WriteEndingAt(const R& m, std::span<char> buf) {
  wire::BackWriter w(buf.data(), buf.data() + buf.size());
  wire::WriteBack(m, w);
  return static_cast<size_t>(buf.data() + buf.size() - w.pos());
}

}  // namespace

template <class R>
requires kIsApiRecord<R> Ref<R> Clone(const Ref<R>& m) { return wire::CloneRef(m); }

#define QUORBEX_MODBRIDGE_DEFINE_OPS(R, INDEX)                                                            \
  void R::Reset() { *this = R{}; }                                                                        \
  std::string R::String() const {                                                                         \
    std::string out;                                                                                      \
    wire::WriteText(out, *this);                                                                          \
    return out;                                                                                           \
  }                                                                                                       \
  std::pair<std::string_view, std::vector<int>> R::Descriptor() {                                         \
    return {CompressedFileDescriptor(), {INDEX}};                                                         \
  }                                                                                                       \
  size_t R::Size() const { return wire::SizeOf(*this); }                                                  \
  Result<std::string> R::Marshal() const {                                                                \
    std::string out(Size(), '\0');                                                                        \
    WriteEndingAt(*this, out);                                                                            \
    return out;                                                                                           \
  }                                                                                                       \
  Result<size_t> R::MarshalTo(std::span<char> buf) const {                                                \
    const size_t n = Size();                                                                              \
    if (buf.size() < n) throw std::length_error("modbridge: marshal buffer too short");                   \
    return WriteEndingAt(*this, buf.first(n));                                                            \
  }                                                                                                       \
  Result<size_t> R::MarshalToSizedBuffer(std::span<char> buf) const { return WriteEndingAt(*this, buf); } \
  Error R::Unmarshal(std::string_view data) {                                                             \
    return wire::ReadInto(*this, reinterpret_cast<const uint8_t*>(data.data()), data.size());             \
  }                                                                                                       \
  Result<std::string> R::XXX_Marshal(std::string b, bool) const {                                         \
    const size_t at = b.size();                                                                           \
    b.resize(at + Size());                                                                                \
    WriteEndingAt(*this, std::span<char>(b).subspan(at));                                                 \
    return b;                                                                                             \
  }                                                                                                       \
  void R::XXX_Merge(const R& src) { wire::Merge(*this, src); }                                            \
  bool operator==(const R& a, const R& b) { return wire::Equal(a, b); }                                   \
  template Ref<R> Clone<R>(const Ref<R>&);

QUORBEX_MODBRIDGE_DEFINE_OPS(GetRequSub, 0)
QUORBEX_MODBRIDGE_DEFINE_OPS(GetRequKey, 1)
QUORBEX_MODBRIDGE_DEFINE_OPS(GetAndLockRequ, 2)
QUORBEX_MODBRIDGE_DEFINE_OPS(GetRespSub, 3)
QUORBEX_MODBRIDGE_DEFINE_OPS(GetRespKey, 4)
QUORBEX_MODBRIDGE_DEFINE_OPS(GetAndLockResp, 5)
QUORBEX_MODBRIDGE_DEFINE_OPS(PutRequSub, 6)
QUORBEX_MODBRIDGE_DEFINE_OPS(PutRequKey, 7)
QUORBEX_MODBRIDGE_DEFINE_OPS(PutAndUnlockRequ, 8)
QUORBEX_MODBRIDGE_DEFINE_OPS(PutRespSub, 9)
QUORBEX_MODBRIDGE_DEFINE_OPS(PutRespKey, 10)
QUORBEX_MODBRIDGE_DEFINE_OPS(PutAndUnlockResp, 11)

}  // namespace quorbex::modbridge
