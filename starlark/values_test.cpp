// Values: text forms, equality and hashing, order, arithmetic, freezing and cycle collection.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "starlark/builtins.h"
#include "starlark/ops.h"
#include "starlark/vm.h"

namespace quorbex::starlark {
namespace {

Value I(int64_t i) { return MakeInt(i); }
Value F(double d) { return MakeFloat(d); }
Value S(const char* s) { return MakeString(s); }
Value Big(const char* dec) {
  mpz_t z;
  mpz_init_set_str(z, dec, 10);
  Value v = MpzToInt(z);
  mpz_clear(z);
  return v;
}

std::string Try(const std::function<Value()>& f) {
  try {
    return Repr(f());
  } catch (const Error& e) {
    return "error: " + e.msg;
  }
}

TEST(Values, FloatTextForms) {
  struct Case {
    double d;
    const char* repr;
  } cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.5, "1.5"}, {3.0, "3.0"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"}, {123456.0, "123456.0"}, {1234567.0, "1.234567e+06"}, {1e-4, "0.0001"},
      {1e-5, "1e-05"}, {1e308 * 10, "+inf"}, {-1e308 * 10, "-inf"}, {std::nan(""), "nan"},
      {1.2345678901234568e+29, "1.2345678901234568e+29"},
  };
  for (const auto& c : cases) EXPECT_EQ(Repr(F(c.d)), c.repr) << c.d;
}

TEST(Values, StringAndContainerTextForms) {
  Value cyclic = MakeList({I(1)});
  As<List>(cyclic)->elems.push_back(cyclic);
  Value d = MakeDict();
  DictSet(d, S("k"), MakeTuple({I(1)}));
  Value set = MakeSet();
  As<Dict>(set)->t.Insert(I(2), Hash(I(2)), Value());
  struct Case {
    Value v;
    const char* repr;
    const char* str;
  } cases[] = {
      {S("tab\there \"q\" \xc3\xa9"), "\"tab\\there \\\"q\\\" \xc3\xa9\"", "tab\there \"q\" \xc3\xa9"},
      {S("bad \xff byte"), "\"bad \\xff byte\"", "bad \xff byte"},
      {MakeBytes(std::string("\x01\x02" "3\xff", 4)), "b\"\\x01\\x023\\xff\"", "b\"\\x01\\x023\\xff\""},
      {MakeTuple({I(1)}), "(1,)", "(1,)"},
      {MakeTuple({}), "()", "()"},
      {cyclic, "[1, [...]]", "[1, [...]]"},
      {d, "{\"k\": (1,)}", "{\"k\": (1,)}"},
      {set, "set([2])", "set([2])"},
      {None(), "None", "None"},
      {Big("-1180591620717411303424"), "-1180591620717411303424", "-1180591620717411303424"},
      {*Universe("len"), "<built-in function len>", "<built-in function len>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Repr(c.v), c.repr);
    EXPECT_EQ(ToStr(c.v), c.str);
  }
  As<List>(cyclic)->elems.clear();  // break the cycle
}

TEST(Values, EqualValuesHashAlike) {
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {I(1), F(1.0), true},
      {Big("1180591620717411303424"), F(1180591620717411303424.0), true},
      {Big("1180591620717411303425"), F(1180591620717411303424.0), false},
      {I(-1), F(-1.0), true},
      {F(0.0), F(-0.0), true},
      {F(std::nan("")), F(std::nan("")), true},
      {S("a"), MakeBytes("a"), false},
      {True(), I(1), false},
      {MakeTuple({I(1), S("x")}), MakeTuple({F(1.0), S("x")}), true},
      {MakeTuple({I(1)}), MakeTuple({I(1), I(2)}), false},
      {MakeList({I(1)}), MakeList({I(1)}), true},
      {None(), None(), true},
      {I(Value::kSmallMax), Binary(MINUS, Binary(PLUS, I(Value::kSmallMax), I(1)), I(1)), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << Repr(c.a) << " == " << Repr(c.b);
    EXPECT_EQ(CompareOp(NEQ, c.a, c.b), !c.equal);
    if (c.equal && c.a.kind() != Kind::kList) {
      EXPECT_EQ(Hash(c.a), Hash(c.b)) << Repr(c.a);
    }
  }
  EXPECT_EQ(Try([] { return MakeInt(static_cast<int64_t>(Hash(MakeList()))); }), "error: unhashable type: list");
  Value d = MakeDict();
  EXPECT_EQ(Try([&] { DictSet(d, MakeDict(), I(1)); return None(); }), "error: unhashable type: dict");
}

TEST(Values, Order) {
  struct Case {
    uint8_t op;
    Value a, b;
    const char* want;
  } cases[] = {
      {LT, I(1), F(1.5), "True"},
      {LT, Big("123456789012345678901234567890"), Big("123456789012345678901234567891"), "True"},
      {GT, F(std::nan("")), F(1e308), "True"},
      {LT, S("abc"), S("abd"), "True"},
      {LT, S("Z"), S("a"), "True"},
      {LT, MakeList({I(1), I(2)}), MakeList({I(1), I(3)}), "True"},
      {GE, MakeTuple({I(1)}), MakeTuple({I(1), I(0)}), "False"},
      {LT, I(1), S("a"), "error: int < string not implemented"},
      {LT, MakeTuple({I(1), S("a")}), MakeTuple({I(1), I(2)}), "error: string < int not implemented"},
      {LE, MakeDict(), MakeDict(), "error: dict <= dict not implemented"},
  };
  for (const auto& c : cases) EXPECT_EQ(Try([&] { return Bool(CompareOp(c.op, c.a, c.b)); }), c.want);
}

TEST(Values, Arithmetic) {
  Value big = Big("1180591620717411303424");  // 1 << 70
  struct Case {
    uint8_t op;
    Value a, b;
    const char* want;
  } cases[] = {
      {PLUS, I(Value::kSmallMax), I(1), "4611686018427387904"},
      {PLUS, I(INT64_MAX), I(1), "9223372036854775808"},
      {MINUS, I(INT64_MIN), I(1), "-9223372036854775809"},
      {STAR, I(3037000500), I(3037000500), "9223372037000250000"},
      {SLASHSLASH, I(-7), I(2), "-4"},
      {PERCENT, I(-7), I(2), "1"},
      {PERCENT, I(7), I(-2), "-1"},
      {SLASHSLASH, Unary(UMINUS, big), I(3), "-393530540239137101142"},
      {PERCENT, big, I(-3), "-2"},
      {SLASH, I(7), I(2), "3.5"},
      {SLASH, big, I(1 << 20), "1.125899906842624e+15"},
      {SLASHSLASH, F(7.0), I(2), "3.0"},
      {PERCENT, F(-7.5), I(2), "0.5"},
      {LTLT, I(1), I(70), "1180591620717411303424"},
      {LTLT, I(-3), I(2), "-12"},
      {LTLT, I(-1), I(62), "-4611686018427387904"},
      {GTGT, big, I(69), "2"},
      {GTGT, I(-5), I(100), "-1"},
      {AMP, big, I(-1), "1180591620717411303424"},
      {PIPE, I(5), I(2), "7"},
      {CIRCUMFLEX, I(5), I(1), "4"},
      {SLASH, I(1), I(0), "error: floating-point division by zero"},
      {SLASHSLASH, I(1), I(0), "error: floored division by zero"},
      {PERCENT, big, I(0), "error: integer modulo by zero"},
      {PERCENT, F(1.0), F(0.0), "error: floating-point modulo by zero"},
      {LTLT, I(1), I(-1), "error: negative shift count: -1"},
      {LTLT, I(1), I(100000), "error: shift count too large: 100000"},
      {PLUS, I(1), S("a"), "error: unknown binary op: int + string"},
      {MINUS, S("a"), S("b"), "error: unknown binary op: string - string"},
      {PLUS, MakeList({I(1)}), MakeList({I(2)}), "[1, 2]"},
      {PLUS, MakeTuple({I(1)}), MakeTuple({I(2)}), "(1, 2)"},
      {STAR, S("ab"), I(3), "\"ababab\""},
      {STAR, I(2), MakeList({I(0)}), "[0, 0]"},
      {STAR, S("ab"), I(-1), "\"\""},
      {STAR, S("ab"), I(INT64_MAX), "error: repeat count 9223372036854775807 too large"},
      {PERCENT, S("%d%%"), I(5), "\"5%\""},
      {IN, S("b"), S("abc"), "True"},
      {IN, I(1), S("abc"), "error: 'in <string>' requires string as left operand, not int"},
      {IN, I(3), MakeTuple({I(1), I(3)}), "True"},
      {IN, MakeList(), MakeDict(), "False"},  // an unhashable value is not a key
      {IN, MakeList(), MakeSet(), "error: unhashable type: list"},
      {IN, I(98), MakeBytes("abc"), "True"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Try([&] { return Binary(c.op, c.a, c.b); }), c.want) << Repr(c.a) << " " << OpSymbol(c.op) << " " << Repr(c.b);
  }
  EXPECT_EQ(Try([] { return Unary(UMINUS, I(Value::kSmallMin)); }), "4611686018427387904");
  EXPECT_EQ(Try([] { return Unary(TILDE, I(5)); }), "-6");
  EXPECT_EQ(Try([] { return Unary(UMINUS, S("x")); }), "error: unknown unary op: - string");
  EXPECT_EQ(Try([] { return Unary(TILDE, F(1)); }), "error: unknown unary op: ~ float");
}

TEST(Values, IndexAndSlice) {
  Value l = MakeList({I(1), I(2), I(3)});
  Value s = S("Hello");
  struct Case {
    std::function<Value()> f;
    const char* want;
  } cases[] = {
      {[&] { return Index(l, I(-1)); }, "3"},
      {[&] { return Index(l, I(3)); }, "error: list index 3 out of range [-3:2]"},
      {[&] { return Index(MakeList(), I(0)); }, "error: index 0 out of range: empty list"},
      {[&] { return Index(l, S("x")); }, "error: list index: got string, want int"},
      {[&] { return Index(s, I(1)); }, "\"e\""},
      {[&] { return Index(MakeBytes("ab"), I(1)); }, "b\"b\""},
      {[&] { return Index(I(1), I(1)); }, "error: unhandled index operation int[int]"},
      {[&] { Value d = MakeDict(); return Index(d, S("k")); }, "error: key \"k\" not in dict"},
      {[&] { return Slice(s, None(), None(), I(-1)); }, "\"olleH\""},
      {[&] { return Slice(s, I(4), I(1), I(-2)); }, "\"ol\""},
      {[&] { return Slice(s, I(-100), I(100), None()); }, "\"Hello\""},
      {[&] { return Slice(l, None(), None(), I(2)); }, "[1, 3]"},
      {[&] { return Slice(l, None(), None(), I(0)); }, "error: zero is not a valid slice step"},
      {[&] { return Slice(l, S("a"), None(), None()); }, "error: invalid start index: got string, want int"},
      {[&] { return Slice(I(1), None(), None(), None()); }, "error: invalid slice operand int"},
      {[&] { return Slice(Value::Adopt(new Range(0, 10, 1)), I(2), I(8), I(3)); }, "range(2, 8, 3)"},
      {[&] { return Slice(Value::Adopt(new Range(0, 10, 2)), None(), None(), I(INT64_MAX)); }, "range(0, 10, 9223372036854775807)"},
      {[&] { SetIndex(l, I(-3), I(9)); return l; }, "[9, 2, 3]"},
      {[&] { SetIndex(MakeTuple({I(1)}), I(0), I(2)); return None(); }, "error: tuple value does not support item assignment"},
  };
  for (const auto& c : cases) EXPECT_EQ(Try(c.f), c.want);
}

TEST(Values, FrozenAndIteratedContainersRefuseChanges) {
  Thread th;
  Value l = MakeList({I(1)});
  Value d = MakeDict();
  DictSet(d, S("a"), I(1));
  auto call = [&](const Value& recv, const char* method, std::vector<Value> args) {
    return Try([&] { return th.Call(GetAttr(th, recv, method), std::move(args)); });
  };
  // While an iteration runs, the container refuses changes but can be read.
  Iterate(l, [&](const Value&) {
    EXPECT_EQ(call(l, "append", {I(2)}), "error: append: cannot append to list during iteration");
    EXPECT_EQ(Try([&] { SetIndex(l, I(0), I(5)); return None(); }), "error: cannot assign to element of list during iteration");
    EXPECT_EQ(call(l, "index", {I(1)}), "0");
  });
  Iterate(d, [&](const Value&) {
    EXPECT_EQ(Try([&] { DictSet(d, S("b"), I(2)); return None(); }), "error: cannot insert into hash table during iteration");
  });
  EXPECT_EQ(call(l, "append", {I(2)}), "None");
  Value set = MakeSet();
  Value outer = MakeTuple({l, d, set});
  Freeze(outer);
  EXPECT_EQ(call(set, "add", {I(1)}), "error: add: cannot insert into frozen hash table");
  EXPECT_TRUE(IsFrozen(l));
  EXPECT_EQ(call(l, "append", {I(3)}), "error: append: cannot append to frozen list");
  EXPECT_EQ(call(l, "pop", {}), "error: pop: cannot pop from frozen list");
  EXPECT_EQ(call(d, "pop", {S("a")}), "error: pop: cannot delete from frozen hash table");
  EXPECT_EQ(call(d, "setdefault", {S("a")}), "1");  // a read of a present key is no change
  EXPECT_EQ(Try([&] { DictSet(d, S("z"), I(1)); return None(); }), "error: cannot insert into frozen hash table");
  // Iterating a frozen container does not count as a change and does not lock it.
  Iterate(l, [&](const Value&) { EXPECT_EQ(l.obj()->iterating, 0); });
  EXPECT_EQ(Repr(outer), "([1, 2], {\"a\": 1}, set([]))");
}

TEST(Values, DictKeepsInsertionOrderThroughDeletesAndGrowth) {
  Value d = MakeDict();
  auto& t = As<Dict>(d)->t;
  for (int i = 0; i < 2000; ++i) DictSet(d, I(i), I(i * 2));
  for (int i = 0; i < 2000; i += 2) t.Erase(I(i), Hash(I(i)));
  DictSet(d, I(0), S("again"));
  EXPECT_EQ(t.live, 1001u);
  bool found;
  EXPECT_EQ(Repr(DictGet(d, I(1999), &found)), "3998");
  EXPECT_FALSE((DictGet(d, I(2), &found), found));
  EXPECT_EQ(Repr(DictGet(d, F(1.0), &found)), "2");  // 1.0 finds the key 1
  std::vector<Value> keys;
  Iterate(d, [&](const Value& k) { keys.push_back(k); });
  ASSERT_EQ(keys.size(), 1001u);
  EXPECT_EQ(Repr(keys[0]), "1");
  EXPECT_EQ(Repr(keys[999]), "1999");
  EXPECT_EQ(Repr(keys[1000]), "0");
}

TEST(Values, CyclesAreFreedWithTheirThread) {
  // Under the leak checker this test fails if the cycles survive the thread.
  Thread th;
  Heap::Scope scope(&th.heap());
  Value l = MakeList();
  As<List>(l)->elems.push_back(l);
  Value d = MakeDict();
  DictSet(d, S("self"), d);
  DictSet(d, S("list"), l);
}

}  // namespace
}  // namespace quorbex::starlark

