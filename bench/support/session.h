#pragma once
// A client's session on a gateway's "/ws": the signed login record, the opening steps (ping
// phase, record, time reply, the api's login reply), and one command.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbex::bench {

// A login record for `uid` signed with `key` now, as JSON (what the login program hands out).
std::string SignedRecord(const std::string& uid, const std::string& key);
// On a connected and upgraded socket: ends the ping phase, sends `record`, reads the time reply
// and the login reply; false when either is missing or carries an error.
bool OpenSession(int fd, const std::string& record);
// Whether a reply record carries a non-empty "Error".
bool HasError(std::string_view json);
// The client frame of the command `cmd` with the JSON body `body`.
std::string CallFrame(const std::string& cmd, const std::string& body);

}  // namespace quorbex::bench
