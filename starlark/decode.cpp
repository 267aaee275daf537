// Decoder and verifier of compiled programs. Every read is bounds-checked and every function is
// verified (opcodes, table indexes, jump targets, stack and iterator depths), so the machine can
// run a decoded program without checking those again.
#include <algorithm>
#include <cstdio>

#include "starlark/builtins.h"
#include "starlark/program.h"

namespace quorbex::starlark {

namespace {

constexpr int kVersion = 14;

struct DecodeFailure {
  std::string msg;
};
[[noreturn]] void Bad(std::string msg) { throw DecodeFailure{std::move(msg)}; }

class Reader {
 public:
  Reader(std::string_view main, std::string_view strings) : p_(main), s_(strings) {}

  uint64_t UVarint() { return ReadUVarint(p_); }
  int64_t Int() {
    uint64_t u = UVarint();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  // A count of items that each take at least one byte of the main section.
  size_t Count() {
    int64_t n = Int();
    if (n < 0 || static_cast<uint64_t>(n) > p_.size()) Bad("invalid count " + std::to_string(n));
    return static_cast<size_t>(n);
  }
  int32_t Int32() {
    int64_t v = Int();
    if (v < INT32_MIN || v > INT32_MAX) Bad("integer out of range");
    return static_cast<int32_t>(v);
  }
  std::string String() {
    int64_t n = Int();
    if (n < 0 || static_cast<uint64_t>(n) > s_.size()) {
      Bad("string length " + std::to_string(n) + " beyond the string section (" + std::to_string(s_.size()) + " bytes left)");
    }
    std::string out(s_.substr(0, static_cast<size_t>(n)));
    s_.remove_prefix(static_cast<size_t>(n));
    return out;
  }
  Binding Bind() {
    Binding b;
    b.name = String();
    b.line = Int32();
    b.col = Int32();
    return b;
  }
  std::vector<Binding> Bindings() {
    size_t n = Count();
    std::vector<Binding> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(Bind());
    return out;
  }
  bool Done() const { return p_.empty() && s_.empty(); }

  static uint64_t ReadUVarint(std::string_view& p) {
    uint64_t x = 0;
    for (int i = 0; i < 10; ++i) {
      if (p.empty()) Bad("truncated varint");
      unsigned char b = p[0];
      p.remove_prefix(1);
      if (i == 9 && b > 1) Bad("varint overflows 64 bits");
      x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return x;
    }
    Bad("varint overflows 64 bits");
  }

 private:
  std::string_view p_, s_;
};

// Net stack effect tables: pops and pushes of the fixed-effect opcodes.
struct Effect {
  int8_t pop, push;
};
const Effect kEffects[kOpCount] = {
    {0, 0}, {1, 2}, {2, 4}, {1, 0}, {2, 2},                                  // nop dup dup2 pop exch
    {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1},                          // comparisons
    {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1},  // binary
    {2, 1},                                                                  // in
    {1, 1}, {1, 1}, {1, 1},                                                  // unary
    {0, 1}, {0, 1}, {0, 1}, {0, 1},                                          // none true false mandatory
    {1, 0}, {0, 0}, {1, 1}, {1, 0},                                          // iterpush iterpop not return
    {3, 0}, {2, 1}, {3, 0}, {3, 0}, {2, 0}, {4, 1}, {2, 1}, {2, 1}, {0, 1},  // setindex .. makedict
    {0, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 0}, {0, 0}, {1, 1}, {0, 0},          // jmp cjmp iterjmp constant maketuple makelist makefunc load
    {1, 0}, {1, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 0}, {0, 1}, {0, 1}, {0, 1},  // setlocal .. universal
    {1, 1}, {2, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},                  // attr setfield unpack call*
};

// Slots an instruction (of the file's own opcodes, or reverse) pops and pushes.
void StackEffect(const Insn& in, int64_t* pop, int64_t* push) {
  *pop = in.op < kOpCount ? kEffects[in.op].pop : 0;
  *push = in.op < kOpCount ? kEffects[in.op].push : 0;
  uint32_t p = in.arg >> 8, q = in.arg & 0xFF;
  switch (in.op) {
    case MAKETUPLE:
    case MAKELIST: *pop = in.arg; *push = 1; break;
    case UNPACK: *pop = 1; *push = in.arg; break;
    case REVERSE: *pop = in.arg; *push = in.arg; break;
    case LOAD: *pop = int64_t(in.arg) + 1; *push = in.arg; break;
    case CALL: *pop = 1 + p + 2 * q; *push = 1; break;
    case CALL_VAR:
    case CALL_KW: *pop = 2 + p + 2 * q; *push = 1; break;
    case CALL_VAR_KW: *pop = 3 + p + 2 * q; *push = 1; break;
    default: break;
  }
}

bool IsJump(uint8_t op) { return op == JMP || op == CJMP || op == ITERJMP; }

// Rewrites verified code into the machine's internal instructions (see program.h). depth: the
// stack depth before each instruction, -1 where none reaches.
void Fuse(Funcode& fn, const std::vector<int32_t>& depth) {
  std::vector<Insn>& c = fn.insns;
  size_t n = c.size();
  std::vector<uint8_t> target(n, 0);
  for (const Insn& in : c) if (IsJump(in.op)) target[in.arg] = 1;
  // Method calls: the attr's slot must stay untouched up to the call that takes it as its
  // callee, on straight-line code. The machine keeps one bit per slot for the pairs in flight,
  // hence the 64.
  for (size_t i = 0; i < n; ++i) {
    if (c[i].op != ATTR || depth[i] < 1 || depth[i] > 64 || c[i].arg > 0xFFFF) continue;
    int64_t d = depth[i];
    for (size_t j = i + 1; j < n && j <= i + 256; ++j) {
      if (target[j] || depth[j] < 0 || IsJump(c[j].op)) break;
      int64_t pop, push;
      StackEffect(c[j], &pop, &push);
      if (depth[j] - pop >= d) continue;
      if (c[j].op == CALL && depth[j] - pop == d - 1) {
        c[i].op = ATTR_METHOD;
        c[j].op = CALL_METHOD;
        c[j].aux = static_cast<uint16_t>(c[i].arg);
      }
      break;
    }
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    Insn& in = c[i];
    uint8_t next = c[i + 1].op;
    if (in.op == ITERJMP && next == SETLOCAL) {
      in.op = ITERJMP_SETLOCAL;
    } else if (in.op == LOCAL && next == LOCAL) {
      in.op = LOCAL_LOCAL;
    } else if (in.op == LOCAL && i + 4 < n && next == EXCH && c[i + 2].op == LOCAL && c[i + 3].op == EXCH &&
               c[i + 4].op == SETINDEX) {
      in.op = SETINDEX_LOCALS;
    } else if (in.op == REVERSE && in.arg >= 1 && in.arg <= 8 && i + in.arg < n) {
      bool all = true;
      for (size_t k = 1; k <= in.arg; ++k) all = all && c[i + k].op == SETLOCAL;
      if (all) in.op = REVERSE_STORE;
    }
  }
}

void Verify(Funcode& fn, const Program& prog) {
  const std::string& code = fn.code;
  const std::string where = "function " + fn.id.name + ": ";
  size_t nlocals = fn.locals.size();
  if (fn.num_params > nlocals) Bad(where + "more parameters than locals");
  if (static_cast<uint32_t>(fn.has_varargs) + fn.has_kwargs > fn.num_params) Bad(where + "invalid parameter counts");
  if (fn.num_kwonly > fn.num_params - fn.has_varargs - fn.has_kwargs) Bad(where + "invalid keyword-only count");
  fn.is_cell.assign(nlocals, 0);
  for (uint32_t c : fn.cells) {
    if (c >= nlocals) Bad(where + "cell index " + std::to_string(c) + " out of range");
    fn.is_cell[c] = 1;
  }

  // Pass 1: instruction boundaries.
  struct Raw {
    uint8_t op;
    uint32_t arg;
    uint32_t pc;
  };
  std::vector<Raw> raw;
  std::vector<int32_t> start(code.size() + 1, -1);
  for (size_t pc = 0; pc < code.size();) {
    uint8_t op = static_cast<uint8_t>(code[pc]);
    if (op >= kOpCount) Bad(where + "invalid opcode " + std::to_string(op) + " at pc " + std::to_string(pc));
    start[pc] = static_cast<int32_t>(raw.size());
    uint32_t arg = 0;
    size_t at = pc++;
    if (op >= JMP) {
      std::string_view rest(code.data() + pc, code.size() - pc);
      size_t before = rest.size();
      arg = static_cast<uint32_t>(Reader::ReadUVarint(rest));
      pc += before - rest.size();
    }
    raw.push_back(Raw{op, arg, static_cast<uint32_t>(at)});
  }
  // "maketuple n; unpack n" (a, b = b, a) only reverses the top n values: fuse the pair unless
  // a jump lands between them.
  {
    std::vector<uint8_t> target(code.size() + 1, 0);
    for (const Raw& r : raw) {
      if ((r.op == JMP || r.op == CJMP || r.op == ITERJMP) && r.arg < code.size()) target[r.arg] = 1;
    }
    for (size_t i = 0; i + 1 < raw.size(); ++i) {
      if (raw[i].op == MAKETUPLE && raw[i + 1].op == UNPACK && raw[i].arg == raw[i + 1].arg && !target[raw[i + 1].pc]) {
        raw[i].op = REVERSE;
        raw[i + 1].op = NOP;
      }
    }
  }
  // Compact index of every raw instruction with the nops left out; a nop maps to the next
  // instruction that is not one.
  std::vector<uint32_t> compact(raw.size() + 1);
  uint32_t count = 0;
  for (size_t i = 0; i < raw.size(); ++i) if (raw[i].op != NOP) ++count;
  {
    // For a nop, compact[i] must be the index of the next non-nop: recompute forwards.
    uint32_t idx = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      compact[i] = idx;
      if (raw[i].op != NOP) ++idx;
    }
    compact[raw.size()] = idx;
  }
  fn.insns.clear();
  fn.insns.reserve(count);
  for (const Raw& r : raw) {
    if (r.op == NOP) continue;
    Insn in;
    in.op = r.op;
    in.arg = r.arg;
    in.pc = r.pc;
    auto need = [&](size_t n, const char* what) {
      if (r.arg >= n) {
        Bad(where + OpName(r.op) + " at pc " + std::to_string(r.pc) + ": " + what + " index " + std::to_string(r.arg) + " out of range");
      }
    };
    switch (r.op) {
      case JMP:
      case CJMP:
      case ITERJMP:
        if (r.arg >= code.size() || start[r.arg] < 0) Bad(where + "invalid jump target " + std::to_string(r.arg) + " at pc " + std::to_string(r.pc));
        in.arg = compact[static_cast<size_t>(start[r.arg])];
        if (in.arg >= count) Bad(where + "jump past the end of the code at pc " + std::to_string(r.pc));
        break;
      case CONSTANT: need(prog.constants.size(), "constant"); break;
      case MAKEFUNC: need(prog.functions.size(), "function"); break;
      case SETLOCAL:
        need(nlocals, "local");
        if (fn.is_cell[r.arg]) Bad(where + "setlocal of a cell at pc " + std::to_string(r.pc));
        break;
      case LOCAL: need(nlocals, "local"); break;
      case LOCALCELL:
      case SETLOCALCELL:
        need(nlocals, "local");
        if (!fn.is_cell[r.arg]) Bad(where + "local " + std::to_string(r.arg) + " is not a cell at pc " + std::to_string(r.pc));
        break;
      case FREE:
      case FREECELL: need(fn.freevars.size(), "free variable"); break;
      case SETGLOBAL:
      case GLOBAL: need(prog.globals.size(), "global"); break;
      case PREDECLARED:
      case UNIVERSAL:
      case ATTR:
      case SETFIELD: need(prog.names.size(), "name"); break;
      case CALL:
      case CALL_VAR:
      case CALL_KW:
      case CALL_VAR_KW:
        if (r.arg > 0xFFFF) Bad(where + "invalid call argument at pc " + std::to_string(r.pc));
        break;
      case MAKETUPLE:
      case MAKELIST:
      case UNPACK:
      case REVERSE:
      case LOAD:
        if (r.arg > 1u << 20) Bad(where + "count too large at pc " + std::to_string(r.pc));
        break;
      default: break;
    }
    fn.insns.push_back(in);
  }
  if (fn.insns.empty()) Bad(where + "empty code");
  if (fn.max_stack > 2 * fn.insns.size() + 2) Bad(where + "maximum stack " + std::to_string(fn.max_stack) + " too large for its code");

