// The machine: argument binding, the recursion rule, stack overflow, cancellation and the step
// limit, on programs written with the test assembler.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "starlark/ops.h"
#include "starlark/testing_asm.h"
#include "starlark/vm.h"

namespace quorbex::starlark {
namespace {

using testing::Asm;
using testing::FunctionDesc;
using testing::ProgramDesc;

std::shared_ptr<const Program> Build(const ProgramDesc& p) {
  std::string err;
  auto prog = Decode(Encode(p), &err);
  EXPECT_TRUE(prog) << err;
  return prog;
}

std::string Outcome(Thread& th, const Value& fn, std::vector<Value> pos, std::vector<std::pair<std::string, Value>> kw = {}) {
  try {
    return Repr(th.Call(fn, std::move(pos), std::move(kw)));
  } catch (const Error& e) {
    return "error: " + e.msg;
  }
}

// def f(a, b=2, *args, k, **kw): return (a, b, args, k, kw)
// def g(): return None;  def h(a): return a;  def h2(a, b=1): return a
ProgramDesc ParamsProgram() {
  ProgramDesc p;
  p.constants = {{2, "", 2}, {2, "", 1}};
  p.globals = {"f", "g", "h", "h2"};
  FunctionDesc f;
  f.name = "f";
  f.locals = {"a", "b", "k", "args", "kw"};
  f.num_params = 5;
  f.num_kwonly = 1;
  f.varargs = f.kwargs = true;
  f.max_stack = 5;
  f.code = Asm().Op(LOCAL, 0).Op(LOCAL, 1).Op(LOCAL, 3).Op(LOCAL, 2).Op(LOCAL, 4).Op(MAKETUPLE, 5).Op(RETURN).Code();
  FunctionDesc g;
  g.name = "g";
  g.max_stack = 1;
  g.code = Asm().Op(NONE).Op(RETURN).Code();
  FunctionDesc h;
  h.name = "h";
  h.locals = {"a"};
  h.num_params = 1;
  h.max_stack = 1;
  h.code = Asm().Op(LOCAL, 0).Op(RETURN).Code();
  FunctionDesc h2 = h;
  h2.name = "h2";
  h2.locals = {"a", "b"};
  h2.num_params = 2;
  p.funcs = {f, g, h, h2};
  Asm top;
  top.Op(CONSTANT, 0).Op(MANDATORY).Op(MAKETUPLE, 2).Op(MAKEFUNC, 0).Op(SETGLOBAL, 0);
  top.Op(MAKETUPLE, 0).Op(MAKEFUNC, 1).Op(SETGLOBAL, 1);
  top.Op(MAKETUPLE, 0).Op(MAKEFUNC, 2).Op(SETGLOBAL, 2);
  top.Op(CONSTANT, 1).Op(MAKETUPLE, 1).Op(MAKEFUNC, 3).Op(SETGLOBAL, 3);
  top.Op(NONE).Op(RETURN);
  p.top.code = top.Code();
  p.top.max_stack = 2;
  return p;
}

TEST(Machine, ArgumentBinding) {
  auto prog = Build(ParamsProgram());
  ASSERT_TRUE(prog);
  Thread th;
  starlark::Run run(prog, Value());
  run.Init(th);
  Value f = run.Global("f"), g = run.Global("g"), h = run.Global("h"), h2 = run.Global("h2");
  auto I = [](int64_t i) { return MakeInt(i); };
  struct Case {
    Value fn;
    std::vector<Value> pos;
    std::vector<std::pair<std::string, Value>> kw;
    std::string want;
  } cases[] = {
      {f, {I(1)}, {{"k", I(3)}}, "(1, 2, (), 3, {})"},
      {f, {I(1), I(5), I(6), I(7)}, {{"k", I(3)}, {"z", I(9)}}, "(1, 5, (6, 7), 3, {\"z\": 9})"},
      {f, {}, {{"k", I(3)}, {"a", I(4)}, {"b", I(8)}}, "(4, 8, (), 3, {})"},
      {f, {I(1)}, {}, "error: function f missing 1 argument (k)"},
      {f, {}, {}, "error: function f missing 2 arguments (a, k)"},
      {f, {I(1)}, {{"a", I(2)}, {"k", I(3)}}, "error: function f got multiple values for parameter \"a\""},
      {g, {I(1)}, {}, "error: function g accepts no arguments (1 given)"},
      {g, {}, {{"x", I(1)}}, "error: function g accepts no arguments (1 given)"},
      {h, {I(1), I(2)}, {}, "error: function h accepts 1 positional argument (2 given)"},
      {h, {}, {{"b", I(1)}}, "error: function h got an unexpected keyword argument \"b\""},
      {h2, {I(1), I(2), I(3)}, {}, "error: function h2 accepts at most 2 positional arguments (3 given)"},
      {h2, {I(4)}, {}, "4"},
      {I(3), {}, {}, "error: invalid call of non-function (int)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(th, c.fn, c.pos, c.kw), c.want);
}

// def f(): return f()   (the top level calls f)
ProgramDesc SelfCall(bool recursion) {
  ProgramDesc p;
  p.recursion = recursion;
  p.globals = {"f"};
  FunctionDesc f;
  f.name = "f";
  f.line = 2;
  f.max_stack = 1;
  f.code = Asm().Op(GLOBAL, 0).Op(CALL, 0).Op(RETURN).Code();
  f.lines = {0x0000 | (1u << 7) | (4u << 1)};  // pc 0 at 3:5
  p.funcs = {f};
  p.top.code = Asm().Op(MAKETUPLE, 0).Op(MAKEFUNC, 0).Op(SETGLOBAL, 0).Op(GLOBAL, 0).Op(CALL, 0).Op(RETURN).Code();
  p.top.max_stack = 1;
  return p;
}

TEST(Machine, RecursionIsRefusedUnlessTheProgramAllowsIt) {
  auto prog = Build(SelfCall(false));
  Thread th;
  starlark::Run run(prog, Value());
  try {
    run.Init(th);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Traceback(),
              "Traceback (most recent call last):\n"
              "  t.star:1:1: in <toplevel>\n"
              "  t.star:3:5: in f\n"
              "  t.star:3:5: in f\n"
              "Error: function f called recursively\n");
  }
}

TEST(Machine, UnboundedRecursionFailsCleanly) {
  auto prog = Build(SelfCall(true));
  Thread th;
  starlark::Run run(prog, Value());
  try {
    run.Init(th);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.msg, "Starlark stack overflow");
    EXPECT_GT(e.stack.size(), 100u);
  }
}

ProgramDesc Forever() {
  ProgramDesc p;
  Asm a;
  int l = a.Label();
  a.Bind(l).Jump(JMP, l);
  p.top.code = a.Code();
  p.top.max_stack = 0;
  return p;
}

TEST(Machine, CancellationFromAnotherThreadStopsALoop) {
  auto prog = Build(Forever());
  Thread th;
  starlark::Run run(prog, Value());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    th.Cancel("script timeout");
    th.Cancel("a later reason is ignored");
  });
  std::string msg;
  try {
    run.Init(th);
  } catch (const Error& e) {
    msg = e.msg;
  }
  canceller.join();
  EXPECT_EQ(msg, "Starlark computation cancelled: script timeout");
  // A cancelled thread refuses further calls at once.
  EXPECT_EQ(Outcome(th, *Universe("len"), {MakeString("x")}), "error: Starlark computation cancelled: script timeout");
}

