#include "internal/gateway/wsmgr/hps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace quorbex::wsmgr {

std::string PackHeader(uint32_t length, bool control) {
  uint32_t h = (length & kPackLengthMask) | (control ? kPackControlBit : 0);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  return out;
}

uint32_t PackLength(const unsigned char* p) {
  uint32_t h = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return h & kPackLengthMask;
}

std::shared_ptr<Hps> Hps::Make(http::Stream& stream, boost::beast::flat_buffer leftover,
                               std::unique_ptr<http::Stream> owned) {
  auto c = std::make_shared<Hps>(stream, std::move(leftover), std::move(owned));
  c->Start();
  return c;
}

Task<Error> Hps::ReadOne(ReadResult& out) {
  Error e = co_await Fill(4);
  if (!e) {
    uint32_t len = PackLength(static_cast<const unsigned char*>(rbuf_.data().data()));
    if (len > read_limit()) {
      e = Error(std::string(kErrFrameTooBig));
    } else {
      e = co_await Fill(4 + size_t{len});
      if (!e) {
        const char* p = static_cast<const char*>(rbuf_.data().data());
        out.type = kTextMessage;
        out.data.assign(p + 4, len);
        rbuf_.consume(4 + size_t{len});
      }
    }
  }
  if (e) std::printf("Error reading: %s\n", e.text().c_str()), std::fflush(stdout);
  co_return e;
}

Task<Error> Hps::WriteData(int, std::string_view data, TimePoint deadline) {
  return WriteFrame(data, false, deadline);
}

Task<Error> Hps::WriteControl(int, std::string_view data, TimePoint deadline) {
  return WriteFrame(data, true, deadline);
}

Task<Error> Hps::WriteFrame(std::string_view data, bool control, TimePoint deadline) {
  // Checked and set on the strand, so that a data write racing a close frame sees the flag.
  auto run = [](std::shared_ptr<Hps> self, std::string_view data, bool control, TimePoint deadline) -> Task<Error> {
    if (self->write_closed_) co_return Error(std::string(kErrServerClosed));
    if (data.size() > kMaxWrite) co_return Error(std::string(kErrDataTooBig));
    if (control) self->write_closed_ = true;
    std::string head = PackHeader(static_cast<uint32_t>(data.size()), control);
    co_return co_await self->WriteRaw(head, data, deadline, control);
  };
  return OnStrand(run(std::static_pointer_cast<Hps>(shared_from_this()), data, control, deadline));
}

}  // namespace quorbex::wsmgr
