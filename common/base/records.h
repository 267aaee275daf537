#pragma once
// Records shared by the api and the gateway. Every field is always written, also when empty: a
// gateway reads `Keeps` as null when a login keeps no other connection.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec/record.h"

namespace quorbex::base {

// One logged-in connection, sent to every gateway so that it closes that UID's other
// connections; `PWD` is the connection's key.
struct LoginMsg {
  std::string PWD, DBToken, UID;
  std::vector<std::string> Keeps;
  static constexpr std::string_view kName = "LoginMsg";
  static constexpr auto kFields = std::make_tuple(
      codec::field("PWD", &LoginMsg::PWD, codec::kAlways),
      codec::field("DBToken", &LoginMsg::DBToken, codec::kAlways),
      codec::field("UID", &LoginMsg::UID, codec::kAlways),
      codec::field("Keeps", &LoginMsg::Keeps, codec::kAlways));
};

// `UID` stops watching `WATCHUID`; `Clear` drops every watch of `UID`.
struct UnWatch {
  std::string WATCHUID, UID;
  bool Clear = false;
  static constexpr std::string_view kName = "UnWatch";
  static constexpr auto kFields = std::make_tuple(
      codec::field("WATCHUID", &UnWatch::WATCHUID, codec::kAlways),
      codec::field("UID", &UnWatch::UID, codec::kAlways),
      codec::field("Clear", &UnWatch::Clear, codec::kAlways));
};

// Sent by a gateway on each of its connections to an api node before "/enter" (method
// "/gateway"): `ID` names the gateway process, the same on all its connections; `Conn` numbers its
// connections in the order they were made. The api sends its broadcasts to one connection per
// `ID`, the admitted one with the highest `Conn`, so a gateway that is connected twice to one
// node (a replaced connection still finishing its calls) gets each message once.
struct GatewayID {
  std::string ID;
  uint64_t Conn = 0;
  static constexpr std::string_view kName = "GatewayID";
  static constexpr auto kFields = std::make_tuple(codec::field("ID", &GatewayID::ID, codec::kAlways),
                                                  codec::field("Conn", &GatewayID::Conn, codec::kAlways));
};

// A failure a script raised on purpose, stamped with the MD5 of the installed bundle.
struct UserError {
  std::string MD5;
  int64_t Code = 0;
  std::string Error;
  static constexpr std::string_view kName = "UserError";
  static constexpr auto kFields = std::make_tuple(
      codec::field("MD5", &UserError::MD5, codec::kAlways),
      codec::field("Code", &UserError::Code, codec::kAlways),
      codec::field("Error", &UserError::Error, codec::kAlways));
};

// The error record of a call that failed other than by a script's own raise, stamped with the
// version text.
struct GRPCERRMSG {
  std::string Error, GitVer;
  static constexpr std::string_view kName = "GRPCERRMSG";
  static constexpr auto kFields = std::make_tuple(
      codec::field("Error", &GRPCERRMSG::Error, codec::kAlways),
      codec::field("GitVer", &GRPCERRMSG::GitVer, codec::kAlways));
};

}  // namespace quorbex::base