TEST(Machine, StepLimit) {
  auto prog = Build(Forever());
  Thread th;
  th.max_steps = 1000;
  starlark::Run run(prog, Value());
  try {
    run.Init(th);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.msg, "Starlark computation cancelled: too many steps");
  }
}

TEST(Machine, ReturnInsideALoopReleasesTheIterator) {
  // def f(xs): for x in xs: return x      -- then xs.append must work again
  ProgramDesc p;
  p.globals = {"f"};
  FunctionDesc f;
  f.name = "f";
  f.locals = {"xs", "x"};
  f.num_params = 1;
  f.max_stack = 1;
  Asm a;
  int exit = a.Label();
  a.Op(LOCAL, 0).Op(ITERPUSH).Jump(ITERJMP, exit).Op(RETURN).Bind(exit).Op(ITERPOP).Op(NONE).Op(RETURN);
  f.code = a.Code();
  p.funcs = {f};
  p.top.code = Asm().Op(MAKETUPLE, 0).Op(MAKEFUNC, 0).Op(SETGLOBAL, 0).Op(NONE).Op(RETURN).Code();
  p.top.max_stack = 1;
  auto prog = Build(p);
  Thread th;
  starlark::Run run(prog, Value());
  run.Init(th);
  Value xs = MakeList({MakeInt(5)});
  EXPECT_EQ(Outcome(th, run.Global("f"), {xs}), "5");
  EXPECT_EQ(Outcome(th, GetAttr(th, xs, "append"), {MakeInt(6)}), "None");
  EXPECT_EQ(Repr(xs), "[5, 6]");
}


TEST(Machine, JumpsIntoTheMiddleOfCombinedInstructionsRunThemAlone) {
  // def f(c):
  //     l = []
  //     t = (c ? (a, b) : ("x", b))       -- the jump lands on the second of "local a; local b"
  //     (c ? l.append : l.append)(1)      -- the jump lands on the call of an attr
  //     return (t, l)
  ProgramDesc p;
  p.globals = {"f"};
  p.names = {"append"};
  p.constants = {{2, "", 1}, {2, "", 2}, {0, "x"}};
  FunctionDesc f;
  f.name = "f";
  f.locals = {"c", "a", "b", "l", "t"};
  f.num_params = 1;
  f.max_stack = 3;
  Asm a;
  int pair = a.Label(), second = a.Label(), bound = a.Label(), call = a.Label();
  a.Op(CONSTANT, 0).Op(SETLOCAL, 1).Op(CONSTANT, 1).Op(SETLOCAL, 2).Op(MAKELIST, 0).Op(SETLOCAL, 3);
  a.Op(LOCAL, 0).Jump(CJMP, pair).Op(CONSTANT, 2).Jump(JMP, second);
  a.Bind(pair).Op(LOCAL, 1).Bind(second).Op(LOCAL, 2).Op(MAKETUPLE, 2).Op(SETLOCAL, 4);
  a.Op(LOCAL, 0).Jump(CJMP, bound).Op(LOCAL, 3).Op(ATTR, 0).Jump(JMP, call);
  a.Bind(bound).Op(LOCAL, 3).Op(ATTR, 0).Bind(call).Op(CONSTANT, 0).Op(CALL, 1 << 8).Op(POP);
  a.Op(LOCAL, 4).Op(LOCAL, 3).Op(MAKETUPLE, 2).Op(RETURN);
  f.code = a.Code();
  p.funcs = {f};
  p.top.code = Asm().Op(MAKETUPLE, 0).Op(MAKEFUNC, 0).Op(SETGLOBAL, 0).Op(NONE).Op(RETURN).Code();
  p.top.max_stack = 1;
  auto prog = Build(p);
  Thread th;
  starlark::Run run(prog, Value());
  run.Init(th);
  EXPECT_EQ(Outcome(th, run.Global("f"), {True()}), "((1, 2), [1])");
  EXPECT_EQ(Outcome(th, run.Global("f"), {False()}), "((\"x\", 2), [1])");
}
}  // namespace
}  // namespace quorbex::starlark
