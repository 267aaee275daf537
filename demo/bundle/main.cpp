// The demo game as a native bundle, command for command the game of demo/bundle/main.js: built
// against the public header alone, as an operator's plug-in is (BUILD/bin/sample_bundle.so,
// served as "main" by `tools/demo.sh BUILD --engine native`).
//
//   login                  a new player gets startCoins gold
//   watch                  "world:" and "player:" IDs may be watched (a player's with its gold)
//   usr/gold   {}          -> {"gold", "greeting"}
//   usr/add    {"n": 5}    -> {"gold": the new amount}; n not a positive number: Throw 1 "bad amount"
//   usr/spend  {"n": 5}    -> {"gold": what is left}; more than the gold: Throw 7 "no gold"
//   usr/later  {"n": 7}    -> {"bonus", "inMs", "ksuid"}; the trigger runs later/bonus laterMs later
//   later/bonus {"n": 7}   adds n gold to the same player
//   cron/tick  {}          -> {"tick": n}: counts the ticks of the clock of the task's ID
#include <quorbex/plugin.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

using namespace quorbex::plugin;

// Filled by the api before any entry runs (defined by QUORBEX_NATIVE_BUNDLE below).
extern "C" __attribute__((visibility("default"))) Map Import;

namespace {

// A whole number, rounded down: JSON bodies and configurations carry numbers as doubles, and a
// text of digits counts too. Anything else (and what is not finite) is no number.
std::optional<int64_t> NumberOf(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_double()) {
    double d = std::floor(v->as_double());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v->is_text()) {
    const std::string& s = v->as_text();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
  }
  return std::nullopt;
}

// A setting that is missing, zero or not a number takes its default, as in the script bundles.
int64_t Setting(const Value& json, std::string_view key, int64_t def) {
  auto n = NumberOf(json.find(key));
  return n && *n != 0 ? *n : def;
}

// The configuration is main.json with defaults for what it lacks.
Map Json(Input& in) {
  const Value* g = in.Json.find("greeting");
  return {{"greeting", g && g->is_text() && !g->as_text().empty() ? g->as_text() : std::string("hello")},
          {"startCoins", Setting(in.Json, "startCoins", 100)},
          {"laterMs", Setting(in.Json, "laterMs", 1000)}};
}

// A player's gold is pushed to the player and to whoever watches it; the world clock to its
// watchers.
Map Public(Input&) { return {{"player:", List{"gold"}}, {"world:", List{"clock"}}}; }

// The sub-value as read by the last GetAndLock, or nothing when it was never written (a db node
// answers a listed sub-key that holds nothing with the empty text).
std::optional<int64_t> ReadSub(Input& in, const std::string& uid, const char* key, const char* sub) {
  const std::string* s = SubValueOf(in.GetResp.get(), uid, key, sub);
  if (!s || s->empty()) return std::nullopt;
  Value v(*s);
  return NumberOf(&v);
}
std::optional<int64_t> ReadGold(Input& in, const std::string& uid) { return ReadSub(in, uid, "gold", "g"); }

// Adds n to uid's gold (a missing value counts as 0) and returns the new amount.
int64_t AddGold(Input& in, const std::string& uid, int64_t n) {
  in.GetSubVal(uid, "gold", {"g"});
  in.GetAndLock();
  int64_t g = ReadGold(in, uid).value_or(0) + n;
  in.PutSubVal(uid, "gold", {"g", std::to_string(g)});
  in.PutAndUnlock();
  return g;
}

// The body's "n" when it is a positive whole number.
std::optional<int64_t> Amount(Input& in) {
  auto it = in.Requ.find("n");
  auto n = it == in.Requ.end() ? std::nullopt : NumberOf(&it->second);
  return n && *n > 0 ? n : std::nullopt;
}

int64_t Config(Input& in, const char* key) { return NumberOf(in.Json.find(key)).value_or(0); }

Map Login(Input& in) {
  in.GetSubVal(in.UID, "gold", {"g"});
  in.GetAndLock();
  if (!ReadGold(in, in.UID)) {
    in.PutSubVal(in.UID, "gold", {"g", std::to_string(Config(in, "startCoins"))});
    in.PutAndUnlock();
  } else {
    in.DiscardAndUnlock();
  }
  return {};
}

// Anyone may watch a player or the world. An entry answers a map, which always allows the watch,
// so other IDs are refused with a Throw.
Map Watch(Input& in) {
  const std::string& w = in.WATCHUID;
  if (w.starts_with("world:")) return {{"uid", w}};
  if (!w.starts_with("player:")) in.Throw(1, "Not allow watch");
  in.GetSubVal(w, "gold", {"g"});
  in.GetAndLock();
  int64_t g = ReadGold(in, w).value_or(0);
  in.DiscardAndUnlock();
  return {{"uid", w}, {"gold", g}};
}

Map Gold(Input& in) {
  in.GetSubVal(in.UID, "gold", {"g"});
  in.GetAndLock();
  int64_t g = ReadGold(in, in.UID).value_or(0);
  in.DiscardAndUnlock();
  const Value* greeting = in.Json.find("greeting");
  return {{"gold", g}, {"greeting", greeting ? *greeting : Value()}};
}

Map Add(Input& in) {
  auto n = Amount(in);
  if (!n) in.Throw(1, "bad amount");
  return {{"gold", AddGold(in, in.UID, *n)}};
}

Map Spend(Input& in) {
  auto n = Amount(in);
  in.GetSubVal(in.UID, "gold", {"g"});
  in.GetAndLock();
  int64_t g = ReadGold(in, in.UID).value_or(0);
  if (!n || *n > g) {
    in.DiscardAndUnlock();
    in.Throw(7, "no gold");
  }
  in.PutSubVal(in.UID, "gold", {"g", std::to_string(g - *n)});
  in.PutAndUnlock();
  return {{"gold", g - *n}};
}

// A bonus of n gold, paid by the trigger laterMs milliseconds from now ("later/bonus").
Map Later(Input& in) {
  auto n = Amount(in);
  if (!n) in.Throw(1, "bad amount");
  BuiltinModule* b = ImportedBuiltin(Import);
  if (!b || !b->MakeKSUID) throw GRPCERRMSG("the api gave this bundle no Builtin");
  std::string ksuid = b->MakeKSUID();
  int64_t ms = Config(in, "laterMs");
  in.Sleep(ms, ksuid, "later/bonus", Map{{"n", *n}});
  return {{"bonus", *n}, {"inMs", ms}, {"ksuid", ksuid}};
}

// The delayed call of usr/later: runs for the same player, with the trigger's KSUID.
Map Bonus(Input& in) {
  if (auto n = Amount(in)) AddGold(in, in.UID, *n);
  return {};
}

// Run by the trigger's cron task for each ID of its instance: counts the ticks of that clock.
Map Tick(Input& in) {
  in.GetSubVal(in.UID, "clock", {"n"});
  in.GetAndLock();
  int64_t n = ReadSub(in, in.UID, "clock", "n").value_or(0) + 1;
  in.PutSubVal(in.UID, "clock", {"n", std::to_string(n)});
  in.PutAndUnlock();
  return {{"tick", n}};
}

}  // namespace

QUORBEX_NATIVE_BUNDLE({"json", Json}, {"public", Public}, {"login", Login}, {"watch", Watch},
                      {"usr/gold", Gold}, {"usr/add", Add}, {"usr/spend", Spend}, {"usr/later", Later},
                      {"later/bonus", Bonus}, {"cron/tick", Tick});
