#include "starlark/unicode.h"

#include <algorithm>
#include <iterator>

namespace quorbex::starlark {

namespace {

struct CaseRun {
  uint32_t lo;
  uint16_t n;
  uint8_t stride;
  int32_t delta;
};

#include "starlark/unicode_tables.inc"

uint32_t MapRuns(const CaseRun* begin, const CaseRun* end, uint32_t cp) {
  const CaseRun* r = std::upper_bound(begin, end, cp, [](uint32_t c, const CaseRun& x) { return c < x.lo; });
  if (r == begin) return cp;
  --r;
  uint32_t off = cp - r->lo;
  if (off % r->stride != 0 || off / r->stride >= r->n) return cp;
  return static_cast<uint32_t>(static_cast<int64_t>(cp) + r->delta);
}

}  // namespace

uint8_t UnicodeClassOf(uint32_t cp) {
  if (cp > 0x10FFFF) return 0;
  // The last start at or below cp (each entry is (start << 8) | bits).
  const uint32_t* r = std::upper_bound(std::begin(kClassStarts), std::end(kClassStarts), (cp << 8) | 0xFF);
  return static_cast<uint8_t>(r[-1] & 0xFF);
}

uint32_t UnicodeUpper(uint32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  return MapRuns(std::begin(kUpperRuns), std::end(kUpperRuns), cp);
}
uint32_t UnicodeLower(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  return MapRuns(std::begin(kLowerRuns), std::end(kLowerRuns), cp);
}
uint32_t UnicodeTitle(uint32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  return MapRuns(std::begin(kTitleRuns), std::end(kTitleRuns), cp);
}
const char* UnicodeVersion() { return kUnicodeVersion; }

}  // namespace quorbex::starlark
