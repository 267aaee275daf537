#include "common/base/signed_record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base/gethash.h"

namespace quorbex::base {

RecordSigner& RecordSigner::text(std::string_view v) {
  uint64_t n = v.size();
  for (int shift = 56; shift >= 0; shift -= 8) msg_.push_back(static_cast<char>((n >> shift) & 0xff));
  msg_.append(v);
  return *this;
}

std::string RecordSigner::sign(std::string_view key) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;  // HMAC wants a pointer also for an empty key
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg_.data()),
            msg_.size(), mac, &len))
    return {};
  return LowerHex(mac, len);
}

bool RecordSigner::verify(std::string_view signature, std::string_view key) const {
  if (key.empty()) return false;
  std::string want = sign(key);
  if (want.empty() || signature.size() != want.size()) return false;
  return CRYPTO_memcmp(signature.data(), want.data(), want.size()) == 0;
}

}  // namespace quorbex::base
