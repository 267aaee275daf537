#include "bench/support/session.h"

#include <chrono>

#include "bench/support/wsclient.h"
#include "common/base/login_record.h"
#include "common/codec/json.h"

namespace quorbex::bench {

std::string SignedRecord(const std::string& uid, const std::string& key) {
  base::LoginRequ2ws r;
  r.UID = uid;
  r.DBToken = "bench-" + uid;
  r.Info = "bench";
  r.TimestampMicro = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  r.Token = base::LoginToken(r, key);
  return codec::json::Marshal(r);
}

bool HasError(std::string_view json) {
  size_t p = json.find("\"Error\":\"");
  return p != std::string_view::npos && p + 9 < json.size() && json[p + 9] != '"';
}

bool OpenSession(int fd, const std::string& record) {
  std::string time, login;
  if (!SendAll(fd, ClientFrame("x") + ClientFrame(record))) return false;
  if (!ReadFrame(fd, time) || time.find("ISO8601") == std::string::npos || HasError(time)) return false;
  return ReadFrame(fd, login) && !HasError(login);
}

std::string CallFrame(const std::string& cmd, const std::string& body) {
  return ClientFrame("{\"Call\":{\"Cmd\":\"" + cmd + "\",\"Body\":" + body + "}}");
}

}  // namespace quorbex::bench
