// Unicode character classes and simple case mappings of the string methods (tables generated
// by gen_unicode.pl into unicode_tables.inc; the Unicode version is kUnicodeVersion there).
#pragma once

#include <cstdint>

namespace quorbex::starlark {

enum : uint8_t {
  kUniLetter = 1,  // general category L*
  kUniDigit = 2,   // Nd
  kUniSpace = 4,   // White_Space
  kUniUpper = 8,   // Lu
  kUniLower = 16,  // Ll
  kUniTitle = 32,  // Lt
  kUniPrint = 64,  // L, M, N, P, S: shown as it is by repr
};
uint8_t UnicodeClassOf(uint32_t cp);
// Simple (one code point to one) mappings; a code point without one maps to itself.
uint32_t UnicodeUpper(uint32_t cp);
uint32_t UnicodeLower(uint32_t cp);
uint32_t UnicodeTitle(uint32_t cp);
const char* UnicodeVersion();

inline bool IsSpaceCp(uint32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return (UnicodeClassOf(cp) & kUniSpace) != 0;
}

}  // namespace quorbex::starlark
