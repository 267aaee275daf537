#pragma once
// The compression layer of the client front: which encoding a request asks for, and the
// encoders (whole bodies and bodies that stream through in pieces).
//
// Only an Accept-Encoding entry that is exactly "gzip" or "deflate" counts (entries split at
// commas, spaces trimmed, compared without regard to case); the first such entry wins, so
// "deflate, gzip" gives deflate, and an entry with parameters ("gzip;q=1.0") counts for nothing.
// A request that carries an Upgrade header is never compressed. "deflate" is the zlib format
// (RFC 1950), which is what HTTP names so; level 9 as the front always uses.
#include <zlib.h>

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quorbex::front {

enum class Encoding { none, gzip, deflate };

inline constexpr int kLevel = 9;

Encoding ChooseEncoding(std::string_view accept_encoding);
std::string_view EncodingName(Encoding e);

// Compresses a piece at a time; each Write returns what is ready so far (flushed, so a client
// reading a slow stream sees the data as it comes), Finish the rest and the trailer.
class StreamCompressor {
 public:
  explicit StreamCompressor(Encoding e, int level = kLevel);
  ~StreamCompressor();
  StreamCompressor(const StreamCompressor&) = delete;
  StreamCompressor& operator=(const StreamCompressor&) = delete;

  Error Write(std::string_view in, std::string& out);
  Error Finish(std::string& out);

 private:
  Error Run(std::string_view in, int flush, std::string& out);
  z_stream z_{};
  bool ready_ = false;
};

// One whole body.
Result<std::string> Compress(Encoding e, std::string_view body, int level = kLevel);

}  // namespace quorbex::front
