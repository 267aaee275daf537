/*
 * Checks the `time` module through its two C++ helpers and, mostly, the way a script reaches it: a
 * module member is looked up, called on a Thread, and the resulting Value is compared by its Repr
 * text. The first test covers duration texts, the second covers points in time, zones and layouts,
 * and the third runs a table of operators through Binary and CompareOp. Failures arrive as a
 * thrown Error, whose message is compared or searched. The zone cases need the host's zone
 * database to know names such as Asia/Tokyo.
 */
#include "starlark/lib/time.h"

#include <gtest/gtest.h>

#include "starlark/ops.h"
#include "starlark/vm.h"

namespace quorbex::starlib {
namespace {

using namespace quorbex::starlark;  // NOLINT

// A missing member records a test failure, but the pointer is dereferenced all the same, so name
// must be a member of the module.
Value Fn(const char* name) {
  const Value* v = As<ModuleValue>(TimeModule())->Get(name);
  EXPECT_NE(v, nullptr) << name;
  return *v;
}

Value Attr(Thread& th, const Value& v, const char* name) { return As<HostValue>(v)->Attr(th, name); }

// Turns a failing call into its message. A call that succeeds gives the empty text, which matches
// none of the messages the tests look for, so an error that fails to appear is caught too.
std::string CallError(Thread& th, const Value& fn, std::vector<Value> pos,
                      std::vector<std::pair<std::string, Value>> kw = {}) {
  try {
    th.Call(fn, std::move(pos), std::move(kw));
  } catch (const Error& e) {
    return e.msg;
  }
  return "";
}

TEST(TimeModule, DurationsParseAndPrint) {
  struct Case {
    const char* in;
    int64_t ns;
    const char* text;
  } cases[] = {
      {"0", 0, "0s"},
      {"1h30m", 5400000000000, "1h30m0s"},
      {"2.5s", 2500000000, "2.5s"},
      {"-300ms", -300000000, "-300ms"},
      {"1.5us", 1500, "1.5µs"},
      {"7ns", 7, "7ns"},
      {"1h2m3.004s", 3723004000000, "1h2m3.004s"},
  };
  for (const auto& c : cases) {
    int64_t ns = 0;
    // ASSERT rather than EXPECT: after a failed parse the comparisons below would say nothing
    // useful.
    ASSERT_TRUE(ParseDuration(c.in, &ns)) << c.in;
    EXPECT_EQ(ns, c.ns) << c.in;
    // The text need not match the input: "1h30m" comes back with its zero seconds, and "us" is
    // printed with the µ sign.
    EXPECT_EQ(FormatDuration(ns), c.text) << c.in;
  }
  // A bare "0" parses above, but "1" needs a unit. The last entry is about 3.6e23 ns, far past the
  // 9.2e18 that 64 bits can hold.
  for (const char* bad : {"", "1", "1x", "h", "1.s.", "99999999999h"}) {
    int64_t ns;
    EXPECT_FALSE(ParseDuration(bad, &ns)) << bad;
  }
  Thread th;
  Value d = th.Call(Fn("parse_duration"), {MakeString("90m")});
  EXPECT_EQ(Repr(d), "1h30m0s");
  EXPECT_EQ(Repr(Attr(th, d, "hours")), "1.5");
  EXPECT_EQ(Repr(Attr(th, d, "milliseconds")), "5400000");
  EXPECT_EQ(CallError(th, Fn("parse_duration"), {MakeString("soon")}), "parse_duration: invalid duration \"soon\"");
}

TEST(TimeModule, TimesZonesAndLayouts) {
  Thread th;
  // 2021-03-04T05:06:07.5 in Tokyo (+09:00, no daylight saving) is 20:06:07.5 UTC the day before.
  Value t = th.Call(Fn("parse_time"), {MakeString("2021-03-04T05:06:07.5+09:00")});
  EXPECT_EQ(Repr(Attr(th, t, "unix")), "1614801967");
  EXPECT_EQ(Repr(Attr(th, t, "nanosecond")), "500000000");
  // Changing the zone keeps the instant: 20:06:07.5 UTC reads 05:06:07.5 the next day at +09:00.
  Value in = th.Call(Attr(th, t, "in_location"), {MakeString("Asia/Tokyo")});
  EXPECT_EQ(Repr(th.Call(Attr(th, in, "format"), {MakeString("Mon Jan 2 15:04:05.000 MST -07:00 2006")})),
            "\"Thu Mar 4 05:06:07.500 JST +09:00 2021\"");
  // The +09:00 in the parsed text fixed the instant, but t itself reads in UTC. This layout has no
  // fraction, so the half second is dropped.
  EXPECT_EQ(Repr(th.Call(Attr(th, t, "format"), {MakeString("2006-01-02T15:04:05Z07:00")})),
            "\"2021-03-03T20:06:07Z\"");

  // A wall time in a zone with daylight saving.
  Value ny = th.Call(Fn("time"), {}, {{"year", MakeInt(2022)}, {"month", MakeInt(7)}, {"day", MakeInt(1)},
                                      {"hour", MakeInt(12)}, {"location", MakeString("America/New_York")}});
  // New York is four hours behind UTC in July, so noon there is 16:00 UTC.
  EXPECT_EQ(Repr(Attr(th, ny, "unix")), "1656691200");
  EXPECT_EQ(Repr(Attr(th, ny, "hour")), "12");
  EXPECT_EQ(Repr(Attr(th, ny, "location")), "\"America/New_York\"");
  // Months past December carry into the next year.
  Value carry = th.Call(Fn("time"), {}, {{"year", MakeInt(2020)}, {"month", MakeInt(13)}, {"day", MakeInt(1)}});
  EXPECT_EQ(Repr(Attr(th, carry, "year")), "2021");
  EXPECT_EQ(Repr(Attr(th, carry, "month")), "1");

  Value ts = th.Call(Fn("from_timestamp"), {MakeInt(1600000000), MakeInt(42)});
  EXPECT_EQ(Repr(Attr(th, ts, "unix_nano")), "1600000000000000042");
  EXPECT_TRUE(Truth(th.Call(Fn("is_valid_timezone"), {MakeString("Europe/Paris")})));
  EXPECT_FALSE(Truth(th.Call(Fn("is_valid_timezone"), {MakeString("Mars/Olympus")})));

  EXPECT_EQ(CallError(th, Fn("time"), {}, {{"location", MakeString("Mars/Olympus")}}),
            "time: unknown time zone \"Mars/Olympus\"");
  // Unlike time(), which carries month 13 into the next year, parsing a text refuses it.
  EXPECT_NE(CallError(th, Fn("parse_time"), {MakeString("2021-13-04T05:06:07Z")}).find("out of range"),
            std::string::npos);
  EXPECT_NE(CallError(th, Fn("parse_time"), {MakeString("yesterday")}).find("cannot parse"), std::string::npos);
}

TEST(TimeModule, OperatorsOnDurationsAndTimes) {
  Thread th;
  auto D = [&](const char* s) { return th.Call(Fn("parse_duration"), {MakeString(s)}); };
  // from_timestamp answers in the host's zone, so the time is moved to a named zone; the expected
  // texts then hold on any host.
  auto T = [&](int64_t sec, const char* zone = "UTC") {
    Value t = th.Call(Fn("from_timestamp"), {MakeInt(sec)});
    return th.Call(Attr(th, t, "in_location"), {MakeString(zone)});
  };
  Value big = Binary(LTLT, MakeInt(1), MakeInt(64));
  // The longest duration there is; the rows near the end use it to step just past the range.
  Value maxd = Binary(STAR, D("1ns"), MakeInt(INT64_MAX));
  struct Case {
    Value x;
    uint8_t op;
    Value y;
    const char* want;  // repr of the result, or the error text
  } cases[] = {
      {D("1h"), PLUS, D("30m"), "1h30m0s"},
      {D("1h"), MINUS, D("90m"), "-30m0s"},
      {D("1m"), STAR, MakeInt(3), "3m0s"},
      {MakeInt(3), STAR, D("1m"), "3m0s"},
      {D("1h"), SLASH, D("40m"), "1.5"},
      {D("1h"), SLASHSLASH, D("40m"), "1"},
      {D("-1h"), SLASHSLASH, D("40m"), "-2"},
      {D("1h"), SLASH, MakeInt(4), "15m0s"},
      {D("-7ns"), SLASH, MakeInt(2), "-3ns"},
      {D("-7ns"), SLASHSLASH, MakeInt(2), "-4ns"},
      {D("1s"), SLASH, MakeFloat(4), "250ms"},
      {T(1600000000), PLUS, D("1h"), "2020-09-13 13:26:40 +0000 UTC"},
      {D("1h"), PLUS, T(1600000000), "2020-09-13 13:26:40 +0000 UTC"},
      {T(1600000000), MINUS, D("36h"), "2020-09-12 00:26:40 +0000 UTC"},
      {T(1600000000, "Asia/Tokyo"), PLUS, D("1s"), "2020-09-13 21:26:41 +0900 JST"},
      {T(1600003600), MINUS, T(1600000000), "1h0m0s"},
      {T(1600000000), MINUS, T(1600003600), "-1h0m0s"},
      // Orderings and equality.
      {D("1m"), LT, D("61s"), "True"},
      {D("1m"), GE, D("60s"), "True"},
      {D("1m"), EQL, D("60s"), "True"},
      {D("1m"), NEQ, D("60s"), "False"},
      {D("1s"), EQL, MakeInt(1000000000), "False"},
      {T(1600000000), LT, T(1600000001), "True"},
      {T(1600000000), EQL, T(1600000000, "Asia/Tokyo"), "True"},  // the same instant
      // Errors.
      {D("1h"), PLUS, MakeInt(1), "unknown binary op: time.duration + int"},
      {MakeInt(1), SLASH, D("1h"), "unknown binary op: int / time.duration"},
      {D("1h"), MINUS, T(0), "unknown binary op: time.duration - time.time"},
      {T(0), PLUS, T(0), "unknown binary op: time.time + time.time"},
      {D("1h"), STAR, D("1h"), "unknown binary op: time.duration * time.duration"},
      {D("1h"), LT, MakeInt(1), "time.duration < int not implemented"},
      {D("1h"), LT, T(0), "time.duration < time.time not implemented"},
      {D("1h"), SLASH, D("0s"), "time.duration division by zero"},
      {D("1h"), SLASHSLASH, MakeInt(0), "time.duration division by zero"},
      {D("1h"), SLASH, MakeFloat(0), "time.duration division by zero"},
      {maxd, PLUS, D("1ns"), "duration out of range"},
      {maxd, STAR, MakeInt(2), "duration out of range"},
      {D("1ns"), STAR, big, "int value out of range (want signed 64-bit value)"},
      {D("1s"), SLASH, MakeFloat(1e-12), "duration out of range"},
      {T(1600000000), PLUS, maxd, "time out of range"},
  };
  // The operands were built before this loop, outside the try, so a caught message comes from the
  // operator itself or from printing its result.
  for (const auto& c : cases) {
    std::string got;
    try {
      // Relies on the comparison opcodes being consecutive, with LT the lowest and NEQ the
      // highest; other opcodes go to Binary.
      if (c.op >= LT && c.op <= NEQ) got = CompareOp(c.op, c.x, c.y) ? "True" : "False";
      else got = Repr(Binary(c.op, c.x, c.y));
    } catch (const Error& e) {
      got = e.msg;
    }
    EXPECT_EQ(got, c.want) << Repr(c.x) << " " << OpSymbol(c.op) << " " << Repr(c.y);
  }
  // Equal times (in any zone) are one dictionary key.
  Value d = MakeDict();
  DictSet(d, T(1600000000), MakeInt(1));
  bool found = false;
  DictGet(d, T(1600000000, "Europe/Paris"), &found);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorbex::starlib
