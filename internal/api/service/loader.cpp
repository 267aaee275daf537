#include "internal/api/service/loader.h"

#include <iostream>

#include "common/base/log.h"
#include "common/baseservice/updatefile/updatefile.h"
#include "common/codec/json.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/global/publickeys.h"
#include "internal/api/node.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/server.h"

namespace quorbex::api::service {

using script::ScriptType;

Loader::Loader(ApiNode& node, LoaderOptions o) : node_(node), opt_(std::move(o)) {
  if (!opt_.stop) opt_.stop = [&node] { StopGRPC(node); };
  if (!opt_.serve) opt_.serve = [&node] { ServeGRPC(node); };
  if (!opt_.unregister) opt_.unregister = [&node] { ServiceDiscoverUnRegister(node); };
}

Loader::~Loader() {
  stop_ = true;
  if (task_.joinable()) task_.join();
}

void Loader::Start() { task_ = std::thread([this] { Run(); }); }

void Loader::Print(const std::string& line) {
  last_line_ = line;
  if (opt_.print) opt_.print(line);
  else std::cout << line << std::endl;
}

bool Loader::Sleep() { return SleepFor(opt_.poll); }

bool Loader::SleepFor(std::chrono::milliseconds d) {
  // In small steps, so that a stopping loader ends soon.
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(50)));
  }
  return !stop_;
}

bool Loader::WaitChange(int& order) {
  while (!stop_) {
    opt_.json->IsDifferent();
    auto [differs, n] = opt_.main->IsDifferent();
    if (differs) {
      order = n;
      return true;
    }
    if (!Sleep()) return false;
  }
  return false;
}

void Loader::Run() {
  int order = -1;
  if (!WaitChange(order)) return;
  order = -1;
  for (;;) {
    auto bytes = opt_.main->GetBytes();
    if (!bytes || bytes->empty()) {
      Print("main bytes is nil");
    } else {
      auto json = opt_.json->GetBytes();
      std::string md5 = opt_.main->Md5();
      if (!Install(*bytes, json && !json->empty() ? json.get() : nullptr, order, md5) && !stop_) {
        // The reason is the engine's own line (with its position in the bundle, where it gives one).
        bool serving = node_.dispatch().mainType() != ScriptType::scriptNone;
        log::error()
            .str("md5", md5)
            .err(last_line_)
            .msg(serving ? "api: the new bundle \"main\" was not installed; the bundle installed before keeps serving"
                         : "api: the new bundle \"main\" was not installed; no bundle serves until one installs");
      }
    }
    if (!WaitChange(order)) return;
  }
}

bool Loader::Install(const std::string& bytes, const std::string* jsonText, int order, const std::string& md5) {
  auto session = db::DBOperate::DBOperateForInit(node_.links());
  // What the bundle's own modules write is pushed with the installed bundle's keys.
  session->SetPublicKeys(node_.dispatch().Current()->publicKeys);
  if (jsonText) {
    codec::Value v;
    if (!codec::json::Unmarshal(*jsonText, v)) session->Json = std::move(v);
  }
  ScriptType type = script::testScriptType(bytes);
  script::Installed next;
  next.type = type;
  codec::Value pub;
  if (script::Engine* engine = node_.engines().For(type)) {
    const std::function<void(const std::string&)> print = [this](const std::string& l) { Print(l); };
    script::InstallInput in{bytes, session, node_.dispatch().mainType(), opt_.nativeDir, print};
    if (!engine->Install(in, next, pub)) return false;
    next.type = type;
  } else {
    Print("not support main type" + std::string(script::scriptType2string(type)));
    return false;
  }

  // The public table: a JSON round trip into a map from text to lists of texts.
  std::string text;
  if (Error e = codec::json::Encode(text, pub)) {
    Print("public.main() Marshal err:" + e.text());
    return false;
  }
  global::PublicKeyTable table;
  if (Error e = codec::json::Unmarshal(text, table)) {
    Print("public.main() Unmarshal err:" + e.text());
    return false;
  }
  Print(text);

  if (order == 1) {
    log::info().msg("api update script main update");
  } else if (order != -1) {
    log::info().msg("api update script slave update");
    // Calls that reach a node after it stopped serving fail: leave the ring first, and stop once
    // the gateways had time to send this node's users elsewhere.
    opt_.unregister();
    (void)SleepFor(opt_.drain);
    opt_.stop();
  }

  // The swap: once nothing is lent; the public keys and the MD5 are the new bundle's own.
  next.publicKeys = std::move(table);
  next.md5 = md5;
  while (!node_.dispatch().TryInstall(next)) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  if (order == 1) {
    log::info().msg("api update script main put");
    while (Error e = opt_.main->Put()) {
      Print("==httpMain.Put==" + e.text());
      if (!Sleep()) return true;
    }
    log::info().msg("api update script main ok");
  } else if (order != -1) {
    log::info().msg("api update script slave wait main");
    for (;;) {
      auto t = opt_.main->Trace("");
      if (t && t->Put != 0) break;
      if (!Sleep()) return true;
    }
    log::info().msg("api update script slave ok");
    opt_.serve();
  }
  log::info().str("Type", script::scriptType2string(node_.dispatch().mainType())).str("md5", md5).msg(
      "api using script");
  return true;
}

}  // namespace quorbex::api::service
