// The one-shot evaluation run behind "/eval": a fresh interpreter, a time limit, and a log that
// collects everything the run says.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "internal/api/service/hostbind/evallog.h"
#include "internal/api/service/js/runtime.h"
#include "internal/api/service/js/worker.h"

namespace quorbex::api::js {

namespace {

// Lives on the worker's stack for one run and is reached from native code through Runtime::owner.
// The deadline is a fixed point in time, so the cookie fill and the limit thread count against the
// same budget.
struct EvalState {
  const EvalOptions* opt;
  std::chrono::steady_clock::time_point deadline;
};

// CmdUidKsuidInfoWatchuidRequ(cmd, uid, ksuid, info, watchuid, requ)
bool FillNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return Guard(cx, [&] {
    auto* st = static_cast<EvalState*>(Runtime::From(cx)->owner);
    std::string t[5];
    // Missing, null and undefined arguments all become empty text, so a call with just
    // ('buy-gold_g', 'u') gives t = {"buy-gold_g", "u", "", "", ""}.
    for (unsigned i = 0; i < 5; ++i) t[i] = args.get(i).isNullOrUndefined() ? std::string() : ToText(cx, args.get(i));
    codec::Value requ = ToHost(cx, args.get(5), false);
    if (!requ.is_null() && !requ.is_map()) throw hostbind::ArgError("requ must be an object");
    if (!st->opt->fill) throw hostbind::ArgError("CmdUidKsuidInfoWatchuidRequ is not available here");
    // An omitted or null requ reaches fill as an empty map; anything else that isn't an object was
    // refused above.
    st->opt->fill(t[0], t[1], t[2], t[3], t[4], requ.is_map() ? requ.as_map() : codec::Map{}, st->deadline);
    args.rval().setUndefined();
    return true;
  });
}

// Each stage logs its failure and returns, while host errors that are raised pass through to the
// caller. The native function must be defined before the source is evaluated, because scripts call
// it at top level.
void Run(Runtime& rt, const std::string& src, const LogSink& log, const std::shared_ptr<modbridge::Input>& in,
         const EvalOptions& opt) {
  JSContext* cx = rt.cx();
  if (!JS_DefineFunction(cx, rt.global(), "CmdUidKsuidInfoWatchuidRequ", &FillNative, 6, 0)) {
    std::cout << "set CmdUidKsuidInfoWatchuidRequ err: " << rt.Failure().text() << std::endl;
    return;
  }
  // Top-level code runs here, so the session is already filled when the input is wrapped for main
  // further down.
  if (Error e = rt.Evaluate(src)) {
    log(e.text() + "\n");
    return;
  }
  JS::RootedValue main(cx);
  if (!JS_GetProperty(cx, rt.global(), "main", &main)) {
    log(rt.Failure().text() + "\n");
    return;
  }
  if (main.isUndefined()) {
    log("not found main\n");
    return;
  }
  if (!main.isObject() || !JS::IsCallable(&main.toObject())) {
    log("main isn't callable\n");
    return;
  }
  if (rt.SetBuiltinAndG(opt.env)) return;

  // Scoped to the rest of the function, so the cost line follows the result or error text on every
  // way out, and is also written when a raised error unwinds.
  hostbind::CostGuard cost(log);
  log(hostbind::kRunLine);
  JS::RootedValue arg(cx);
  if (!ToJS(cx, hostbind::WrapInput(in), &arg)) {
    log(rt.Failure().text() + "\n");
    return;
  }
  JS::RootedValue r(cx);
  if (Error e = rt.Call(main, JS::HandleValueArray(arg), &r)) {
    log(e.text() + "\n");
    return;
  }
  log(hostbind::kReturnLine);
  if (r.isNullOrUndefined()) {
    log("CodeRespExportFail\n");
    return;
  }
  codec::Value v;
  try {
    // An ExportError carries its own text; for a pending or stopped script the text has to be
    // fetched from the runtime.
    v = ToHost(cx, r, false);
  } catch (const ExportError& e) {
    log(std::string(e.what()) + "\n");
    return;
  } catch (const ScriptPending&) {
    log(rt.Failure().text() + "\n");
    return;
  } catch (const ScriptStopped&) {
    log(rt.Failure().text() + "\n");
    return;
  }
  auto json = hostbind::IndentedJSON(v);
  log((json.ok() ? *json : json.error().text()) + "\n");
}

}  // namespace

void RunJS(const std::string& src, const LogSink& log, const std::shared_ptr<modbridge::Input>& in,
           const EvalOptions& opt) {
  Worker worker;
  worker.Run([&] {
    Runtime rt(opt.env.memoryLimit);
    if (rt.init_error()) {
      log(rt.init_error().text() + "\n");
      return;
    }
    // The clock starts once the interpreter is built, so its construction doesn't use up the
    // script's time.
    EvalState st{&opt, std::chrono::steady_clock::now() + opt.timeout};
    rt.owner = &st;
    // The time limit only interrupts the interpreter; the run then ends wherever it is.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread limit([&] {
      std::unique_lock lk(mu);
      // False means the deadline passed with done still unset; a finished run wakes the thread
      // early and leaves the interpreter alone.
      if (!cv.wait_until(lk, st.deadline, [&] { return done; })) {
        rt.stop = true;
        JS_RequestInterruptCallback(rt.cx());
      }
    });
    // Declared last, so it is destroyed first: the thread is joined before cv, mu, st and rt,
    // which it uses, go away. This also covers a raise out of Run, where destroying a joinable
    // std::thread would end the process.
    struct StopLimit {
      std::mutex& mu;
      std::condition_variable& cv;
      bool& done;
      std::thread& t;
      ~StopLimit() {
        {
          // Setting done under the mutex keeps the notification from falling between the waiter's
          // check and its sleep.
          std::lock_guard lk(mu);
          done = true;
        }
        cv.notify_one();
        t.join();
      }
    } stop_limit{mu, cv, done, limit};
    Run(rt, src, log, in, opt);
  });
}

// Everything is taken by value because the detached thread outlives this call. done runs on that
// thread, with a null pointer on success or the raised error.
void StartJS(std::string src, LogSink log, std::shared_ptr<modbridge::Input> in, EvalOptions opt,
             std::function<void(std::exception_ptr)> done) {
  std::thread([src = std::move(src), log = std::move(log), in = std::move(in), opt = std::move(opt),
               done = std::move(done)] {
    std::exception_ptr err;
    try {
      RunJS(src, log, in, opt);
    } catch (...) {
      err = std::current_exception();
    }
    done(err);
  }).detach();
}

void RunJS(const std::string& src, std::string& log, const std::shared_ptr<modbridge::Input>& in,
           const EvalOptions& opt) {
  RunJS(src, LogSink([&log](std::string_view t) { log.append(t); }), in, opt);
}

}  // namespace quorbex::api::js