  // Pass 2: stack and iterator depths along every path.
  std::vector<int32_t> depth(count, -1), iters(count, -1);
  std::vector<uint32_t> work{0};
  depth[0] = 0;
  iters[0] = 0;
  auto flow = [&](uint32_t to, int32_t d, int32_t it, uint32_t pc) {
    if (to >= count) Bad(where + "code falls off its end after pc " + std::to_string(pc));
    if (depth[to] < 0) {
      depth[to] = d;
      iters[to] = it;
      work.push_back(to);
    } else if (depth[to] != d || iters[to] != it) {
      Bad(where + "inconsistent stack depth at pc " + std::to_string(fn.insns[to].pc));
    }
  };
  uint32_t max_iters = 0;
  while (!work.empty()) {
    uint32_t i = work.back();
    work.pop_back();
    const Insn& in = fn.insns[i];
    int64_t d = depth[i], it = iters[i];
    int64_t pop, push;
    StackEffect(in, &pop, &push);
    if (d < pop) Bad(where + "stack underflow at pc " + std::to_string(in.pc));
    int64_t nd = d - pop + push;
    if (in.op == ITERJMP && d + 1 > fn.max_stack) Bad(where + "stack overflow at pc " + std::to_string(in.pc));
    if (nd > fn.max_stack) Bad(where + "stack overflow at pc " + std::to_string(in.pc));
    switch (in.op) {
      case ITERPUSH: ++it; max_iters = std::max<uint32_t>(max_iters, static_cast<uint32_t>(it)); break;
      case ITERPOP:
        if (it == 0) Bad(where + "iterpop without an iterator at pc " + std::to_string(in.pc));
        --it;
        break;
      case ITERJMP:
        if (it == 0) Bad(where + "iterjmp without an iterator at pc " + std::to_string(in.pc));
        break;
      default: break;
    }
    if (it > 0xFFFF) Bad(where + "too many nested iterators");
    switch (in.op) {
      case RETURN: break;
      case JMP: flow(in.arg, static_cast<int32_t>(nd), static_cast<int32_t>(it), in.pc); break;
      case CJMP:
        flow(in.arg, static_cast<int32_t>(nd), static_cast<int32_t>(it), in.pc);
        flow(i + 1, static_cast<int32_t>(nd), static_cast<int32_t>(it), in.pc);
        break;
      case ITERJMP:
        flow(in.arg, static_cast<int32_t>(d), static_cast<int32_t>(it), in.pc);
        flow(i + 1, static_cast<int32_t>(d + 1), static_cast<int32_t>(it), in.pc);
        break;
      default: flow(i + 1, static_cast<int32_t>(nd), static_cast<int32_t>(it), in.pc);
    }
  }
  fn.max_iters = max_iters;
  Fuse(fn, depth);

