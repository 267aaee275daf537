/*
 * Formats the timing and return-value parts of an evaluation log. FormatSpan picks a unit by
 * magnitude and leaves the decimals to Fixed, which uses integer arithmetic so that no digit is
 * lost to rounding. IndentedJSON encodes the value first and then spaces out the finished text in
 * one pass, tracking only the nesting level and whether it is inside a string.
 */
#include "internal/api/service/hostbind/evallog.h"

#include "common/codec/json.h"

namespace quorbex::api::hostbind {

namespace {
// v / 10^prec with its fraction, trailing zeros (and a bare point) dropped.
std::string Fixed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  if (prec == 0) return out;
  std::string frac = std::to_string(v % scale);
  // Restores the zeros that to_string drops: 1050 at prec 3 leaves "50", padded to "050" and
  // trimmed to "05", giving 1.05 and not 1.5.
  frac.insert(0, static_cast<size_t>(prec) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}
}  // namespace

std::string FormatSpan(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Fixed(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = Fixed(u, 6) + "ms";
  } else {
    constexpr uint64_t kMinute = 60ull * 1000000000ull;
    // 3723500000000 ns leaves 3.5s and m = 62, which builds "2m3.5s" and then "1h2m3.5s". Zero
    // minutes are kept once there are hours, as in 1h0m0s.
    out = Fixed(u % kMinute, 9) + "s";
    uint64_t m = u / kMinute;
    if (m > 0) {
      out = std::to_string(m % 60) + "m" + out;
      if (m / 60 > 0) out = std::to_string(m / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string CostLine(int64_t ns) { return "↑↑↑↑↑↑↑↑↑↑ script main cost: " + FormatSpan(ns) + "\n"; }

Result<std::string> IndentedJSON(const codec::Value& v) {
  std::string compact;
  if (Error e = codec::json::Encode(compact, v)) return e;
  std::string out;
  out.reserve(compact.size() * 2);
  int level = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // An escaped character is copied together with its backslash, so \" does not end the string
      // and brackets or commas after it are not taken for structure.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array stays on its line.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++level;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --level;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorbex::api::hostbind
