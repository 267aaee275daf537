// The plug-in that the system tests and the end-to-end benchmark publish as "main": one command
// that reads and writes a sub-key, built against the public header alone, as an operator's plug-in is.
//
//   usr/hello  {"n": 5}  -> {"greeting": ..., "coins": startCoins + every n so far}
//   usr/coins  {}        -> {"coins": the caller's coins, read without writing}
#include <quorbex/plugin.h>

#include <charconv>
#include <string>

using namespace quorbex::plugin;

namespace {

// JSON bodies and configurations carry numbers as doubles.
int64_t IntOf(const Value* v, int64_t def) {
  if (v && v->is_int()) return v->as_int();
  if (v && v->is_double()) return static_cast<int64_t>(v->as_double());
  return def;
}

// The configuration is main.json as the operator wrote it.
Map Json(Input& in) { return in.Json.is_map() ? in.Json.as_map() : Map{}; }
// Clients see the "bag" of player IDs in their login reply and in pushes.
Map Public(Input&) { return {{"player:", List{"bag"}}}; }
Map Login(Input& in) { return {{"welcome", in.UID}}; }
Map Watch(Input& in) { return {{"watching", in.WATCHUID}}; }

// A sub-key never written reads as empty: the player starts with the configured coins.
int64_t ReadCoins(Input& in, bool& found) {
  const std::string* c = SubValueOf(in.GetResp.get(), in.UID, "bag", "coins");
  int64_t n = 0;
  found = c && !c->empty() && std::from_chars(c->data(), c->data() + c->size(), n).ec == std::errc();
  return found ? n : IntOf(in.Json.find("startCoins"), 0);
}

Map Hello(Input& in) {
  in.GetSubVal(in.UID, "bag", {"coins"});
  in.GetAndLock();
  bool found = false;
  int64_t coins = ReadCoins(in, found);
  auto n = in.Requ.find("n");
  coins += n != in.Requ.end() ? IntOf(&n->second, 0) : 0;
  in.PutSubVal(in.UID, "bag", {"coins", std::to_string(coins)});
  in.PutAndUnlock();
  const Value* g = in.Json.find("greeting");
  return {{"greeting", g && g->is_text() ? g->as_text() : std::string("hello")}, {"coins", coins}};
}

Map Coins(Input& in) {
  in.GetSubVal(in.UID, "bag", {"coins"});
  in.GetAndLock();
  bool found = false;
  int64_t coins = ReadCoins(in, found);
  in.DiscardAndUnlock();
  return {{"coins", coins}, {"stored", found}};
}

}  // namespace

QUORBEX_NATIVE_BUNDLE({"json", Json}, {"public", Public}, {"login", Login}, {"watch", Watch},
                      {"usr/hello", Hello}, {"usr/coins", Coins});