namespace quorbex::starlark {
namespace {

// A host map from strings to values and a host list, as a bridge would offer them.
struct HostMap final : HostValue {
  std::vector<std::pair<std::string, Value>> m;
  std::string TypeName() const override { return "host.Map"; }
  bool IsMapping() const override { return true; }
  bool Get(const Value& k, Value* out) override {
    if (!IsString(k)) return false;
    for (auto& [n, v] : m) if (n == StrOf(k)) { *out = v; return true; }
    return false;
  }
  bool SetKey(const Value& k, const Value& v) override {
    if (!IsString(k)) return false;
    for (auto& [n, old] : m) if (n == StrOf(k)) { old = v; return true; }
    m.emplace_back(StrOf(k), v);
    return true;
  }
  std::vector<std::pair<Value, Value>> Items() override {
    std::vector<std::pair<Value, Value>> out;
    for (auto& [n, v] : m) out.emplace_back(MakeString(n), v);
    return out;
  }
};
struct HostList final : HostValue {
  std::vector<Value> e;
  std::string TypeName() const override { return "host.List"; }
  bool Iterable() const override { return true; }
  int64_t Length() override { return static_cast<int64_t>(e.size()); }
  Value At(int64_t i) override { return e[static_cast<size_t>(i)]; }
  bool SetKey(const Value& k, const Value& v) override { e[static_cast<size_t>(k.small())] = v; return true; }
};
// A null stand-in: false, hashable, and every attribute is itself.
struct HostNull final : HostValue {
  std::string TypeName() const override { return "UserNone"; }
  std::string Str() const override { return "UserNone"; }
  bool Truth() const override { return false; }
  uint64_t Hash() const override { return 0; }
  Value Attr(Thread&, std::string_view) override { return Value(this); }
};

TEST(Values, HostValuesTakePartInIndexingIterationAndBuiltins) {
  Thread th;
  auto* mp = new HostMap();
  Value map = Value::Adopt(mp);
  mp->m = {{"a", I(1)}, {"b", S("x")}};
  auto* lp = new HostList();
  Value list = Value::Adopt(lp);
  lp->e = {I(10), I(20), I(30)};
  Value null = Value::Adopt(new HostNull());
  auto call = [&](const char* fn, std::vector<Value> args) {
    return Try([&] { return th.Call(*Universe(fn), std::move(args)); });
  };
  EXPECT_EQ(Try([&] { return Index(map, S("b")); }), "\"x\"");
  EXPECT_EQ(Try([&] { return Index(map, S("z")); }), "error: key \"z\" not in host.Map");
  EXPECT_EQ(Try([&] { SetIndex(map, S("z"), I(3)); return Index(map, S("z")); }), "3");
  EXPECT_EQ(Try([&] { return Bool(Contains(map, S("a"))); }), "True");
  EXPECT_EQ(call("dict", {map}), "{\"a\": 1, \"b\": \"x\", \"z\": 3}");
  EXPECT_EQ(call("len", {map}), "3");
  EXPECT_EQ(call("list", {map}), "[\"a\", \"b\", \"z\"]");
  EXPECT_EQ(Try([&] { return Index(list, I(-1)); }), "30");
  EXPECT_EQ(Try([&] { return Index(list, I(3)); }), "error: host.List index 3 out of range [-3:2]");
  EXPECT_EQ(Try([&] { SetIndex(list, I(0), I(11)); return Slice(list, None(), None(), I(-2)); }), "[30, 11]");
  EXPECT_EQ(call("list", {list}), "[11, 20, 30]");
  EXPECT_EQ(call("len", {list}), "3");
  EXPECT_EQ(Try([&] { return Bool(Contains(list, I(20))); }), "True");
  EXPECT_EQ(call("type", {list}), "\"host.List\"");
  EXPECT_EQ(call("hash", {list}), "error: hash: got host.List, want string or bytes");
  EXPECT_EQ(Try([&] { DictSet(MakeDict(), list, I(1)); return None(); }), "error: unhashable type: host.List");
  EXPECT_EQ(Try([&] { return GetAttr(th, list, "x"); }), "error: host.List has no .x field or method");
  // The null stand-in: false, a valid key, its attributes are itself, and it is not None.
  EXPECT_EQ(Try([&] { return GetAttr(th, GetAttr(th, null, "a"), "b"); }), "UserNone");
  EXPECT_FALSE(Truth(null));
  EXPECT_FALSE(Equal(null, None()));
  EXPECT_EQ(Try([&] { Value d = MakeDict(); DictSet(d, null, I(1)); return d; }), "{UserNone: 1}");
  EXPECT_EQ(call("list", {null}), "error: list: got UserNone, want iterable");
}

}  // namespace
}  // namespace quorbex::starlark

