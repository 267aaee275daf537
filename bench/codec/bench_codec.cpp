// Encode and decode throughput of our codecs against nlohmann::json on the same data, in the
// same run: a get-and-lock reply and a put-and-unlock request of 20 IDs x 5 keys x 20 sub-keys
// under CBOR, and a client body under JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec/cbor.h"
#include "common/codec/json.h"
#include "modbridge/api/api.h"

using namespace quorbex;
using codec::Value;

namespace {

const char* const kKeys[] = {"bag", "gold", "items", "quest", "stats"};

std::string Id(int i) {
  char b[40];
  std::snprintf(b, sizeof b, "player:2Xk%018dQz", i * 7919);
  return b;
}
std::string SubKey(int k) { return "sub" + std::to_string(100 + k); }
std::string SubValue(int i, int j, int k) { return std::to_string(1000 + i * 311 + j * 17 + k); }

modbridge::GetAndLockResp MakeResp() {
  modbridge::GetAndLockResp r;
  for (int i = 0; i < 20; ++i) {
    auto& key = r.IDKey[Id(i)] = std::make_shared<modbridge::GetRespKey>();
    for (int j = 0; j < 5; ++j) {
      auto& sub = key->KeySub[kKeys[j]] = std::make_shared<modbridge::GetRespSub>();
      for (int k = 0; k < 20; ++k) sub->SubVal[SubKey(k)] = SubValue(i, j, k);
    }
  }
  return r;
}

modbridge::PutAndUnlockRequ MakeRequ() {
  modbridge::PutAndUnlockRequ r;
  for (int i = 0; i < 20; ++i) {
    auto& key = r.IDKey[Id(i)] = std::make_shared<modbridge::PutRequKey>();
    for (int j = 0; j < 5; ++j) {
      auto& sub = key->KeySub[kKeys[j]] = std::make_shared<modbridge::PutRequSub>();
      for (int k = 0; k < 20; ++k) sub->SubVal[SubKey(k)] = SubValue(i, j, k);
    }
  }
  return r;
}

// The same three-level data as a nlohmann document.
nlohmann::json MakeDoc() {
  nlohmann::json doc;
  auto& ids = doc["IDKey"];
  for (int i = 0; i < 20; ++i) {
    auto& keys = ids[Id(i)]["KeySub"];
    for (int j = 0; j < 5; ++j) {
      auto& subs = keys[kKeys[j]]["SubVal"];
      for (int k = 0; k < 20; ++k) subs[SubKey(k)] = SubValue(i, j, k);
    }
  }
  return doc;
}

// A client reply body: {"Resp": {...}} with a list of item records, texts, numbers, flags.
Value MakeBody() {
  codec::List items;
  for (int i = 0; i < 100; ++i) {
    items.push_back(codec::Map{
        {"id", Value(static_cast<int64_t>(100000 + i))},
        {"name", Value("item <" + std::to_string(i) + "> & co")},
        {"count", Value(static_cast<int64_t>(i * 3))},
        {"price", Value(i * 1.25 + 0.1)},
        {"tags", Value(codec::List{Value("rare"), Value("shop")})},
        {"equipped", Value(i % 2 == 0)},
    });
  }
  return codec::Map{{"Resp", Value(codec::Map{{"uid", Value("player:2Xk0001")},
                                              {"level", Value(int64_t{42})},
                                              {"items", Value(std::move(items))}})}};
}

// Best time of many rounds of `iters` calls, in nanoseconds per call, for ours and theirs in
// alternating rounds: on a shared machine the best round is the one least disturbed.
std::pair<double, double> Time(int iters, const std::function<void()>& ours, const std::function<void()>& theirs) {
  double best[2] = {1e300, 1e300};
  const std::function<void()>* fs[2] = {&ours, &theirs};
  for (int round = 0; round < 30; ++round) {
    for (int w = 0; w < 2; ++w) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < iters; ++i) (*fs[w])();
      auto t1 = std::chrono::steady_clock::now();
      best[w] = std::min(best[w], std::chrono::duration<double, std::nano>(t1 - t0).count() / iters);
    }
  }
  return {best[0], best[1]};
}

volatile size_t sink;
const char* only = "";  // run only the cases whose name holds this text

void Report(const char* what, size_t bytes, double ours, double theirs, double target) {
  std::printf("%-34s %7zu B  ours %9.1f us  nlohmann %9.1f us  ratio %5.2fx  (target %.0fx)%s\n", what, bytes,
              ours / 1000, theirs / 1000, theirs / ours, target, theirs / ours >= target ? "" : "  BELOW TARGET");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  auto wanted = [](const char* name) { return std::string_view(name).find(only) != std::string_view::npos; };
  const int iters = 40;
  if (wanted("GetAndLockResp CBOR")) {
    const auto resp = MakeResp();
    const auto doc = MakeDoc();
    const std::string bytes = codec::cbor::Marshal(resp);
    const std::vector<uint8_t> theirs_bytes = nlohmann::json::to_cbor(doc);
    if (nlohmann::json::from_cbor(bytes) != doc) std::printf("warning: encodings differ in content\n");
    auto [enc, enc_n] = Time(iters, [&] { sink = codec::cbor::Marshal(resp).size(); },
                             [&] { sink = nlohmann::json::to_cbor(doc).size(); });
    Report("GetAndLockResp CBOR encode", bytes.size(), enc, enc_n, 3);
    auto [dec, dec_n] = Time(
        iters,
        [&] {
          modbridge::GetAndLockResp r;
          if (codec::cbor::Unmarshal(bytes, r)) std::abort();
          sink = r.IDKey.size();
        },
        [&] { sink = nlohmann::json::from_cbor(theirs_bytes).size(); });
    Report("GetAndLockResp CBOR decode", bytes.size(), dec, dec_n, 3);
  }
  if (wanted("PutAndUnlockRequ CBOR")) {
    const auto requ = MakeRequ();
    const auto doc = MakeDoc();
    const std::string bytes = codec::cbor::Marshal(requ);
    const std::vector<uint8_t> theirs_bytes = nlohmann::json::to_cbor(doc);
    auto [enc, enc_n] = Time(iters, [&] { sink = codec::cbor::Marshal(requ).size(); },
                             [&] { sink = nlohmann::json::to_cbor(doc).size(); });
    Report("PutAndUnlockRequ CBOR encode", bytes.size(), enc, enc_n, 3);
    auto [dec, dec_n] = Time(
        iters,
        [&] {
          modbridge::PutAndUnlockRequ r;
          if (codec::cbor::Unmarshal(bytes, r)) std::abort();
          sink = r.IDKey.size();
        },
        [&] { sink = nlohmann::json::from_cbor(theirs_bytes).size(); });
    Report("PutAndUnlockRequ CBOR decode", bytes.size(), dec, dec_n, 3);
  }
  if (wanted("client body JSON")) {
    const Value body = MakeBody();
    const std::string text = codec::json::Marshal(body);
    const nlohmann::json doc = nlohmann::json::parse(text);
    const std::string theirs_text = doc.dump();
    auto [enc, enc_n] = Time(iters * 4, [&] { sink = codec::json::Marshal(body).size(); },
                             [&] { sink = doc.dump().size(); });
    Report("client body JSON encode", text.size(), enc, enc_n, 2);
    auto [dec, dec_n] = Time(
        iters * 4,
        [&] {
          Value v;
          if (codec::json::Unmarshal(text, v)) std::abort();
          sink = v.as_map().size();
        },
        [&] { sink = nlohmann::json::parse(theirs_text).size(); });
    Report("client body JSON decode", text.size(), dec, dec_n, 2);
  }
  return 0;
}
