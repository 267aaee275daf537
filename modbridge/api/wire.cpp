/*
 * Holds the parts of the wire format that need no template: shared error values, the skipper for
 * unknown fields, error builders and text quoting. The readers in wire.h rewind to an unknown
 * field's key and call SkipField, which hands SkipApi the rest of the input and advances by the
 * span it reports. SkipApi works on its own Reader, so the caller's position moves only after a
 * successful skip.
 */
#include "modbridge/api/wire.h"

#include <string>

namespace quorbex::modbridge {

namespace api_errors {
const Error& InvalidLength() {
  static const Error e("proto: negative length found during unmarshaling");
  return e;
}
const Error& IntOverflow() {
  static const Error e("proto: integer overflow");
  return e;
}
const Error& UnexpectedEndOfGroup() {
  static const Error e("proto: unexpected end of group");
  return e;
}
const Error& UnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}
}  // namespace api_errors

namespace wire {

Error SkipApi(const uint8_t* d, size_t len, size_t& span) {
  Reader r{d, len, 0};
  int depth = 0;
  // A plain field ends the loop after one pass; a start group keeps it running until depth is back
  // at 0. Bytes 0B 08 05 0C open group 1, pass one varint field and close the group, giving span
  // 4.
  while (r.i < len) {
    uint64_t wire = 0;
    if (Error e = r.Varint(wire)) return e;
    const int wire_type = static_cast<int>(wire & 7);
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored = 0;
        if (Error e = r.Varint(ignored)) return e;
        break;
      }
      case kFixed64:
        // This may step past len; SkipField compares the span with the bytes left and reports the
        // end of input.
        r.i += 8;
        break;
      case kLen: {
        uint64_t raw = 0;
        if (Error e = r.Varint(raw)) return e;
        const auto n = static_cast<int64_t>(raw);
        if (n < 0) return api_errors::InvalidLength();
        // A position past the largest signed 64-bit number is a length that wrapped around.
        if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - r.i)
          return api_errors::InvalidLength();
        r.i += static_cast<size_t>(n);
        break;
      }
      case kStartGroup:
        ++depth;
        break;
      case kEndGroup:
        // ReadInto rejects end-group keys before skipping, while ReadEntry leaves them to this
        // test.
        if (depth == 0) return api_errors::UnexpectedEndOfGroup();
        --depth;
        break;
      case kFixed32:
        r.i += 4;
        break;
      default:
        return Error("proto: illegal wireType " + std::to_string(wire_type));
    }
    if (depth == 0) {
      span = r.i;
      return {};
    }
  }
  return api_errors::UnexpectedEOF();
}

Error EndGroupError(std::string_view record) {
  return Error("proto: " + std::string(record) + ": wiretype end group for non-group");
}

Error IllegalTagError(std::string_view record, int32_t field_number, int wire_type) {
  return Error("proto: " + std::string(record) + ": illegal tag " + std::to_string(field_number) +
               " (wire type " + std::to_string(wire_type) + ")");
}

Error WrongWireTypeError(int wire_type, std::string_view field) {
  return Error("proto: wrong wireType = " + std::to_string(wire_type) + " for field " + std::string(field));
}

void QuoteText(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          // Always three octal digits, so a digit that follows cannot be taken into the escape:
          // byte E9 becomes \351.
          const char oct[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                               static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7)), 0};
          out += oct;
        }
    }
  }
  out += '"';
}

}  // namespace wire
}  // namespace quorbex::modbridge
