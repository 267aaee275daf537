/*
 * Prepares the bundle and command for each script engine and checks that a running system answers
 * them. EngineBundles fills in the file, the command and the text that marks its reply; Serving
 * then plays a client against each gateway port and uses IsReply to tell the answer from pushes
 * and errors. The command writes, so each successful probe changes the data of player:probe.
 */
#include "bench/support/engine.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <sstream>
#include <stdexcept>

#include "bench/support/session.h"
#include "bench/support/wsclient.h"
#include "tests/support/process.h"

namespace quorbex::bench {

std::string ProgramDir() { return QUORBEX_BIN_DIR; }

std::vector<EngineBundle> EngineBundles(const std::string& names, const std::string& work) {
  const std::string src = QUORBEX_SOURCE_DIR "/internal/api/service/";
  std::vector<EngineBundle> out;
  // Bundles come out in the order of the names given; a name listed twice gives two entries.
  std::stringstream ss(names == "all" ? std::string("native,js,lua,starlark") : names);
  for (std::string n; std::getline(ss, n, ',');) {
    EngineBundle e;
    e.name = n;
    e.body = "{\"n\":1}";
    if (n == "native") {
      // The sample bundle's "hello" adds n to the caller's coins.
      e.file = QUORBEX_SAMPLE_BUNDLE;
      e.json = R"({"greeting": "hello", "startCoins": 100})";
      e.cmd = "hello";
      e.key = "bag";
      e.sub = "coins";
      e.reply_marker = "\"coins\"";
    } else if (n == "js" || n == "lua" || n == "starlark") {
      // The engines' demo bundles (Starlark: one of ours): "add" adds n to the caller's gold.
      e.json = "{}";
      e.cmd = "add";
      e.key = "gold";
      e.sub = "g";
      e.reply_marker = "\"gold\"";
      if (n == "js") e.file = src + "js/testdata/demo.js";
      if (n == "lua") e.file = src + "lua/testdata/demo.lua";
      if (n == "starlark") {
        // The compiled program is written to the work folder, which must exist and be kept until
        // the bundle has been published.
        e.file = work + "/demo.sky";
        // Our own bundle: the engine's demo bundle fails on a sub-value never written ("").
        auto r = testsupport::RunProgram(
            {QUORBEX_BIN_DIR "/starlark", "compile", QUORBEX_SOURCE_DIR "/bench/support/testdata/add.star", e.file});
        if (r.exit_code != 0) throw std::runtime_error("starlark compile: " + r.output);
      }
    } else {
      throw std::runtime_error("unknown engine " + n + " (native, js, lua, starlark or all)");
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool IsPush(std::string_view payload) { return payload.find("\"KeySub\"") != std::string_view::npos; }

bool IsReply(const EngineBundle& e, std::string_view payload) {
  // Pushes are ruled out first, since a push of the written sub-key can hold the marker text too.
  return !IsPush(payload) && !HasError(payload) && payload.find(e.reply_marker) != std::string_view::npos;
}

bool Serving(const std::vector<uint16_t>& ports, const std::string& key, const EngineBundle& e) {
  using Clock = std::chrono::steady_clock;
  for (uint16_t port : ports) {
    bool ok = false;
    std::string last;
    for (auto end = Clock::now() + std::chrono::seconds(60); !ok && Clock::now() < end;) {
      int fd = Connect(port);
      std::string reply;
      // The steps run in order and stop at the first failure, so nothing is sent on a socket that
      // did not connect.
      ok = fd >= 0 && Handshake(fd, port, "/ws") && OpenSession(fd, SignedRecord("player:probe", key)) &&
           SendAll(fd, CallFrame(e.cmd, e.body));
      // The reply and the push of the write may come in either order.
      bool got = false;
      // Reads two frames at most: if the push comes first, the second should be the reply. A frame
      // that is not the reply is kept for the error message.
      for (int k = 0; ok && !got && k < 2; ++k) {
        got = ReadFrame(fd, reply) && IsReply(e, reply);
        if (!got) last = reply;
      }
      ok = ok && got;
      // Each attempt uses a new connection, closed here whether it succeeded or not.
      if (fd >= 0) ::close(fd);
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!ok) {
      // The first port that runs out of time ends the check, and later ports are not tried.
      std::fprintf(stderr, "gateway port %u: no reply to %s; last frame: %s\n", port, e.cmd.c_str(), last.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace quorbex::bench
