#pragma once
// One call of a plug-in entry: the api's Input (the run's data session) shown to the plug-in as a
// plugin::Input whose operations forward to it, and every exception that leaves the entry turned
// into the api's own failure types at the call, so that nothing of a plug-in's types or
// unwinding goes further:
//   plugin::UserError   -> db::RaisedUserError (the caller gets the code and the text)
//   plugin::GRPCERRMSG  -> db::RaisedGRPCErr
//   the api's own raised failures (a Throw, misuse of the data operations) travel as they are;
//   anything else       -> NativeFault, an unexpected failure ("CodePanic:" for the caller).
#include <memory>
#include <stdexcept>

#include "common/base/error.h"
#include "include/quorbex/plugin.h"
#include "modbridge/input/input.h"

namespace quorbex::api::native {

class NativeFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets input's Json to hostConfig, shows the plug-in the input with config as its Json, calls the
// entry and returns its map.
plugin::Map RunEntry(plugin::Entry entry, const std::shared_ptr<modbridge::Input>& input,
                     const plugin::Value& config, const codec::Value& hostConfig);

// The same call with every raised failure turned into the error "panic: " + its text (the loader's
// calls of "json" and "public").
Result<plugin::Map> protectNativeFunc(plugin::Entry entry, const std::shared_ptr<modbridge::Input>& input,
                                      const plugin::Value& config = {}, const codec::Value& hostConfig = {});

}  // namespace quorbex::api::native
