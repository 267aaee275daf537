#include "starlark/lib/time.h"

#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "starlark/builtins.h"

namespace quorbex::starlib {

using namespace quorbex::starlark;  // NOLINT
namespace ch = std::chrono;

namespace {

constexpr int64_t kNs = 1, kUs = 1000, kMs = 1000000, kSec = 1000000000, kMin = 60 * kSec, kHour = 60 * kMin;

// ---------------------------------------------------------------- durations

struct Duration final : HostValue {
  explicit Duration(int64_t ns) : ns(ns) {}
  std::string TypeName() const override { return "time.duration"; }
  std::string Str() const override { return FormatDuration(ns); }
  bool Truth() const override { return ns != 0; }
  uint64_t Hash() const override { return static_cast<uint64_t>(ns) * 0x9E3779B97F4A7C15ull; }
  Value Attr(Thread&, std::string_view n) override {
    if (n == "hours") return MakeFloat(static_cast<double>(ns) / kHour);
    if (n == "minutes") return MakeFloat(static_cast<double>(ns) / kMin);
    if (n == "seconds") return MakeFloat(static_cast<double>(ns) / kSec);
    if (n == "milliseconds") return MakeInt(ns / kMs);
    if (n == "microseconds") return MakeInt(ns / kUs);
    if (n == "nanoseconds") return MakeInt(ns);
    return Value();
  }
  std::vector<std::string> AttrNames() const override {
    return {"hours", "microseconds", "milliseconds", "minutes", "nanoseconds", "seconds"};
  }
  Value BinaryOp(uint8_t op, const Value& other, bool right) override;
  bool CompareTo(const Value& other, int* cmp) override;
  int64_t ns;
};

Duration* AsDuration(const Value& v) {
  return v.kind() == Kind::kHost ? dynamic_cast<Duration*>(As<HostValue>(v)) : nullptr;
}

Value MakeDuration(int64_t ns) { return Value::Adopt(new Duration(ns)); }

// ---------------------------------------------------------------- zones

struct Zone {
  const date::time_zone* tz = nullptr;  // null: UTC
  std::string name = "UTC";
};

bool FindZone(std::string_view name, Zone* z) {
  if (name.empty() || name == "UTC") {
    *z = Zone{};
    return true;
  }
  try {
    if (name == "Local") {
      z->tz = date::current_zone();
      z->name = "Local";
      return true;
    }
    z->tz = date::locate_zone(std::string(name));
    z->name = std::string(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Zone ZoneArg(const std::string& fn, const Value& v) {
  Zone z;
  if (v.unset() || IsNone(v)) return z;
  const std::string& name = StrArg(fn, "location", v);
  if (!FindZone(name, &z)) Fail(fn + ": unknown time zone " + QuoteString(name));
  return z;
}

// ---------------------------------------------------------------- times

using SysNs = date::sys_time<ch::nanoseconds>;

struct Civil {
  int64_t year;
  unsigned month, day, weekday, yday;
  int64_t hour, minute, second, nanos;
  int64_t offset;  // seconds east of UTC
  std::string abbrev;
};

Civil ToCivil(SysNs tp, const Zone& z) {
  Civil c{};
  int64_t off = 0;
  if (z.tz) {
    auto info = z.tz->get_info(date::floor<ch::seconds>(tp));
    off = info.offset.count();
    c.abbrev = info.abbrev;
  } else {
    c.abbrev = "UTC";
  }
  c.offset = off;
  auto local = tp + ch::seconds(off);
  auto dp = date::floor<date::days>(local);
  date::year_month_day ymd{dp};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.weekday = date::weekday{dp}.c_encoding();
  c.yday = static_cast<unsigned>((dp - date::sys_days{date::year_month_day{ymd.year(), date::January, date::day{1}}}).count()) + 1;
  int64_t rest = (local - dp).count();
  c.hour = rest / kHour;
  c.minute = rest / kMin % 60;
  c.second = rest / kSec % 60;
  c.nanos = rest % kSec;
  return c;
}

Value MakeTime(SysNs tp, Zone z);

Value TimeMethod(Thread& th, Builtin& b, const CallArgs& a);

struct Time final : HostValue {
  Time(SysNs tp, Zone z) : tp(tp), zone(std::move(z)) {}
  std::string TypeName() const override { return "time.time"; }
  std::string Str() const override;
  uint64_t Hash() const override { return static_cast<uint64_t>(tp.time_since_epoch().count()) * 0x9E3779B97F4A7C15ull; }
  Value Attr(Thread&, std::string_view n) override {
    Civil c = ToCivil(tp, zone);
    if (n == "year") return MakeInt(c.year);
    if (n == "month") return MakeInt(c.month);
    if (n == "day") return MakeInt(c.day);
    if (n == "hour") return MakeInt(c.hour);
    if (n == "minute") return MakeInt(c.minute);
    if (n == "second") return MakeInt(c.second);
    if (n == "nanosecond") return MakeInt(c.nanos);
    if (n == "unix") return MakeInt(date::floor<ch::seconds>(tp).time_since_epoch().count());
    if (n == "unix_nano") return MakeInt(tp.time_since_epoch().count());
    if (n == "location") return MakeString(zone.name);
    if (n == "format" || n == "in_location") return MakeBuiltin(std::string(n), &TimeMethod, Value(this));
    return Value();
  }
  std::vector<std::string> AttrNames() const override {
    return {"day", "format", "hour", "in_location", "location", "minute", "month", "nanosecond", "second",
            "unix", "unix_nano", "year"};
  }
  Value BinaryOp(uint8_t op, const Value& other, bool right) override;
  bool CompareTo(const Value& other, int* cmp) override;
  SysNs tp;
  Zone zone;
};

Value MakeTime(SysNs tp, Zone z) { return Value::Adopt(new Time(tp, std::move(z))); }

Time* AsTime(const Value& v) { return v.kind() == Kind::kHost ? dynamic_cast<Time*>(As<HostValue>(v)) : nullptr; }

// ---------------------------------------------------------------- operators
//
//   duration + duration = duration      duration - duration = duration
//   duration + time = time              time + duration = time
//   time - duration = time              time - time = duration
//   duration * int = duration           int * duration = duration
//   duration / duration = float         duration // duration = int
//   duration / int = duration           duration // int = duration
//   duration / float = duration
// Durations and times are ordered among themselves (times by instant, whatever their zone).
// A result past the 64-bit nanosecond range fails instead of wrapping around.

int64_t AddNs(int64_t a, int64_t b, const char* what) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) Fail(std::string(what) + " out of range");
  return r;
}

int64_t SubNs(int64_t a, int64_t b, const char* what) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) Fail(std::string(what) + " out of range");
  return r;
}

int64_t MulNs(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) Fail("duration out of range");
  return r;
}

