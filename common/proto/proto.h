#pragma once
// The bodies of the RPC methods between the api, the gateway and the trigger. Every field is left
// out when empty, so that an empty record travels as an empty map.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec/record.h"
#include "modbridge/api/api.h"

namespace quorbex::proto {

using codec::Bytes;
using codec::kOmitEmpty;
using codec::Ref;

// "/call": a client command from the gateway (`KSUID` empty), or a delayed, cron or
// administrative call from the trigger.
struct CallRequ {
  std::string UID, Cmd;
  Bytes Body;
  std::string KSUID;
  static constexpr std::string_view kName = "CallRequ";
  static constexpr auto kFields = std::make_tuple(
      codec::field("UID", &CallRequ::UID, kOmitEmpty), codec::field("Cmd", &CallRequ::Cmd, kOmitEmpty),
      codec::field("Body", &CallRequ::Body, kOmitEmpty),
      codec::field("KSUID", &CallRequ::KSUID, kOmitEmpty));
};

// Reply of "/call": a body-codec encoding that goes to the client unchanged.
struct CallResp {
  Bytes Body;
  static constexpr std::string_view kName = "CallResp";
  static constexpr auto kFields = std::make_tuple(codec::field("Body", &CallResp::Body, kOmitEmpty));
};

// "/login": gateway to api.
struct LoginRequ {
  std::string UID, Info, DBToken, PWD;
  std::vector<std::string> Keeps;
  static constexpr std::string_view kName = "LoginRequ";
  static constexpr auto kFields = std::make_tuple(
      codec::field("UID", &LoginRequ::UID, kOmitEmpty), codec::field("Info", &LoginRequ::Info, kOmitEmpty),
      codec::field("DBToken", &LoginRequ::DBToken, kOmitEmpty),
      codec::field("PWD", &LoginRequ::PWD, kOmitEmpty),
      codec::field("Keeps", &LoginRequ::Keeps, kOmitEmpty));
};

// Reply of "/login" and "/watch": the public values read and written for the user.
struct LoginResp {
  Ref<modbridge::GetRespKey> Get;
  Ref<modbridge::PutRespKey> Put;
  std::string Error;
  static constexpr std::string_view kName = "LoginResp";
  static constexpr auto kFields = std::make_tuple(
      codec::field("Get", &LoginResp::Get, kOmitEmpty), codec::field("Put", &LoginResp::Put, kOmitEmpty),
      codec::field("Error", &LoginResp::Error, kOmitEmpty));
};

// "/watch": `UID` starts watching `WATCHUID`.
struct WatchRequ {
  std::string UID, WATCHUID;
  static constexpr std::string_view kName = "WatchRequ";
  static constexpr auto kFields = std::make_tuple(
      codec::field("UID", &WatchRequ::UID, kOmitEmpty),
      codec::field("WATCHUID", &WatchRequ::WATCHUID, kOmitEmpty));
};

// "/eval": script sources to evaluate, trigger to api.
struct EvalRequ {
  std::string JS, Lua, Starlark;
  static constexpr std::string_view kName = "EvalRequ";
  static constexpr auto kFields = std::make_tuple(
      codec::field("JS", &EvalRequ::JS, kOmitEmpty), codec::field("Lua", &EvalRequ::Lua, kOmitEmpty),
      codec::field("Starlark", &EvalRequ::Starlark, kOmitEmpty));
};

struct EvalResp {
  std::string Log;
  static constexpr std::string_view kName = "EvalResp";
  static constexpr auto kFields = std::make_tuple(codec::field("Log", &EvalResp::Log, kOmitEmpty));
};

// "/start": a delayed call of `MS` milliseconds, api to trigger.
struct StartRequ {
  int64_t MS = 0;
  std::string UID, Cmd;
  Bytes Body;
  std::string KSUID;
  static constexpr std::string_view kName = "StartRequ";
  static constexpr auto kFields = std::make_tuple(
      codec::field("MS", &StartRequ::MS, kOmitEmpty), codec::field("UID", &StartRequ::UID, kOmitEmpty),
      codec::field("Cmd", &StartRequ::Cmd, kOmitEmpty),
      codec::field("Body", &StartRequ::Body, kOmitEmpty),
      codec::field("KSUID", &StartRequ::KSUID, kOmitEmpty));
};

// "/push": per written ID, its PushDataDef encoded with the body codec.
struct PushRequ {
  std::map<std::string, Bytes> Data;
  static constexpr std::string_view kName = "PushRequ";
  static constexpr auto kFields = std::make_tuple(codec::field("Data", &PushRequ::Data, kOmitEmpty));
};

// The public part of one written ID, passed to the clients unchanged.
struct PushDataDef {
  Ref<modbridge::PutRequKey> Requ;
  Ref<modbridge::PutRespKey> Resp;
  std::string ID;
  static constexpr std::string_view kName = "PushDataDef";
  static constexpr auto kFields = std::make_tuple(
      codec::field("Requ", &PushDataDef::Requ, kOmitEmpty),
      codec::field("Resp", &PushDataDef::Resp, kOmitEmpty), codec::field("ID", &PushDataDef::ID, kOmitEmpty));
};

}  // namespace quorbex::proto