namespace quorbex::starlark {
namespace {

TEST(Values, StringsOutliveTheThreadThatMadeThem) {
  // Blocks move between threads' free lists: made on one thread, freed on another that ends
  // (draining its lists), then used and freed again here.
  std::vector<Value> made;
  std::thread([&] {
    for (int i = 0; i < 10000; ++i) made.push_back(MakeString("s" + std::to_string(i)));
  }).join();
  std::thread([&] {
    std::vector<Value> mine;
    mine.swap(made);
    mine.resize(5000);
    for (int i = 0; i < 100; ++i) mine.push_back(MakeString(std::string(40, 'x')));
    made.swap(mine);
  }).join();
  ASSERT_EQ(made.size(), 5100u);
  EXPECT_EQ(Repr(made[4999]), "\"s4999\"");
  EXPECT_EQ(Repr(made.back()), "\"" + std::string(40, 'x') + "\"");
  made.clear();
  EXPECT_EQ(Repr(MakeString("after")), "\"after\"");
}

TEST(Values, DeeplyNestedValuesAreHandledWithoutDeepRecursion) {
  // ((((...),),),) 200000 levels deep: freezing, printing, hashing, comparing and freeing it
  // must neither overflow the native stack nor take unbounded recursion.
  Value t = MakeTuple({});
  for (int i = 0; i < 200000; ++i) t = MakeTuple({t});
  Freeze(t);
  EXPECT_TRUE(IsFrozen(Index(t, MakeInt(0))));
  EXPECT_EQ(Repr(t).substr(0, 4), "((((");
  EXPECT_EQ(Try([&] { return MakeInt(static_cast<int64_t>(Hash(t))); }), "error: hashing exceeded maximum recursion depth");
  Value a = MakeTuple({}), b = MakeTuple({});
  for (int i = 0; i < 1000; ++i) {
    a = MakeTuple({a});
    b = MakeTuple({b});
  }
  EXPECT_EQ(Try([&] { return Bool(Equal(a, b)); }), "error: comparison exceeded maximum recursion depth");
  t = Value();  // frees 200000 levels
}

}  // namespace
}  // namespace quorbex::starlark