Value Shift(const Time& t, int64_t ns) {
  return MakeTime(SysNs{ch::nanoseconds(AddNs(t.tp.time_since_epoch().count(), ns, "time"))}, t.zone);
}

int64_t IntOperand(const Value& v) {
  int64_t i;
  if (!IntToInt64(v, &i)) Fail("int value out of range (want signed 64-bit value)");
  return i;
}

[[noreturn]] void DivByZero() { Fail("time.duration division by zero"); }

int64_t FloorDiv(int64_t a, int64_t b) {
  if (b == -1) return SubNs(0, a, "duration");
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Value Duration::BinaryOp(uint8_t op, const Value& y, bool right) {
  if (Duration* d = AsDuration(y)) {
    int64_t a = right ? d->ns : ns, b = right ? ns : d->ns;  // a OP b in source order
    switch (op) {
      case PLUS: return MakeDuration(AddNs(a, b, "duration"));
      case MINUS: return MakeDuration(SubNs(a, b, "duration"));
      case SLASH:
        if (b == 0) DivByZero();
        return MakeFloat(static_cast<double>(a) / static_cast<double>(b));
      case SLASHSLASH:
        if (b == 0) DivByZero();
        return MakeInt(FloorDiv(a, b));
      default: return Value();
    }
  }
  if (Time* t = AsTime(y)) return op == PLUS ? Shift(*t, ns) : Value();
  if (IsInt(y)) {
    if (op == STAR) return MakeDuration(MulNs(ns, IntOperand(y)));
    if (right || (op != SLASH && op != SLASHSLASH)) return Value();
    int64_t i = IntOperand(y);
    if (i == 0) DivByZero();
    if (i == -1) return MakeDuration(SubNs(0, ns, "duration"));
    return MakeDuration(op == SLASH ? ns / i : FloorDiv(ns, i));
  }
  if (y.kind() == Kind::kFloat && op == SLASH && !right) {
    double f = As<Float>(y)->d;
    if (f == 0) DivByZero();
    double q = std::trunc(static_cast<double>(ns) / f);
    if (!(q >= -9.2233720368547758e18 && q < 9.2233720368547758e18)) Fail("duration out of range");
    return MakeDuration(static_cast<int64_t>(q));
  }
  return Value();
}

bool Duration::CompareTo(const Value& other, int* cmp) {
  Duration* d = AsDuration(other);
  if (!d) return false;
  *cmp = ns < d->ns ? -1 : ns > d->ns;
  return true;
}

Value Time::BinaryOp(uint8_t op, const Value& y, bool right) {
  if (Duration* d = AsDuration(y)) {
    if (op == PLUS) return Shift(*this, d->ns);
    if (op == MINUS && !right) return Shift(*this, SubNs(0, d->ns, "duration"));
    return Value();
  }
  if (Time* t = AsTime(y)) {
    if (op != MINUS) return Value();
    int64_t a = tp.time_since_epoch().count(), b = t->tp.time_since_epoch().count();
    return MakeDuration(right ? SubNs(b, a, "duration") : SubNs(a, b, "duration"));
  }
  return Value();
}

bool Time::CompareTo(const Value& other, int* cmp) {
  Time* t = AsTime(other);
  if (!t) return false;
  *cmp = tp < t->tp ? -1 : tp > t->tp;
  return true;
}

// ---------------------------------------------------------------- layouts

const char* const kMonths[] = {"January", "February", "March", "April", "May", "June", "July",
                               "August", "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

enum Tok {
  tLit, tLongMonth, tMonth, tNumMonth, tZeroMonth, tLongWeekDay, tWeekDay, tDay, tUnderDay, tZeroDay,
  tYearDay, tHour, tHour12, tZeroHour12, tMinute, tZeroMinute, tSecond, tZeroSecond, tLongYear, tYear,
  tPM, tpm, tTZ, tISO8601TZ, tISO8601ColonTZ, tISO8601ShortTZ, tNumTZ, tNumColonTZ, tNumShortTZ, tFracZero,
  tFracNine,
};

// The next layout element at s[i]: its kind and length (tLit: one byte). digits: for fractions.
Tok NextTok(std::string_view s, size_t i, size_t* len, int* digits) {
  auto at = [&](std::string_view p) { return s.substr(i, p.size()) == p; };
  struct P {
    std::string_view p;
    Tok t;
  };
  static const P kTable[] = {
      {"January", tLongMonth}, {"Jan", tMonth}, {"Monday", tLongWeekDay}, {"Mon", tWeekDay}, {"MST", tTZ},
      {"2006", tLongYear}, {"002", tYearDay}, {"01", tZeroMonth}, {"02", tZeroDay}, {"03", tZeroHour12},
      {"04", tZeroMinute}, {"05", tZeroSecond}, {"06", tYear}, {"15", tHour}, {"_2", tUnderDay},
      {"Z07:00", tISO8601ColonTZ}, {"Z0700", tISO8601TZ}, {"Z07", tISO8601ShortTZ}, {"-07:00", tNumColonTZ},
      {"-0700", tNumTZ}, {"-07", tNumShortTZ}, {"PM", tPM}, {"pm", tpm}, {"1", tNumMonth}, {"2", tDay},
      {"3", tHour12}, {"4", tMinute}, {"5", tSecond},
  };
  if ((s[i] == '.' || s[i] == ',') && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '9')) {
    char d = s[i + 1];
    size_t j = i + 1;
    while (j < s.size() && s[j] == d) ++j;
    if (j == s.size() || !(s[j] >= '0' && s[j] <= '9')) {
      *len = j - i;
      *digits = static_cast<int>(j - i - 1);
      return d == '0' ? tFracZero : tFracNine;
    }
  }
  for (const auto& p : kTable) {
    if (at(p.p)) {
      *len = p.p.size();
      return p.t;
    }
  }
  *len = 1;
  return tLit;
}

void Pad(std::string& out, int64_t v, int width, char fill = '0') {
  std::string d = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(d.size()); i < width; ++i) out += fill;
  out += d;
}

