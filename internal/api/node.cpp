/*
 * Builds the state an api node shares and hands it out under one mutex. Configure sizes the script
 * pool and the two slot bounds from its options, once. An accessor called earlier creates its
 * object with a default size, and Configure then keeps that object, so the options' limits apply
 * only if Configure comes first.
 */
#include "internal/api/node.h"

#include "internal/api/service/hostbind/limits.h"

namespace quorbex::api {

ApiNode::ApiNode() : links_{&fleet_, &gateways_, &trigger_, nullptr} {}

// The script threads end first: a job still running may use the rest of the node.
ApiNode::~ApiNode() { scripts_.reset(); }

Error ApiNode::Configure(NodeOptions o) {
  if (o.enterPwd.empty()) return Error("empty enterPwd");
  if (o.io.empty()) return Error("no I/O executor");
  std::lock_guard lk(mu_);
  if (configured_) return Error("configured already");
  if (!scripts_) scripts_ = std::make_unique<ScriptPool>(o.scriptThreads, o.scriptIdle);
  // The default is written back into o, so options() later shows the bound in force: 0 becomes 128
  // here.
  if (o.jsInstances <= 0) o.jsInstances = kDefaultJsInstances;
  if (!js_slots_) js_slots_ = std::make_unique<Slots>(o.jsInstances);
  if (o.scriptInstances <= 0) o.scriptInstances = kDefaultScriptInstances;
  if (!script_slots_) script_slots_ = std::make_unique<Slots>(o.scriptInstances);
  if (o.scriptMemory == 0) o.scriptMemory = hostbind::kDefaultScriptMemory;
  // Must precede the move, which empties o.metrics; the shared_ptr kept in opts_ then holds the
  // writer alive for this raw pointer.
  links_.metrics = o.metrics.get();
  opts_ = std::move(o);
  configured_ = true;
  return {};
}

bool ApiNode::Configured() const {
  std::lock_guard lk(mu_);
  return configured_;
}

ScriptPool& ApiNode::ScriptThreads() {
  std::lock_guard lk(mu_);
  if (!scripts_) scripts_ = std::make_unique<ScriptPool>(1);
  return *scripts_;
}

Slots& ApiNode::ScriptSlots() {
  std::lock_guard lk(mu_);
  if (!script_slots_) script_slots_ = std::make_unique<Slots>(kDefaultScriptInstances);
  return *script_slots_;
}

Slots& ApiNode::JsSlots() {
  std::lock_guard lk(mu_);
  if (!js_slots_) js_slots_ = std::make_unique<Slots>(kDefaultJsInstances);
  return *js_slots_;
}

void ApiNode::SetEvalTimeout(std::chrono::milliseconds limit) {
  // Relaxed is enough: the limit is a lone number that publishes no other data.
  evalTimeoutMs_.store(limit.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds ApiNode::EvalTimeout() const {
  return std::chrono::milliseconds(evalTimeoutMs_.load(std::memory_order_relaxed));
}

}  // namespace quorbex::api