  // Line table.
  fn.rows.clear();
  uint32_t pc = 0;
  int32_t line = fn.id.line, col = fn.id.col;
  for (uint16_t e : fn.pclinetab) {
    pc += e >> 12;
    int32_t dl = (e >> 7) & 31;
    if (dl & 16) dl -= 32;
    int32_t dc = (e >> 1) & 63;
    if (dc & 32) dc -= 64;
    line += dl;
    col += dc;
    if (!(e & 1)) fn.rows.push_back(LineRow{pc, line, col});
  }
}

Funcode ReadFunction(Reader& r) {
  Funcode f;
  f.id = r.Bind();
  f.doc = r.String();
  f.code = r.String();
  size_t n = r.Count();
  f.pclinetab.reserve(n);
  for (size_t i = 0; i < n; ++i) f.pclinetab.push_back(static_cast<uint16_t>(r.Int()));
  f.locals = r.Bindings();
  n = r.Count();
  for (size_t i = 0; i < n; ++i) {
    int64_t c = r.Int();
    if (c < 0 || c > INT32_MAX) Bad("invalid cell index");
    f.cells.push_back(static_cast<uint32_t>(c));
  }
  f.freevars = r.Bindings();
  auto u32 = [&](const char* what) {
    int64_t v = r.Int();
    if (v < 0 || v > INT32_MAX) Bad(std::string("invalid ") + what);
    return static_cast<uint32_t>(v);
  };
  f.max_stack = u32("maximum stack");
  f.num_params = u32("parameter count");
  f.num_kwonly = u32("keyword-only count");
  f.has_varargs = r.Int() != 0;
  f.has_kwargs = r.Int() != 0;
  return f;
}

bool IsDecimal(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

const char* OpName(uint8_t op) {
  static const char* names[kOpCount] = {
      "nop", "dup", "dup2", "pop", "exch", "lt", "gt", "ge", "le", "eql", "neq", "plus", "minus",
      "star", "slash", "slashslash", "percent", "amp", "pipe", "circumflex", "ltlt", "gtgt", "in",
      "uplus", "uminus", "tilde", "none", "true", "false", "mandatory", "iterpush", "iterpop", "not",
      "return", "setindex", "index", "setdict", "setdictuniq", "append", "slice", "inplace_add",
      "inplace_pipe", "makedict", "jmp", "cjmp", "iterjmp", "constant", "maketuple", "makelist",
      "makefunc", "load", "setlocal", "setglobal", "local", "free", "freecell", "localcell",
      "setlocalcell", "global", "predeclared", "universal", "attr", "setfield", "unpack", "call",
      "call_var", "call_kw", "call_var_kw"};
  static const char* internal[] = {"reverse", "iterjmp_setlocal", "local_local", "reverse_store",
                                   "setindex_locals", "attr_method", "call_method"};
  if (op >= REVERSE && op < kInternalOpEnd) return internal[op - REVERSE];
  return op < kOpCount ? names[op] : "illegal";
}

LineRow Funcode::Position(uint32_t pc) const {
  auto it = std::upper_bound(rows.begin(), rows.end(), pc, [](uint32_t p, const LineRow& r) { return p < r.pc; });
  if (it == rows.begin()) return LineRow{0, id.line, id.col};
  return *(it - 1);
}

std::shared_ptr<const Program> Decode(std::string_view data, std::string* err) {
  if (data.size() < 4) { *err = "not a compiled module: no magic number"; return nullptr; }
  if (data.substr(0, 4) != "!sky") {
    *err = "not a compiled module: got magic number " + QuoteString(data.substr(0, 4)) + ", want \"!sky\"";
    return nullptr;
  }
  try {
    if (data.size() < 8) Bad("file too short for its header");
    uint32_t s = static_cast<uint32_t>(static_cast<unsigned char>(data[4])) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[5])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[6])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[7])) << 24;
    if (s < 8 || s > data.size()) {
      Bad("string section offset " + std::to_string(s) + " outside the file [8:" + std::to_string(data.size()) + "]");
    }
    Reader r(data.substr(8, s - 8), data.substr(s));
    int64_t version = r.Int();
    if (version != kVersion) {
      *err = "version mismatch: read " + std::to_string(version) + ", want " + std::to_string(kVersion);
      return nullptr;
    }
    auto prog = std::make_shared<Program>();
    prog->filename = r.String();
    prog->loads = r.Bindings();
    size_t n = r.Count();
    for (size_t i = 0; i < n; ++i) prog->names.push_back(r.String());
    prog->methods.assign(n, {});
    for (Kind k : {Kind::kString, Kind::kBytes, Kind::kList, Kind::kDict, Kind::kSet}) {
      const auto& defs = MethodsOf(k);
      for (size_t i = 0; i < n; ++i) {
        for (size_t m = 0; m < defs.size() && m + 1 < kMaxMethods; ++m) {
          if (defs[m].name == prog->names[i]) prog->methods[i][MethodKindSlot(k)] = static_cast<uint8_t>(m + 1);
        }
      }
    }
    n = r.Count();
    prog->constants.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      Constant c;
      int64_t tag = r.Int();
      switch (tag) {
        case 0:
        case 1: c.text = r.String(); break;
        case 2: c.i = r.Int(); break;
        case 3: {
          uint64_t bits = r.UVarint();
          std::memcpy(&c.f, &bits, 8);
          break;
        }
        case 4:
          c.text = r.String();
          if (!IsDecimal(c.text)) Bad("invalid big integer constant " + QuoteString(c.text));
          break;
        default: Bad("invalid constant tag " + std::to_string(tag));
      }
      c.tag = static_cast<uint8_t>(tag);
      prog->constants.push_back(std::move(c));
    }
    prog->globals = r.Bindings();
    prog->toplevel = ReadFunction(r);
    n = r.Count();
    prog->functions.reserve(n);
    for (size_t i = 0; i < n; ++i) prog->functions.push_back(std::make_unique<Funcode>(ReadFunction(r)));
    prog->recursion = r.Int() != 0;
    if (!r.Done()) { *err = "internal error: unconsumed data during decoding"; return nullptr; }
    prog->toplevel.prog = prog.get();
    // The top level is called with no arguments and captures nothing.
    if (!prog->toplevel.freevars.empty()) Bad("the top level has free variables");
    Verify(prog->toplevel, *prog);
    for (auto& f : prog->functions) {
      f->prog = prog.get();
      Verify(*f, *prog);
    }
    return prog;
  } catch (const DecodeFailure& e) {
    *err = "internal error while decoding program: " + e.msg;
    return nullptr;
  }
}

Module* NewModule(std::shared_ptr<const Program> prog, Value predeclared) {
  auto* m = new Module();
  m->prog = prog;
  m->predeclared = std::move(predeclared);
  m->globals.resize(prog->globals.size());
  m->universals.resize(prog->names.size());
  m->constants.reserve(prog->constants.size());
  for (const Constant& c : prog->constants) {
    switch (c.tag) {
      case 0: m->constants.push_back(MakeString(c.text)); break;
      case 1: m->constants.push_back(MakeBytes(c.text)); break;
      case 2: m->constants.push_back(MakeInt(c.i)); break;
      case 3: m->constants.push_back(MakeFloat(c.f)); break;
      default: {
        auto* b = new BigInt();
        mpz_set_str(b->z, c.text.c_str(), 10);
        m->constants.push_back(MakeBig(b));
      }
    }
  }
  for (auto& c : m->constants) Freeze(c);
  return m;
}

void ReleaseModule(Module* m) {
  if (--m->rc == 0) delete m;
}

}  // namespace quorbex::starlark