void Offset(std::string& out, int64_t off, bool colon, bool shortForm, bool z) {
  if (z && off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  int64_t a = off < 0 ? -off : off;
  Pad(out, a / 3600, 2);
  if (shortForm) return;
  if (colon) out += ':';
  Pad(out, a / 60 % 60, 2);
}

std::string Format(const Time& t, std::string_view layout) {
  Civil c = ToCivil(t.tp, t.zone);
  std::string out;
  for (size_t i = 0; i < layout.size();) {
    size_t len;
    int digits = 0;
    Tok k = NextTok(layout, i, &len, &digits);
    int64_t h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (k) {
      case tLit: out += layout[i]; break;
      case tLongMonth: out += kMonths[c.month - 1]; break;
      case tMonth: out.append(kMonths[c.month - 1], 3); break;
      case tNumMonth: Pad(out, c.month, 1); break;
      case tZeroMonth: Pad(out, c.month, 2); break;
      case tLongWeekDay: out += kDays[c.weekday]; break;
      case tWeekDay: out.append(kDays[c.weekday], 3); break;
      case tDay: Pad(out, c.day, 1); break;
      case tUnderDay: Pad(out, c.day, 2, ' '); break;
      case tZeroDay: Pad(out, c.day, 2); break;
      case tYearDay: Pad(out, c.yday, 3); break;
      case tHour: Pad(out, c.hour, 2); break;
      case tHour12: Pad(out, h12, 1); break;
      case tZeroHour12: Pad(out, h12, 2); break;
      case tMinute: Pad(out, c.minute, 1); break;
      case tZeroMinute: Pad(out, c.minute, 2); break;
      case tSecond: Pad(out, c.second, 1); break;
      case tZeroSecond: Pad(out, c.second, 2); break;
      case tLongYear: Pad(out, c.year, 4); break;
      case tYear: Pad(out, c.year % 100, 2); break;
      case tPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case tpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case tTZ: out += c.abbrev; break;
      case tISO8601TZ: Offset(out, c.offset, false, false, true); break;
      case tISO8601ColonTZ: Offset(out, c.offset, true, false, true); break;
      case tISO8601ShortTZ: Offset(out, c.offset, false, true, true); break;
      case tNumTZ: Offset(out, c.offset, false, false, false); break;
      case tNumColonTZ: Offset(out, c.offset, true, false, false); break;
      case tNumShortTZ: Offset(out, c.offset, false, true, false); break;
      case tFracZero:
      case tFracNine: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(c.nanos));
        std::string f(buf, static_cast<size_t>(digits > 9 ? 9 : digits));
        if (k == tFracNine) {
          while (!f.empty() && f.back() == '0') f.pop_back();
          if (f.empty()) break;
        }
        out += layout[i];
        out += f;
        break;
      }
    }
    i += len;
  }
  return out;
}

