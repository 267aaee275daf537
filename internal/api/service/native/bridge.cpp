/*
 * Runs a plug-in's entry function on a plug-in Input built from the api's own. RunEntry copies the
 * request's fields over, attaches an InputHost and calls the entry; each operation the entry then
 * uses goes through that host, which converts the values and calls the matching function of the
 * api's Input. Option chains work through small bridge objects that own the api's option. Errors
 * travel back the same way and get the api's types in RunEntry, while protectNativeFunc turns
 * whatever is thrown into an Error result.
 */
#include "internal/api/service/native/bridge.h"

#include "internal/api/db/raise.h"
#include "internal/api/service/native/convert.h"

namespace quorbex::api::native {

namespace {

// Reports an operation the api's Input left unset by its name, as in "Input operation Log is not
// bound". Unless the entry catches it, RunEntry makes a NativeFault of it.
[[noreturn]] void Unbound(const char* op) {
  throw std::logic_error(std::string("Input operation ") + op + " is not bound");
}

// Owns the api's option, so it does not depend on the InputHost that made it. The calls hand
// nothing back: options given in a row all act on the same o_.
class GetOptBridge : public plugin::detail::GetOptOps {
 public:
  explicit GetOptBridge(modbridge::GetOpt o) : o_(std::move(o)) {}
  void Max(uint32_t num, int64_t v) override { o_.Max(num, v); }
  void Min(uint32_t num, int64_t v) override { o_.Min(num, v); }
  void Range(int32_t v) override { o_.Range(v); }
  void Search(const std::string& v) override { o_.Search(v); }
  void Random(uint32_t v) override { o_.Random(v); }
  void Sum() override { o_.Sum(); }
  void Len() override { o_.Len(); }
  void Unique() override { o_.Unique(); }
  void Group() override { o_.Group(); }
  void Link(const std::vector<std::string>& slaves) override { o_.Link(slaves); }

 private:
  modbridge::GetOpt o_;
};

// The counterpart for writes, with the same ownership of o_.
class PutOptBridge : public plugin::detail::PutOptOps {
 public:
  explicit PutOptBridge(modbridge::PutOpt o) : o_(std::move(o)) {}
  void Clear() override { o_.Clear(); }
  void List(int32_t val) override { o_.List(val); }
  void Link(const std::vector<std::string>& slaves) override { o_.Link(slaves); }

 private:
  modbridge::PutOpt o_;
};

// The operations of the plug-in's Input, forwarded to the api's.
class InputHost : public plugin::Host {
 public:
  explicit InputHost(modbridge::Input& in) : in_(in) {}

  [[noreturn]] void Throw(plugin::Input&, int64_t code, const std::string& msg) override {
    if (!in_.Throw) Unbound("Throw");
    // Expected to throw by itself; the line after it keeps the [[noreturn]] promise if the bound
    // function returns, since returning from here would be undefined behaviour.
    in_.Throw(code, msg);
    throw db::RaisedUserError(code, msg);  // a Throw never returns
  }
  void Log(plugin::Input&, const plugin::Value& v) override {
    if (!in_.Log) Unbound("Log");
    in_.Log(ToHost(v));
  }
  void Sleep(plugin::Input&, int64_t ms, const std::string& ksuid, const std::string& cmd,
             const plugin::Value& obj) override {
    if (!in_.Sleep) Unbound("Sleep");
    in_.Sleep(ms, ksuid, cmd, ToHost(obj));
  }
  plugin::GetOpt GetSubValAll(plugin::Input&, const std::string& id, const std::string& key) override {
    if (!in_.GetSubValAll) Unbound("GetSubValAll");
    return plugin::GetOpt(std::make_shared<GetOptBridge>(in_.GetSubValAll(id, key)));
  }
  void GetAndLock(plugin::Input& p) override {
    if (!in_.GetAndLock) Unbound("GetAndLock");
    in_.GetAndLock();
    // The call may have put another record into the api's Input; without this the entry would go
    // on reading the one from before the lock.
    Sync(p);
  }
  plugin::Ref<plugin::PutAndUnlockResp> DiscardAndUnlock(plugin::Input&) override {
    if (!in_.DiscardAndUnlock) Unbound("DiscardAndUnlock");
    return ToPlugin(in_.DiscardAndUnlock());
  }
  plugin::Ref<plugin::PutAndUnlockResp> PutAndUnlock(plugin::Input&) override {
    if (!in_.PutAndUnlock) Unbound("PutAndUnlock");
    return ToPlugin(in_.PutAndUnlock());
  }
  plugin::GetOpt GetSubVal(plugin::Input&, const std::string& id, const std::string& key,
                           const std::vector<std::string>& subs) override {
    if (!in_.GetSubVal) Unbound("GetSubVal");
    return plugin::GetOpt(std::make_shared<GetOptBridge>(in_.GetSubVal(id, key, subs)));
  }
  plugin::PutOpt PutSubVal(plugin::Input&, const std::string& id, const std::string& key,
                           const std::vector<std::string>& pairs) override {
    if (!in_.PutSubVal) Unbound("PutSubVal");
    return plugin::PutOpt(std::make_shared<PutOptBridge>(in_.PutSubVal(id, key, pairs)));
  }

