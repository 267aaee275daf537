#pragma once
// Link tags: random texts over the 62 letters and digits, drawn from one process-wide source.
#include <cstdint>
#include <string>

namespace quorbex::modbridge {

// A source of uniformly distributed non-negative 63-bit numbers.
class Int63Source {
 public:
  virtual ~Int63Source() = default;
  virtual int64_t Int63() = 0;
};

// The process-wide source, made when the program starts and seeded with the time in nanoseconds
// since the Unix epoch. It is shared by every task: each draw takes its lock.
Int63Source& LinkTagSource();

// A text of n characters from "A".."Z", "a".."z", "0".."9", filled from the last position to the
// first with 6-bit groups of 63-bit draws (ten groups a draw; groups 62 and 63 place nothing).
// n < 0 throws std::invalid_argument.
std::string RandStringBytesMaskImprSrcUnsafe(int n);
std::string RandStringBytesMaskImprSrcUnsafe(int n, Int63Source& source);

// A new link tag: 22 characters.
std::string NewBase62UUID();

}  // namespace quorbex::modbridge