std::string Time::Str() const {
  std::string s = Format(*this, "2006-01-02 15:04:05.999999999 -0700 MST");
  return s;
}

// Parses value against layout. Returns false with *err set on a mismatch.
bool Parse(std::string_view layout, std::string_view v, const Zone& loc, SysNs* out, std::string* err) {
  int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
  bool pm = false, pmSet = false, haveOff = false;
  int64_t off = 0;
  size_t j = 0;
  auto num = [&](int minDigits, int maxDigits, int64_t* dst) {
    size_t k = j;
    bool neg = false;
    if (k < v.size() && v[k] == '-' && maxDigits >= 4) { neg = true; ++k; }
    size_t start = k;
    while (k < v.size() && k - start < static_cast<size_t>(maxDigits) && v[k] >= '0' && v[k] <= '9') ++k;
    if (k - start < static_cast<size_t>(minDigits)) return false;
    int64_t n = 0;
    for (size_t q = start; q < k; ++q) n = n * 10 + (v[q] - '0');
    *dst = neg ? -n : n;
    j = k;
    return true;
  };
  auto word = [&](const char* const* names, size_t count, bool shortForm, int64_t* dst) {
    for (size_t n = 0; n < count; ++n) {
      std::string_view name = names[n];
      if (shortForm) name = name.substr(0, 3);
      if (v.substr(j, name.size()) == name) {
        *dst = static_cast<int64_t>(n);
        j += name.size();
        return true;
      }
    }
    return false;
  };
  auto tz = [&](bool colon, bool shortForm, bool z) {
    if (z && j < v.size() && v[j] == 'Z') {
      ++j;
      haveOff = true;
      off = 0;
      return true;
    }
    if (j >= v.size() || (v[j] != '+' && v[j] != '-')) return false;
    bool neg = v[j] == '-';
    ++j;
    int64_t hh = 0, mm = 0;
    if (!num(2, 2, &hh)) return false;
    if (!shortForm) {
      if (colon) {
        if (j >= v.size() || v[j] != ':') return false;
        ++j;
      }
      if (!num(2, 2, &mm)) return false;
    }
    haveOff = true;
    off = (hh * 3600 + mm * 60) * (neg ? -1 : 1);
    return true;
  };
  for (size_t i = 0; i < layout.size();) {
    size_t len;
    int digits = 0;
    Tok k = NextTok(layout, i, &len, &digits);
    bool ok = true;
    int64_t ignored = 0;
    switch (k) {
      case tLit: ok = j < v.size() && v[j] == layout[i]; if (ok) ++j; break;
      case tLongMonth: ok = word(kMonths, 12, false, &month); ++month; break;
      case tMonth: ok = word(kMonths, 12, true, &month); ++month; break;
      case tNumMonth: ok = num(1, 2, &month); break;
      case tZeroMonth: ok = num(2, 2, &month); break;
      case tLongWeekDay: ok = word(kDays, 7, false, &ignored); break;
      case tWeekDay: ok = word(kDays, 7, true, &ignored); break;
      case tDay: ok = num(1, 2, &day); break;
      case tUnderDay: if (j < v.size() && v[j] == ' ') ++j; ok = num(1, 2, &day); break;
      case tZeroDay: ok = num(2, 2, &day); break;
      case tYearDay: ok = num(3, 3, &ignored); break;
      case tHour: ok = num(1, 2, &hour); break;
      case tHour12: ok = num(1, 2, &hour); break;
      case tZeroHour12: ok = num(2, 2, &hour); break;
      case tMinute: ok = num(1, 2, &minute); break;
      case tZeroMinute: ok = num(2, 2, &minute); break;
      case tSecond:
      case tZeroSecond:
        ok = num(k == tSecond ? 1 : 2, 2, &second);
        // A fraction after the seconds is accepted even when the layout has none.
        if (ok && j + 1 < v.size() && (v[j] == '.' || v[j] == ',') && v[j + 1] >= '0' && v[j + 1] <= '9' &&
            !(i + len < layout.size() && (layout[i + len] == '.' || layout[i + len] == ','))) {
          ++j;
          int64_t scale = kSec;
          nanos = 0;
          while (j < v.size() && v[j] >= '0' && v[j] <= '9') {
            scale /= 10;
            nanos += (v[j] - '0') * scale;
            ++j;
          }
        }
        break;
      case tLongYear: ok = num(4, 4, &year); break;
      case tYear: ok = num(2, 2, &year); if (ok) year += year >= 69 ? 1900 : 2000; break;
      case tPM:
      case tpm: {
        std::string_view p = v.substr(j, 2);
        ok = p == "PM" || p == "pm" || p == "AM" || p == "am";
        if (ok) { pm = p[0] == 'P' || p[0] == 'p'; pmSet = true; j += 2; }
        break;
      }
      case tTZ: {
        size_t q = j;
        while (q < v.size() && v[q] >= 'A' && v[q] <= 'Z') ++q;
        ok = q - j >= 3;
        if (ok && v.substr(j, q - j) == "UTC") { haveOff = true; off = 0; }
        j = q;
        break;
      }
      case tISO8601TZ: ok = tz(false, false, true); break;
      case tISO8601ColonTZ: ok = tz(true, false, true); break;
      case tISO8601ShortTZ: ok = tz(false, true, true); break;
      case tNumTZ: ok = tz(false, false, false); break;
      case tNumColonTZ: ok = tz(true, false, false); break;
      case tNumShortTZ: ok = tz(false, true, false); break;
      case tFracZero:
      case tFracNine: {
        if (j < v.size() && (v[j] == '.' || v[j] == ',')) {
          ++j;
          int64_t scale = kSec;
          size_t start = j;
          nanos = 0;
          while (j < v.size() && v[j] >= '0' && v[j] <= '9') {
            scale /= 10;
            nanos += (v[j] - '0') * scale;
            ++j;
          }
          ok = k == tFracNine || j - start == static_cast<size_t>(digits);
        } else {
          ok = k == tFracNine;
        }
        break;
      }
    }
    if (!ok) {
      *err = "cannot parse " + QuoteString(std::string(v)) + " as " + QuoteString(std::string(layout));
      return false;
    }
    i += len;
  }
  if (j != v.size()) {
    *err = "extra text " + QuoteString(std::string(v.substr(j))) + " after " + QuoteString(std::string(layout));
    return false;
  }
  if (pmSet) {
    if (hour > 12) { *err = "hour out of range"; return false; }
    if (pm && hour < 12) hour += 12;
    if (!pm && hour == 12) hour = 0;
  }
  date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    *err = "parsing time " + QuoteString(std::string(v)) + ": value out of range";
    return false;
  }
  auto local = date::local_days{ymd} + ch::hours(hour) + ch::minutes(minute) + ch::seconds(second) + ch::nanoseconds(nanos);
  if (haveOff) {
    *out = SysNs{local.time_since_epoch()} - ch::seconds(off);
  } else if (loc.tz) {
    *out = loc.tz->to_sys(local, date::choose::earliest);
  } else {
    *out = SysNs{local.time_since_epoch()};
  }
  return true;
}

