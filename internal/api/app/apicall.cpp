// apicall: sends one client command to an api node over RPC, as a gateway does for a client, and
// prints the reply body. For the demo and for operators trying a bundle.
//
//   apicall -addr 127.0.0.1:7001 -uid player:1 -cmd hello -body '{"n":5}'
#include <cstdio>
#include <string>

#include "common/base/flags.h"
#include "common/base/log.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/varflag/serviceaddr.h"

using namespace quorbex;

int main(int argc, char** argv) {
  std::string& addr = flags::String("addr", "127.0.0.1:7001", "the api node, ip:port");
  std::string& uid = flags::String("uid", "player:1", "the caller's UID");
  std::string& cmd = flags::String("cmd", "", "the command (module usr/ + cmd)");
  std::string& body = flags::String("body", "{}", "the call body, in the api's body codec (JSON by default)");
  int64_t& timeout = flags::Int("timeout", 20, "seconds to wait for the reply");
  flags::Parse(argc, argv);
  if (cmd.empty()) log::fatal().msg("please set cmd");
  if (!varflag::ServiceAddrProblem(addr).empty()) log::fatal().str("addr", addr).msg("bad addr");
  rpc::IoPool io(1);
  auto c = rpc::ARPCDial(io.at(0).get_executor(), addr);
  proto::CallRequ req;
  req.UID = uid;
  req.Cmd = cmd;
  req.Body.assign(body);
  proto::CallResp resp;
  Error e = rpc::CallBlocking(c, "/call", req, resp, std::chrono::seconds(timeout));
  c->Stop();
  io.Stop();
  if (e) {
    std::fprintf(stderr, "apicall: %s\n", e.text().c_str());
    return 1;
  }
  std::fwrite(resp.Body.data(), 1, resp.Body.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
