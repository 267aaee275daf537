// The demo game of the JavaScript, Lua and Starlark demo bundles as a native plug-in, for the
// system test that plays the same game in every engine. Built against the public header alone.
//
//   login        a new player starts with main.json's startCoins in gold
//   watch        {"uid", "gold"} of the watched player
//   usr/gold     {"gold", "greeting"}
//   usr/add      {"n"} -> {"gold"}; n must be positive ("bad amount", code 1)
//   usr/spend    {"n"} -> {"gold"}; at most what the player has ("no gold", code 7)
#include <quorbex/plugin.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

using namespace quorbex::plugin;

namespace {

// The gold of uid as read by the last GetAndLock; none when never written (read as empty text).
std::optional<int64_t> ReadGold(Input& in, const std::string& uid) {
  const std::string* v = SubValueOf(in.GetResp.get(), uid, "gold", "g");
  int64_t n = 0;
  if (!v || v->empty() || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc()) return std::nullopt;
  return n;
}

// A request's amount as the scripts take it: the floor of a number, 0 when absent or not one.
int64_t Amount(Input& in) {
  auto n = in.Requ.find("n");
  if (n == in.Requ.end()) return 0;
  if (n->second.is_int()) return n->second.as_int();
  if (n->second.is_double() && std::isfinite(n->second.as_double())) return static_cast<int64_t>(std::floor(n->second.as_double()));
  return 0;
}

int64_t StartCoins(Input& in) {
  const Value* v = in.Json.find("startCoins");
  if (v && v->is_int()) return v->as_int();
  if (v && v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

Map Json(Input& in) { return in.Json.is_map() ? in.Json.as_map() : Map{}; }
Map Public(Input&) { return {{"player:", List{"gold"}}}; }

Map Login(Input& in) {
  in.GetSubVal(in.UID, "gold", {"g"});
  in.GetAndLock();
  if (!ReadGold(in, in.UID)) {
    in.PutSubVal(in.UID, "gold", {"g", std::to_string(StartCoins(in))});
    in.PutAndUnlock();
  } else {
    in.DiscardAndUnlock();
  }
  return {};
}

Map Watch(Input& in) {
  in.GetSubVal(in.WATCHUID, "gold", {"g"});
  in.GetAndLock();
  int64_t g = ReadGold(in, in.WATCHUID).value_or(0);
  in.DiscardAndUnlock();
  return {{"uid", in.WATCHUID}, {"gold", g}};
}

Map Gold(Input& in) {
  in.GetSubVal(in.UID, "gold", {"g"});
  in.GetAndLock();
  int64_t g = ReadGold(in, in.UID).value_or(0);
  in.DiscardAndUnlock();
  const Value* greeting = in.Json.find("greeting");
  return {{"gold", g}, {"greeting", greeting && greeting->is_text() ? greeting->as_text() : std::string()}};
}

Map Add(Input& in) {
  int64_t n = Amount(in);
  if (n <= 0) in.Throw(1, "bad amount");
  in.GetSubVal(in.UID, "gold", {"g"});
  in.GetAndLock();
  int64_t g = ReadGold(in, in.UID).value_or(0) + n;
  in.PutSubVal(in.UID, "gold", {"g", std::to_string(g)});
  in.PutAndUnlock();
  return {{"gold", g}};
}

Map Spend(Input& in) {
  int64_t n = Amount(in);
  in.GetSubVal(in.UID, "gold", {"g"});
  in.GetAndLock();
  int64_t g = ReadGold(in, in.UID).value_or(0);
  if (n <= 0 || n > g) {
    in.DiscardAndUnlock();
    in.Throw(7, "no gold");
  }
  in.PutSubVal(in.UID, "gold", {"g", std::to_string(g - n)});
  in.PutAndUnlock();
  return {{"gold", g - n}};
}

}  // namespace

QUORBEX_NATIVE_BUNDLE({"json", Json}, {"public", Public}, {"login", Login}, {"watch", Watch},
                      {"usr/gold", Gold}, {"usr/add", Add}, {"usr/spend", Spend});