// ---------------------------------------------------------------- functions

Value TimeMethod(Thread&, Builtin& b, const CallArgs& a) {
  auto* t = As<Time>(b.recv);
  if (b.name == "format") {
    Value layout;
    UnpackArgs(b.name, a, {"layout"}, {&layout});
    return MakeString(Format(*t, StrArg(b.name, "layout", layout)));
  }
  Value loc;
  UnpackArgs(b.name, a, {"location"}, {&loc});
  return MakeTime(t->tp, ZoneArg(b.name, loc));
}

Zone LocalZone() {
  Zone z;
  FindZone("Local", &z);
  return z;
}

SysNs FromNanos(__int128 ns, const std::string& fn) {
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min())
    Fail(fn + ": time out of range");
  return SysNs{ch::nanoseconds(static_cast<int64_t>(ns))};
}

Value Now(Thread&, Builtin& b, const CallArgs& a) {
  UnpackArgs(b.name, a, {}, {});
  return MakeTime(date::floor<ch::nanoseconds>(ch::system_clock::now()), LocalZone());
}

Value FromTimestamp(Thread&, Builtin& b, const CallArgs& a) {
  Value sec, nsec;
  UnpackArgs(b.name, a, {"sec", "nsec?"}, {&sec, &nsec});
  __int128 ns = static_cast<__int128>(IntArg(b.name, "sec", sec)) * kSec;
  if (!nsec.unset()) ns += IntArg(b.name, "nsec", nsec);
  return MakeTime(FromNanos(ns, b.name), LocalZone());
}

