// A bundle whose install steps fail where its configuration says: "json" fails when the fetched
// configuration has fail = "json", "public" when the configuration "json" made has fail = "public".
#include <quorbex/plugin.h>

#include <stdexcept>

using namespace quorbex::plugin;

namespace {

bool Fails(const Value& cfg, const char* step) {
  const Value* f = cfg.find("fail");
  return f && f->is_text() && f->as_text() == step;
}

// The fetched configuration with "made" added.
Map Json(Input& in) {
  if (Fails(in.Json, "json")) throw std::runtime_error("json refused");
  Map out = in.Json.is_map() ? in.Json.as_map() : Map{};
  out["made"] = "by json";
  return out;
}

Map Public(Input& in) {
  if (Fails(in.Json, "public")) throw std::runtime_error("public refused");
  return {{"player:", List{"bag"}}};
}

}  // namespace

QUORBEX_NATIVE_BUNDLE({"json", Json}, {"public", Public});
