#pragma once
// The `time` module of the Starlark universe: durations, points in time and time zones.
//
//   time.now()                          the current time, in the local zone
//   time.time(year=, month=1, day=1, hour=0, minute=0, second=0, nanosecond=0, location="UTC")
//   time.from_timestamp(sec, nsec=0)    seconds (and nanoseconds) since the Unix epoch, local zone
//   time.parse_time(x, format="2006-01-02T15:04:05Z07:00", location="UTC")
//   time.parse_duration(d)              "1h30m", "2.5s", "-300ms" (units ns us µs ms s m h)
//   time.is_valid_timezone(loc)         whether the zone database knows loc
//   time.nanosecond ... time.hour       durations of one unit
//
// A duration has the attributes hours, minutes, seconds (floats), milliseconds, microseconds and
// nanoseconds (ints); a time has year, month, day, hour, minute, second, nanosecond, unix,
// unix_nano and location, and the methods format(layout) and in_location(loc). Layouts use the
// reference time "Mon Jan 2 15:04:05 MST 2006" (zone -0700). Zones come from the system's zone
// database; "Local" is the host's zone and "UTC" (or "") is UTC.
//
// Operators: duration ± duration, duration + time, time ± duration, time - time, duration * int
// (either side), duration / duration (float), duration // duration (int, floored), duration / int
// (truncated), duration // int (floored), duration / float; durations and times are ordered among
// themselves (times by instant). Results past 64 bits of nanoseconds fail, never wrap around.
#include "starlark/value.h"

namespace quorbex::starlib {

// The module value (immortal, frozen); made once.
starlark::Value TimeModule();

// The Go-style text of a duration in nanoseconds: "1h2m3.5s", "1.5ms", "0s".
std::string FormatDuration(int64_t ns);
// Parses a duration text; false when it is not one (or overflows).
bool ParseDuration(std::string_view s, int64_t* ns);

}  // namespace quorbex::starlib