Value MakeTimeFn(Thread&, Builtin& b, const CallArgs& a) {
  Value y, mo, d, h, mi, s, ns, loc;
  UnpackArgs(b.name, a, {"year?", "month?", "day?", "hour?", "minute?", "second?", "nanosecond?", "location?"},
             {&y, &mo, &d, &h, &mi, &s, &ns, &loc});
  auto get = [&](const Value& v, const char* what, int64_t def) { return v.unset() ? def : IntArg(b.name, what, v); };
  int64_t year = get(y, "year", 1), month = get(mo, "month", 1), day = get(d, "day", 1);
  if (year < -100000 || year > 100000) Fail(b.name + ": year out of range");
  Zone z = ZoneArg(b.name, loc);
  // Months and days out of range carry over, as with normalised calendar arithmetic.
  int64_t m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  date::local_days base{date::year_month_day{date::year{static_cast<int>(year)}, date::month{static_cast<unsigned>(m0 + 1)}, date::day{1}}};
  __int128 local = static_cast<__int128>((base.time_since_epoch().count() + day - 1)) * 86400 * kSec +
                   static_cast<__int128>(get(h, "hour", 0)) * kHour + static_cast<__int128>(get(mi, "minute", 0)) * kMin +
                   static_cast<__int128>(get(s, "second", 0)) * kSec + get(ns, "nanosecond", 0);
  SysNs lt = FromNanos(local, b.name);
  if (!z.tz) return MakeTime(lt, z);
  auto sys = z.tz->to_sys(date::local_time<ch::nanoseconds>{lt.time_since_epoch()}, date::choose::earliest);
  return MakeTime(sys, z);
}

