#include "common/ketama/ring.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

namespace quorbex::ketama {

const Error ErrHashNotFound("hash not found");

namespace {

// SHA1() looks the digest up in OpenSSL's provider store on every call, under a lock that all
// threads share: the digest is fetched once and each thread keeps a context of its own.
const EVP_MD* Sha1() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct ThreadDigest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadDigest() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

uint32_t PointValue(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  thread_local ThreadDigest t;
  const EVP_MD* md = Sha1();
  if (!md || !t.ctx || EVP_DigestInit_ex(t.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(t.ctx, text.data(), text.size()) != 1 || EVP_DigestFinal_ex(t.ctx, d, &n) != 1 ||
      n != SHA_DIGEST_LENGTH) {
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  }
  return (uint32_t{d[16]} << 24) | (uint32_t{d[17]} << 16) | (uint32_t{d[18]} << 8) | d[19];
}

void HashRing::AddNode(std::string_view node, int weight) {
  const int n = weight * default_spots_;
  std::string text(node);
  text.push_back(':');
  const size_t base = text.size();
  ticks_.reserve(ticks_.size() + static_cast<size_t>(std::max(n, 0)));
  for (int i = 1; i <= n; ++i) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    text.resize(base);
    text.append(buf, r.ptr);
    ticks_.push_back(Node{std::string(node), PointValue(text)});
  }
}

void HashRing::Bake() {
  std::sort(ticks_.begin(), ticks_.end(), [](const Node& a, const Node& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.node < b.node;
  });
  length_ = ticks_.size();
}

const std::string* HashRing::Find(std::string_view key) const {
  if (length_ == 0) return nullptr;
  const uint32_t v = PointValue(key);
  auto end = ticks_.begin() + static_cast<std::ptrdiff_t>(length_);
  auto it = std::lower_bound(ticks_.begin(), end, v,
                             [](const Node& n, uint32_t x) { return n.hash < x; });
  if (it == end) it = ticks_.begin();
  return &it->node;
}

Result<std::string> HashRing::Hash(std::string_view key) const {
  const std::string* n = Find(key);
  if (!n) return ErrHashNotFound;
  return *n;
}

}  // namespace quorbex::ketama
