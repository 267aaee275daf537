#pragma once
// The JSON-lines logger of the api, db, gateway and trigger programs. One entry per line on
// standard error: {"l":level, extras in call order, "e":error, "t":unix seconds, "m":message}.
// A fatal entry is flushed and ends the process with status 1.
//
//   log::warn().str("addr", addr).msg("connect arpc refused");
//   log::fatal().str("addr", addr).err(e).msg("connect arpc fail");
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quorbex::log {

enum class Level { debug, info, warn, error, fatal };

class Entry {
 public:
  explicit Entry(Level level);
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Entry(Entry&&) = default;

  Entry& str(std::string_view key, std::string_view value);
  Entry& num(std::string_view key, int64_t value);
  Entry& unum(std::string_view key, uint64_t value);
  Entry& dbl(std::string_view key, double value);
  Entry& boolean(std::string_view key, bool value);
  Entry& err(const Error& e);
  Entry& err(std::string_view text);
  // A value already written as JSON (an object or a list).
  Entry& raw(std::string_view key, std::string_view json);

  // Writes the entry; for a fatal entry, ends the process with status 1 after the write.
  void msg(std::string_view message);

 private:
  Level level_;
  std::string line_;
};

inline Entry debug() { return Entry(Level::debug); }
inline Entry info() { return Entry(Level::info); }
inline Entry warn() { return Entry(Level::warn); }
inline Entry error() { return Entry(Level::error); }
inline Entry fatal() { return Entry(Level::fatal); }

// Appends `s` to `out` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view s);

// Where entries go (standard error by default); tests point it elsewhere. Not thread-safe to
// change while others log.
void set_sink(std::function<void(std::string_view line)> sink);
// What a fatal entry does after writing (std::exit(1) by default); tests may throw instead.
void set_fatal_hook(std::function<void()> hook);

}  // namespace quorbex::log
