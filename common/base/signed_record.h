#pragma once
// Signatures of the records that the login, guest and gateway programs hand to clients and take
// back: an HMAC-SHA256 under the shared key over the record's kind and its fields, each field
// written with its length. A record of one kind never verifies as another kind, and no field's
// bytes can be moved into its neighbour.
//
//   std::string token = base::RecordSigner(base::kLoginRecordKind).number(ts).text(uid).sign(key);
//
// The bytes signed: the kind, then each field, each written as its length (8 bytes big-endian)
// and then its bytes. A number is the text of its decimal digits. The signature is 64 lower-case hexadecimal characters.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbex::base {

// A platform credential (the guest program's answer, or another platform's), taken by login.
inline constexpr std::string_view kPlatformCredentialKind = "platform credential";
// A login record (the login program's answer), taken by the gateway.
inline constexpr std::string_view kLoginRecordKind = "login record";

class RecordSigner {
 public:
  explicit RecordSigner(std::string_view kind) { text(kind); }

  RecordSigner& text(std::string_view v);
  RecordSigner& number(int64_t v) { return text(std::to_string(v)); }

  std::string sign(std::string_view key) const;
  // Whether `signature` is sign(key), compared in constant time. Never true for an empty key.
  bool verify(std::string_view signature, std::string_view key) const;

 private:
  std::string msg_;
};

}  // namespace quorbex::base
