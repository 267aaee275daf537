#pragma once
// The bundle of each engine that the whole-system benchmarks publish, with the command they run
// (it reads and writes one sub-key of the caller) and how its reply and pushes are told apart.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorbex::bench {

struct EngineBundle {
  std::string name;     // native, js, lua, starlark
  std::string file;     // published as "main"
  std::string json;     // published as "main.json"
  std::string cmd, body;
  std::string key, sub;  // the sub-key the command reads and writes (for the bare db cycle)
  std::string reply_marker;  // text every successful reply holds
};

// The folder of the built programs (db, api, gateway, updatefile, starlark).
std::string ProgramDir();

// The engines by name ("all": every one); `work` is a folder for a compiled Starlark program.
// Throws std::runtime_error for an unknown name or a failed compile.
std::vector<EngineBundle> EngineBundles(const std::string& names, const std::string& work);

// Whether a frame is a push of written values rather than a command's reply.
bool IsPush(std::string_view payload);
// Whether a frame is a successful reply of `e`'s command.
bool IsReply(const EngineBundle& e, std::string_view payload);

// Waits (60 s at most per gateway) until a client logs in through each of `ports` and runs the
// command: gateways find the api nodes through etcd a moment after they start.
bool Serving(const std::vector<uint16_t>& ports, const std::string& key, const EngineBundle& e);

}  // namespace quorbex::bench
