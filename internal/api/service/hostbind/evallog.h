#pragma once
// Pieces of an evaluation run's log that every engine writes the same way.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/value.h"

namespace quorbex::api::hostbind {

inline constexpr std::string_view kRunLine = "↓↓↓↓↓↓↓↓↓↓ run\n";
inline constexpr std::string_view kReturnLine = "↓↓↓↓↓↓↓↓↓↓ return value\n";

// Fills an evaluation's input as a call would (behind the scripts' CmdUidKsuidInfoWatchuidRequ):
// the cookies of cmd read for uid, then the input's fields. Raises the api's error record on
// failure. deadline is the end of the run's time limit.
using FillInput = std::function<void(const std::string& cmd, const std::string& uid, const std::string& ksuid,
                                     const std::string& info, const std::string& watchuid, codec::Map requ,
                                     std::chrono::steady_clock::time_point deadline)>;

// An elapsed time as a span: 1.5ms, 1.5µs (U+00B5), 2.000312s, 1m30s, 1h2m3.5s, 1h0m0s, 0s, -1.5ms;
// trailing fractional zeros dropped.
std::string FormatSpan(int64_t nanoseconds);

// "↑↑↑↑↑↑↑↑↑↑ script main cost: " + span + "\n".
std::string CostLine(int64_t nanoseconds);

// Where an evaluation's log lines go.
using LogSink = std::function<void(std::string_view)>;

// Appends the cost line of the time since it was made when it goes, however the run ends (a
// return, an error line, a raised error).
class CostGuard {
 public:
  explicit CostGuard(const LogSink& log) : log_(log), start_(std::chrono::steady_clock::now()) {}
  ~CostGuard() {
    log_(CostLine(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
                      .count()));
  }
  CostGuard(const CostGuard&) = delete;
  CostGuard& operator=(const CostGuard&) = delete;

 private:
  const LogSink& log_;
  std::chrono::steady_clock::time_point start_;
};

// JSON text of v indented by two spaces a level (no prefix); the encoder's error for what JSON
// cannot hold (host objects, functions).
Result<std::string> IndentedJSON(const codec::Value& v);

}  // namespace quorbex::api::hostbind
