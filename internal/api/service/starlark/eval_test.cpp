// "/eval" with Starlark source through the api's RPC server, after the engine registered itself.
#include <gtest/gtest.h>

#include <chrono>

#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "internal/api/service/server.h"
#include "internal/api/service/starlark/engine.h"
#include "tests/support/process.h"

namespace quorbex::starengine {
namespace {

using namespace std::chrono_literals;

TEST(StarlarkEvalHandler, EvaluatesThroughTheApi) {
  RegisterStarlarkEngine();
  rpc::IoPool io(1), clients(1);
  std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  ASSERT_FALSE(api::service::Configure({addr, "pwd", io.executors(), nullptr, 2}));
  api::service::ServeGRPC();
  auto c = rpc::ARPCDial(clients.at(0).get_executor(), addr);
  struct Case {
    const char* src;
    const char* prefix;  // the log up to the cost line
  } cases[] = {
      {"def main(i):\n  return json.encode({'a': [1]})\n",
       "↓↓↓↓↓↓↓↓↓↓ run\n↓↓↓↓↓↓↓↓↓↓ return value\n\"{\\\"a\\\":[1]}\"\n↑↑↑↑↑↑↑↑↑↑ script main cost: "},
      {"def main(i):\n  return i.Nope\n", "↓↓↓↓↓↓↓↓↓↓ run\nAttr Nope not in Input\n↑↑↑↑↑↑↑↑↑↑ script main cost: "},
      {"x = 1\n", "not found main\n"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.src);
    proto::EvalRequ req;
    req.Starlark = cs.src;
    proto::EvalResp resp;
    ASSERT_FALSE(rpc::CallBlocking(c, "/eval", req, resp, 20s));
    EXPECT_EQ(resp.Log.rfind(cs.prefix, 0), 0u) << resp.Log;
  }
  c->Stop();
  api::service::StopGRPC();
  clients.Stop();
  io.Stop();
}

}  // namespace
}  // namespace quorbex::starengine
