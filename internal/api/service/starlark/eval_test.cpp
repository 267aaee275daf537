// "/eval" with Starlark source through the api's RPC server, after the engine registered itself.
#include <gtest/gtest.h>

#include <chrono>

#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/node.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/server.h"
#include "internal/api/service/starlark/engine.h"
#include "starlark/compile/compile.h"
#include "tests/support/process.h"

namespace quorbex::starengine {
namespace {

using namespace std::chrono_literals;

TEST(StarlarkEvalHandler, EvaluatesThroughTheApi) {
  api::ApiNode node;
  RegisterStarlarkEngine(node);
  rpc::IoPool io(1), clients(1);
  std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  ASSERT_FALSE(node.Configure({addr, "pwd", io.executors(), nullptr, 2}));
  api::service::ServeGRPC(node);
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
  api::service::StopGRPC(node);
  clients.Stop();
  io.Stop();
}

// An int beyond float range made into a float is a script error like any other: "/eval" text
// and a "/call" of an installed bundle answer with it, and the node serves the next request.
TEST(StarlarkServing, IntTooLargeForAFloatFailsTheRequestAndTheNodeServesOn) {
  api::ApiNode node;
  RegisterStarlarkEngine(node);
  const std::string big = "(1 << 500) * (1 << 500) * (1 << 100)";
  auto bytes = starlark::CompileStarlark(
      "def config(i):\n  return {}\n"
      "def public(i):\n  return {}\n"
      "def tofloat(i):\n  return float(" + big + ")\n"
      "def mixed(i):\n  return " + big + " + 0.5\n"
      "def half(i):\n  return {'half': 1 / 2}\n"
      "module2exports = {'json': {'main': config}, 'public': {'main': public},\n"
      "  'usr/tofloat': {'main': tofloat}, 'usr/mixed': {'main': mixed}, 'usr/half': {'main': half}}\n",
      starlark::CompileOptions{});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  api::script::Installed next;
  codec::Value pub;
  std::string printed;
  ASSERT_TRUE(InstallStarlark(Env{}, bytes.value(), apidb::DBOperate::DBOperateForInit({}), next, pub,
                              [&](const std::string& l) { printed += l; }))
      << printed;
  next.type = api::script::ScriptType::scriptStarlark;
  api::script::MainDispatch().Install(std::move(next));

  rpc::IoPool io(1), clients(1);
  std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  ASSERT_FALSE(node.Configure({addr, "pwd", io.executors(), nullptr, 2}));
  api::service::ServeGRPC(node);
  auto c = rpc::ARPCDial(clients.at(0).get_executor(), addr);
  const std::string kTooLarge = "int too large to convert to float";
  struct Eval {
    std::string src;
    std::string part;  // a part of the log
  } evals[] = {
      {"def main(i):\n  return float(" + big + ")\n", kTooLarge},
      {"def main(i):\n  return '%g' % (" + big + ")\n", kTooLarge},
      {"def main(i):\n  return math.sqrt(" + big + ")\n", kTooLarge},
      {"def main(i):\n  return (" + big + ") / 3\n", "floating-point number too large"},
      {"def main(i):\n  return 3 / 4\n", "0.75"},
  };
  for (const auto& e : evals) {
    SCOPED_TRACE(e.src);
    proto::EvalRequ req;
    req.Starlark = e.src;
    proto::EvalResp resp;
    ASSERT_FALSE(rpc::CallBlocking(c, "/eval", req, resp, 20s));
    EXPECT_NE(resp.Log.find(e.part), std::string::npos) << resp.Log;
  }
  struct CallCase {
    const char* cmd;
    std::string part;  // a part of the reply body
  } calls[] = {
      {"tofloat", kTooLarge},
      {"half", "0.5"},
      {"mixed", kTooLarge},
      {"half", "0.5"},
  };
  for (const auto& cc : calls) {
    SCOPED_TRACE(cc.cmd);
    proto::CallRequ req;
    req.UID = "u1";
    req.Cmd = cc.cmd;
    req.Body.assign("{}");
    proto::CallResp resp;
    ASSERT_FALSE(rpc::CallBlocking(c, "/call", req, resp, 20s));
    EXPECT_NE(std::string(resp.Body).find(cc.part), std::string::npos) << std::string(resp.Body);
  }
  c->Stop();
  api::service::StopGRPC(node);
  clients.Stop();
  io.Stop();
}

}  // namespace
}  // namespace quorbex::starengine
