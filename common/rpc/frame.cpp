#include "common/rpc/frame.h"

namespace quorbex::rpc {

Header ParseHeader(const char* p) {
  Header h;
  h.length = LoadLE32(p);
  h.command = static_cast<uint8_t>(p[5]) & 0x3f;
  h.flags = static_cast<uint8_t>(p[6]);
  h.method_length = static_cast<uint8_t>(p[7]);
  h.seq = LoadLE64(p + 8);
  return h;
}

size_t BeginFrame(std::string& out, Command cmd, uint8_t flags, uint64_t seq, std::string_view method) {
  size_t start = out.size();
  out.resize(start + kHeaderSize);
  char* h = out.data() + start;
  StoreLE32(h, 0);
  h[4] = 0;
  h[5] = static_cast<char>(cmd);
  h[6] = static_cast<char>(flags);
  h[7] = static_cast<char>(method.size());
  StoreLE64(h + 8, seq);
  out.append(method);
  return start;
}

bool FinishFrame(std::string& out, size_t start) {
  size_t n = out.size() - start - kHeaderSize;
  if (n > kMaxFrameLength) return false;
  StoreLE32(out.data() + start, static_cast<uint32_t>(n));
  return true;
}

std::string MakeFrame(Command cmd, uint8_t flags, uint64_t seq, std::string_view method,
                      std::string_view body) {
  std::string out;
  out.reserve(kHeaderSize + method.size() + body.size());
  size_t start = BeginFrame(out, cmd, flags, seq, method);
  out.append(body);
  FinishFrame(out, start);
  return out;
}

}  // namespace quorbex::rpc