  // GetResp as the api's session holds it, converted once per read.
  void Sync(plugin::Input& p) {
    // Only a different address leads to a conversion. seen_ starts as null, so an Input without a
    // record leaves p.GetResp at its default.
    if (in_.GetResp.get() != seen_) {
      seen_ = in_.GetResp.get();
      p.GetResp = ToPlugin(in_.GetResp);
    }
  }

 private:
  modbridge::Input& in_;
  const void* seen_ = nullptr;
};

}  // namespace

// input must not be null. config is what the entry sees as Json, hostConfig what the api's Input
// carries during the run.
plugin::Map RunEntry(plugin::Entry entry, const std::shared_ptr<modbridge::Input>& input,
                     const plugin::Value& config, const codec::Value& hostConfig) {
  // Assigning the install's configuration again would only write its reference count.
  const codec::Value& now = input->Json;
  // This tests for the same map object, not for equal contents: an equal copy is still assigned,
  // and so is a configuration that is not a map. Both is_map checks must come before as_map.
  if (!(now.is_map() && hostConfig.is_map() && &now.as_map() == &hostConfig.as_map())) {
    input->Json = hostConfig;
  }
  plugin::Input p;
  p.UID = input->UID;
  p.KSUID = input->KSUID;
  p.Info = input->Info;
  p.WATCHUID = input->WATCHUID;
  if (!input->Requ.empty()) p.Requ = ToPlugin(input->Requ);
  p.Json = config;
  InputHost host(*input);
  // Fills GetResp before the entry starts and records its address, so that a later GetAndLock
  // converts only a new record.
  host.Sync(p);
  // host lives on this stack frame, so the entry must not use the Input's operations after it has
  // returned.
  p.host_ = &host;
  // Handlers are tried in order, so the specific ones must stay above std::exception, which keeps
  // only the text: a user error caught there would lose its code.
  try {
    return entry(p);
  } catch (const plugin::UserError& e) {
    throw db::RaisedUserError(e.Code, e.Error);
  } catch (const plugin::GRPCERRMSG& e) {
    throw db::RaisedGRPCErr(e.Error);
  } catch (const db::RaisedUserError&) {
    throw;
  } catch (const db::RaisedGRPCErr&) {
    throw;
  } catch (const modbridge::InputError&) {
    throw;
  } catch (const std::exception& e) {
    throw NativeFault(e.what());
  } catch (...) {
    throw NativeFault("native entry raised a value that is not a std::exception");
  }
}

// For callers that want a result instead of exceptions. The error's type and code are dropped
// here, and a std::exception with the text "x" becomes "panic: x"; a caller that has to tell
// errors apart needs RunEntry.
Result<plugin::Map> protectNativeFunc(plugin::Entry entry, const std::shared_ptr<modbridge::Input>& input,
                                      const plugin::Value& config, const codec::Value& hostConfig) {
  try {
    return RunEntry(entry, input, config, hostConfig);
  } catch (const std::exception& e) {
    return Error(std::string("panic: ") + e.what());
  } catch (...) {
    return Error("panic: unknown failure");
  }
}

}  // namespace quorbex::api::native