Value ParseTime(Thread&, Builtin& b, const CallArgs& a) {
  Value x, format, loc;
  UnpackArgs(b.name, a, {"x", "format?", "location?"}, {&x, &format, &loc});
  std::string layout = format.unset() ? "2006-01-02T15:04:05Z07:00" : StrArg(b.name, "format", format);
  Zone z = ZoneArg(b.name, loc);
  SysNs tp;
  std::string err;
  if (!Parse(layout, StrArg(b.name, "x", x), z, &tp, &err)) Fail(b.name + ": " + err);
  return MakeTime(tp, z);
}

Value ParseDurationFn(Thread&, Builtin& b, const CallArgs& a) {
  Value d;
  UnpackArgs(b.name, a, {"d"}, {&d});
  if (d.kind() == Kind::kHost && dynamic_cast<Duration*>(As<HostValue>(d))) return d;
  const std::string& s = StrArg(b.name, "d", d);
  int64_t ns = 0;
  if (!ParseDuration(s, &ns)) Fail(b.name + ": invalid duration " + QuoteString(s));
  return MakeDuration(ns);
}

Value IsValidTimezone(Thread&, Builtin& b, const CallArgs& a) {
  Value loc;
  UnpackArgs(b.name, a, {"loc"}, {&loc});
  Zone z;
  return Bool(FindZone(StrArg(b.name, "loc", loc), &z));
}

void MakeImmortal(const Value& v) {
  if (v.is_obj()) v.obj()->flags |= kImmortal | kFrozen;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  std::string out;
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  auto frac = [&](uint64_t v, uint64_t unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    uint64_t f = v % unit;
    if (f) {
      std::string fs = std::to_string(f);
      std::string digits = std::to_string(unit).substr(1);
      fs = std::string(digits.size() - fs.size(), '0') + fs;
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      s += "." + fs;
    }
    return s + suffix;
  };
  if (u < static_cast<uint64_t>(kSec)) {
    if (u < static_cast<uint64_t>(kUs)) return out + std::to_string(u) + "ns";
    if (u < static_cast<uint64_t>(kMs)) return out + frac(u, kUs, "µs");
    return out + frac(u, kMs, "ms");
  }
  uint64_t h = u / kHour, m = u / kMin % 60;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + frac(u % kMin, kSec, "s");
}

bool ParseDuration(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (s.substr(i) == "0") {
    *out = 0;
    return true;
  }
  if (i == s.size()) return false;
  long double total = 0;
  while (i < s.size()) {
    size_t start = i;
    long double v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    bool digits = i > start;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 1;
      size_t fs = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        v += (s[i++] - '0') * scale;
      }
      digits = digits || i > fs;
    }
    if (!digits) return false;
    size_t us = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != '.') ++i;
    std::string_view unit = s.substr(us, i - us);
    int64_t mul;
    if (unit == "ns") mul = kNs;
    else if (unit == "us" || unit == "µs" || unit == "μs") mul = kUs;
    else if (unit == "ms") mul = kMs;
    else if (unit == "s") mul = kSec;
    else if (unit == "m") mul = kMin;
    else if (unit == "h") mul = kHour;
    else return false;
    total += v * mul;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return false;
  }
  *out = static_cast<int64_t>(std::llroundl(neg ? -total : total));
  return true;
}

Value TimeModule() {
  static Value mod = [] {
    auto* m = new ModuleValue("time");
    Value v = Value::Adopt(m);
    m->Set("now", MakeBuiltin("now", &Now));
    m->Set("from_timestamp", MakeBuiltin("from_timestamp", &FromTimestamp));
    m->Set("time", MakeBuiltin("time", &MakeTimeFn));
    m->Set("parse_time", MakeBuiltin("parse_time", &ParseTime));
    m->Set("parse_duration", MakeBuiltin("parse_duration", &ParseDurationFn));
    m->Set("is_valid_timezone", MakeBuiltin("is_valid_timezone", &IsValidTimezone));
    m->Set("nanosecond", MakeDuration(kNs));
    m->Set("microsecond", MakeDuration(kUs));
    m->Set("millisecond", MakeDuration(kMs));
    m->Set("second", MakeDuration(kSec));
    m->Set("minute", MakeDuration(kMin));
    m->Set("hour", MakeDuration(kHour));
    for (auto& [k, e] : m->members) MakeImmortal(e);
    MakeImmortal(v);
    return v;
  }();
  return mod;
}

}  // namespace quorbex::starlib
