#include "internal/api/node.h"

namespace quorbex::api {

ApiNode::ApiNode() : links_{&fleet_, &gateways_, &trigger_, nullptr} {}

ApiNode::~ApiNode() {
  if (scripts_) scripts_->join();
}

Error ApiNode::Configure(NodeOptions o) {
  if (o.enterPwd.empty()) return Error("empty enterPwd");
  if (o.io.empty()) return Error("no I/O executor");
  std::lock_guard lk(mu_);
  if (configured_) return Error("configured already");
  if (!scripts_) scripts_ = std::make_unique<boost::asio::thread_pool>(o.scriptThreads > 0 ? o.scriptThreads : 1);
  links_.metrics = o.metrics.get();
  opts_ = std::move(o);
  configured_ = true;
  return {};
}

bool ApiNode::Configured() const {
  std::lock_guard lk(mu_);
  return configured_;
}

boost::asio::thread_pool& ApiNode::ScriptThreads() {
  std::lock_guard lk(mu_);
  if (!scripts_) scripts_ = std::make_unique<boost::asio::thread_pool>(1);
  return *scripts_;
}

void ApiNode::SetEvaluator(EvalLang lang, Evaluator ev) {
  std::lock_guard lk(mu_);
  eval_[static_cast<size_t>(lang)] = std::move(ev);
}

Evaluator ApiNode::EvaluatorFor(EvalLang lang) const {
  std::lock_guard lk(mu_);
  return eval_[static_cast<size_t>(lang)];
}

void ApiNode::SetEvalTimeout(std::chrono::milliseconds limit) {
  evalTimeoutMs_.store(limit.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds ApiNode::EvalTimeout() const {
  return std::chrono::milliseconds(evalTimeoutMs_.load(std::memory_order_relaxed));
}

}  // namespace quorbex::api
