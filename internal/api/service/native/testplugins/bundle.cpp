// A native bundle for the tests, built against the public header alone.
#include <quorbex/plugin.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace quorbex::plugin;

namespace {

std::atomic<int64_t> calls{0};

int64_t Int(const Map& m, const char* k) {
  auto it = m.find(k);
  return it != m.end() && it->second.is_int() ? it->second.as_int() : 0;
}

Map Json(Input&) { return {{"bonus", int64_t{100}}, {"name", "cfg"}}; }
Map Public(Input&) { return {{"player:", List{"bag"}}}; }
Map Login(Input& in) { return {{"login", in.UID + "/" + in.Info}}; }
Map Watch(Input& in) { return {{"watch", in.WATCHUID}}; }

// a + b + the configuration's bonus.
Map Add(Input& in) {
  calls++;
  return {{"sum", Int(in.Requ, "a") + Int(in.Requ, "b") + Int(in.Json.as_map(), "bonus")}};
}
Map Throw(Input& in) { in.Throw(7, "no gold"); }
Map RaiseUserError(Input&) { throw UserError(-3, "raised by hand"); }
Map RaiseGrpc(Input&) { throw GRPCERRMSG("bad request"); }
Map Plain(Input&) { throw std::runtime_error("plain failure"); }
Map NotAnException(Input&) { throw 42; }
Map Sleep(Input& in) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Int(in.Requ, "ms")));
  return {{"slept", Int(in.Requ, "ms")}};
}
// A builder on a key that was never named: the api refuses it.
Map Misuse(Input& in) {
  in.PutSubVal(in.UID, "never-named", {"a", "1"}).Clear();
  return {};
}
Map Empty(Input&) { return {}; }
// Reads the bag's gold, adds the body's n and writes it back.
Map Data(Input& in) {
  in.GetSubVal(in.UID, "bag", {"gold"}).Max(2, 5).Sum();
  in.GetAndLock();
  const std::string* gold = SubValueOf(in.GetResp.get(), in.UID, "bag", "gold");
  int64_t now = (gold ? std::stoll(*gold) : 0) + Int(in.Requ, "n");
  in.PutSubVal(in.UID, "bag", {"gold", std::to_string(now)}).List(0);
  auto resp = in.PutAndUnlock();
  in.Log(Map{{"gold", now}});
  return {{"gold", now}, {"index", resp ? int64_t(resp->IDKey.size()) : int64_t{-1}}};
}

// The bare db cycle of the benchmark: reads the bag's gold, adds the body's n and writes it back
// as a plain sub-key, with nothing else on the way (no aggregates, no list, no log line).
Map Cycle(Input& in) {
  in.GetSubVal(in.UID, "bag", {"gold"});
  in.GetAndLock();
  const std::string* gold = SubValueOf(in.GetResp.get(), in.UID, "bag", "gold");
  int64_t now = (gold ? std::stoll(*gold) : 0) + Int(in.Requ, "n");
  in.PutSubVal(in.UID, "bag", {"gold", std::to_string(now)});
  in.PutAndUnlock();
  return {{"gold", now}};
}

}  // namespace

// The imports the api fills in, seen by an entry.
static Map Imports(Input&);

QUORBEX_NATIVE_BUNDLE({"json", Json}, {"public", Public}, {"login", Login}, {"watch", Watch},
                      {"usr/add", Add}, {"usr/throw", Throw}, {"usr/usererror", RaiseUserError},
                      {"usr/grpc", RaiseGrpc}, {"usr/plain", Plain}, {"usr/int", NotAnException},
                      {"usr/sleep", Sleep}, {"usr/misuse", Misuse}, {"usr/empty", Empty},
                      {"usr/data", Data}, {"usr/cycle", Cycle}, {"usr/imports", Imports},
                      {"usr/calls", [](Input&) -> Map { return {{"calls", calls.load()}}; }});

static Map Imports(Input&) {
  Map out;
  if (BuiltinModule* b = ImportedBuiltin(Import)) {
    out["ksuid"] = b->MakeKSUID();
    int64_t keys = 0;
    b->MapKeys(Map{{"x", 1}, {"y", 2}}, [&](const Value&) { keys++; });
    out["keys"] = keys;
  }
  if (const Map* g = ImportedG(Import)) {
    List names;
    for (const auto& [name, v] : *g) names.push_back(name);
    out["g"] = names;
  }
  return out;
}
