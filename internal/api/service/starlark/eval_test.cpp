// "/eval" with Starlark source through the api's RPC server, after the engine registered itself.
#include <gtest/gtest.h>

#include <chrono>

#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/node.h"
#include "internal/api/service/hostbind/limits.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/server.h"
#include "internal/api/service/builtins.h"
#include "internal/api/service/native/extensions.h"
#include "internal/api/service/starlark/register.h"
#include "starlark/compile/compile.h"
#include "tests/support/process.h"

namespace quorbex::api::starlark {
namespace {

using namespace std::chrono_literals;

// What the api program's Starlark engine shows scripts: the builtins reach the node's gateways.
Env ApiEnv(api::ApiNode& node) {
  return Env{service::ScriptBuiltin(&node.gateways()), api::native::PluginName2StructInterfaceHost(),
             node.options().scriptMemory};
}

TEST(StarlarkEvalHandler, EvaluatesThroughTheApi) {
  api::ApiNode node;
  node.engines().Add(NewEngine(ApiEnv(node)));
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
  node.engines().Add(NewEngine(ApiEnv(node)));
  const std::string big = "(1 << 500) * (1 << 500) * (1 << 100)";
  auto bytes = sl::CompileStarlark(
      "def config(i):\n  return {}\n"
      "def public(i):\n  return {}\n"
      "def tofloat(i):\n  return float(" + big + ")\n"
      "def mixed(i):\n  return " + big + " + 0.5\n"
      "def half(i):\n  return {'half': 1 / 2}\n"
      "module2exports = {'json': {'main': config}, 'public': {'main': public},\n"
      "  'usr/tofloat': {'main': tofloat}, 'usr/mixed': {'main': mixed}, 'usr/half': {'main': half}}\n",
      sl::CompileOptions{});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  api::script::Installed next;
  codec::Value pub;
  std::string printed;
  ASSERT_TRUE(InstallStarlark(Env{}, bytes.value(), db::DBOperate::DBOperateForInit({}), next, pub,
                              [&](const std::string& l) { printed += l; }))
      << printed;
  next.type = api::script::ScriptType::scriptStarlark;
  node.dispatch().Install(std::move(next));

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


// One node with a small memory bound, and a bundle whose "hog" command allocates without end.
class StarlarkBounds : public testing::Test {
 protected:
  void SetUp() override {
    node_.SetEvalTimeout(30s);  // the memory bound, not the time limit, ends these runs
    addr_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    api::NodeOptions o;
    o.addr = addr_;
    o.enterPwd = "pwd";
    o.io = io_.executors();
    o.scriptThreads = 2;
    o.scriptMemory = size_t{32} << 20;
    ASSERT_FALSE(node_.Configure(std::move(o)));
    node_.engines().Add(NewEngine(ApiEnv(node_)));  // after Configure: the engine takes the node's bound
    auto bytes = sl::CompileStarlark(
        "def config(i):\n  return {}\n"
        "def public(i):\n  return {}\n"
        "def hog(i):\n  l = []\n  for k in range(1 << 30):\n    l.append(str(k))\n"
        "def ok(i):\n  return {'ok': len(str(list(range(1000))))}\n"
        "module2exports = {'json': {'main': config}, 'public': {'main': public},\n"
        "  'usr/hog': {'main': hog}, 'usr/ok': {'main': ok}}\n",
        sl::CompileOptions{});
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    api::script::Installed next;
    codec::Value pub;
    std::string printed;
    ASSERT_TRUE(InstallStarlark(ApiEnv(node_), bytes.value(), db::DBOperate::DBOperateForInit(node_.links()), next, pub,
                                [&](const std::string& l) { printed += l; }))
        << printed;
    next.type = api::script::ScriptType::scriptStarlark;
    node_.dispatch().Install(std::move(next));
    api::service::ServeGRPC(node_);
    c_ = rpc::ARPCDial(clients_.at(0).get_executor(), addr_);
  }
  void TearDown() override {
    if (c_) c_->Stop();
    api::service::StopGRPC(node_);
    clients_.Stop();
    io_.Stop();
  }
  std::string EvalLog(const std::string& src) {
    proto::EvalRequ req;
    req.Starlark = src;
    proto::EvalResp resp;
    if (Error e = rpc::CallBlocking(c_, "/eval", req, resp, 30s)) return "call failed: " + e.text();
    return resp.Log;
  }
  std::string CallBody(const std::string& cmd) {
    proto::CallRequ req;
    req.UID = "u1";
    req.Cmd = cmd;
    req.Body.assign("{}");
    proto::CallResp resp;
    if (Error e = rpc::CallBlocking(c_, "/call", req, resp, 30s)) return "call failed: " + e.text();
    return std::string(resp.Body);
  }

  api::ApiNode node_;
  rpc::IoPool io_{1}, clients_{1};
  std::string addr_;
  rpc::ClientPtr c_;
};

TEST_F(StarlarkBounds, AnEvaluationOverTheBoundFailsAndTheNodeServesOn) {
  // Growth through many small values, one large value, a dict, GMP integers, and doubling.
  const char* bodies[] = {
      "  l = []\n  for k in range(1 << 30):\n    l.append(k)\n",
      "  return len('x' * (1 << 29))\n",
      "  d = {}\n  for k in range(1 << 30):\n    d[k] = str(k)\n",
      "  b = 1 << 500\n  for k in range(7):\n    b = b * b\n  return len([b + k for k in range(1 << 20)])\n",
      "  s = 'xy'\n  for k in range(60):\n    s = s + s\n",
  };
  for (const char* b : bodies) {
    SCOPED_TRACE(b);
    auto start = std::chrono::steady_clock::now();
    std::string log = EvalLog(std::string("def main(i):\n") + b);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_NE(log.find("script memory limit exceeded (32 MiB)"), std::string::npos) << log;
    EXPECT_NE(EvalLog("def main(i):\n  return 6 * 7\n").find("\n42\n"), std::string::npos);
  }  // Values that fit are made, also where the result grows step by step.
  struct Fits {
    const char* body;
    const char* result;
  } fits[] = {
      {"  return len(','.join(['abcdefgh'] * 1500000))\n", "\n13499999\n"},
      {"  s = 'x' * (12 << 20)\n  return len(s + 'y')\n", "\n12582913\n"},
      {"  return len(('ab' * (2 << 20)).replace('a', 'cd'))\n", "\n6291456\n"},
  };
  for (const auto& f : fits) {
    SCOPED_TRACE(f.body);
    std::string log = EvalLog(std::string("def main(i):\n") + f.body);
    EXPECT_NE(log.find(f.result), std::string::npos) << log;
  }
}

TEST_F(StarlarkBounds, ACallOverTheBoundFailsAndItsInstanceIsReplaced) {
  EXPECT_NE(CallBody("ok").find("\"ok\""), std::string::npos);
  for (int k = 0; k < 2; ++k) {
    std::string body = CallBody("hog");
    EXPECT_NE(body.find("script memory limit exceeded (32 MiB)"), std::string::npos) << body;
    body = CallBody("ok");
    EXPECT_NE(body.find("\"ok\""), std::string::npos) << body;
  }
  EXPECT_EQ(node_.dispatch().mainInuse(), 0);
}

TEST_F(StarlarkBounds, LongBuiltInsStopAtTheTimeLimit) {
  node_.SetEvalTimeout(1s);
  // Each is one call of a built-in on a value of a few MB that runs for many seconds.
  const char* bodies[] = {
      "  big = [0] * 1000\n  return len(sorted([big] * 100000))\n",
      "  a = [[0] * 10000] * 100000\n  b = [[0] * 10000] * 100000\n  return a == b\n",
      "  l = [[0] * 10000] * 100000\n  return ([0] * 9999 + [1]) in l\n",
      "  l = [[0] * 10000] * 100000\n  return l < [[0] * 10000] * 100001\n",
  };
  for (const char* b : bodies) {
    SCOPED_TRACE(b);
    auto start = std::chrono::steady_clock::now();
    std::string log = EvalLog(std::string("def main(i):\n") + b);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_NE(log.find("Starlark computation cancelled: script timeout"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace quorbex::api::starlark
