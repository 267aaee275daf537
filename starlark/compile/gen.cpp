// Code generation: blocks of instructions per function, their layout, the line table, and the
// encoding of the whole program (format version 14).
#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "starlark/compile/syntax.h"
#include "starlark/program.h"

namespace quorbex::starlark::compile {
namespace {

// An instruction before layout. A jump does not appear here as a PInsn: it is held as the jmp and
// cjmp links of a Blk and turned into bytes once block addresses are known.
struct PInsn {
  uint8_t op;
  uint32_t arg;
  Pos pos;  // line 0: no row
};

// A basic block. Jump and CondJump close it by setting its successors, and a block that ends in
// RETURN has neither. The index stays -1 until the layout in FnGen::Generate reaches the block, so
// it doubles as the visited mark, and a block left at -1 gets no code.
struct Blk {
  std::vector<PInsn> insns;
  Blk* jmp = nullptr;   // fall-through or unconditional successor
  Blk* cjmp = nullptr;  // taken side of cjmp (true) / iterjmp (exhausted)
  uint8_t cond_op = 0;  // CJMP or ITERJMP when cjmp is set
  int index = -1;
  uint32_t addr = 0;
  int max_depth = 0;  // deepest operand stack after any of its instructions
};

// The finished form of one function, which no longer refers to blocks or the syntax tree. cells
// holds indexes into locals, and lines holds the packed rows that are built together with code.
struct FuncOut {
  std::string name;
  Pos pos;
  std::string doc;
  std::string code;
  std::vector<uint16_t> lines;
  std::vector<std::pair<std::string, Pos>> locals;
  std::vector<int> cells;
  std::vector<std::pair<std::string, Pos>> freevars;
  int max_stack = 0, num_params = 0, num_kwonly = 0;
  bool varargs = false, kwargs = false;
};

// A constant pool entry. The tag says which field counts: text for 0 (string), 1 (bytes) and 4 (an
// int beyond 64 bits, in decimal), i for 2 (int), and bits for 3 (the bit pattern of a double).
struct ConstOut {
  uint8_t tag;
  std::string text;
  int64_t i = 0;
  uint64_t bits = 0;
};

class ProgramGen;

// Must agree with PutUVarint byte for byte, because the address pass in FnGen::Generate sizes
// operands with it before the code is written. For example 300 needs 2 bytes: one shift by 7
// leaves 2, which is below 0x80.
uint32_t UVarintLen(uint64_t v) {
  uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// Writes seven bits per byte, lowest first, with the high bit set on bytes that have a successor.
// 300 becomes 0xAC 0x02: the low seven bits are 44 (0x2C) plus the 0x80 mark, then 2.
void PutUVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The instruction of an augmented assignment.
uint8_t AugOp(Tok t) {
  switch (t) {
    case Tok::PlusEq: return INPLACE_ADD;
    case Tok::PipeEq: return INPLACE_PIPE;
    case Tok::MinusEq: return MINUS;
    case Tok::StarEq: return STAR;
    case Tok::SlashEq: return SLASH;
    case Tok::SlashSlashEq: return SLASHSLASH;
    case Tok::PercentEq: return PERCENT;
    case Tok::AmpEq: return AMP;
    case Tok::CircumflexEq: return CIRCUMFLEX;
    case Tok::LtLtEq: return LTLT;
    case Tok::GtGtEq: return GTGT;
    default: return NOP;
  }
}

// An expression statement of these kinds emits nothing, since loading a constant and popping it
// has no effect. Generate reads a leading docstring straight from the tree, so it is not lost.
bool IsLiteral(const Expr& e) {
  return e.k == EK::Int || e.k == EK::Float || e.k == EK::String || e.k == EK::Bytes;
}

// Generates one function. Stmt and Expr walk the tree and append to the open block cur_, while
// control flow links blocks together; Generate then orders the reachable blocks, assigns addresses
// and writes bytes. Each nested function gets its own FnGen, so blocks, stack depth and loop
// targets are not shared, while names, constants and finished functions go to the common
// ProgramGen.
class FnGen {
 public:
  FnGen(ProgramGen& pg, Function& fn) : pg_(pg), fn_(fn) {}
  FuncOut Generate(const std::vector<StmtP>* body, Expr* lambda_body, Pos start, std::string name);

 private:
  Blk* NewBlock() { return &blocks_.emplace_back(); }
  // The position goes to the next emitted instruction and is then cleared, so SetPos belongs right
  // before the Emit it is meant for. An operand compiled in between would take it or overwrite it.
  void SetPos(Pos p) { pending_ = p; }
  void Emit(uint8_t op, uint32_t arg = 0);
  // Needs an open block, as it writes through cur_. Afterwards cur_ is null, and the caller must
  // choose the next block before it links again.
  void Jump(Blk* to) {
    cur_->jmp = to;
    cur_ = nullptr;
  }
  // Closes the block with two successors. CJMP consumes the tested value, hence the -1. For
  // ITERJMP the pushed element is on the stack on the fall-through side alone, so depth_ itself is
  // left as it was and the loop body adds the 1.
  void CondJump(uint8_t op, Blk* taken, Blk* fall) {
    if (op == CJMP) Depth(-1);
    // The element iterjmp pushes when it falls through counts for its block.
    if (op == ITERJMP) cur_->max_depth = std::max(cur_->max_depth, depth_ + 1);
    cur_->cond_op = op;
    cur_->cjmp = taken;
    cur_->jmp = fall;
    cur_ = nullptr;
  }
  // Only reachable blocks count for MaxStack, so the depth is kept per block.
  void Depth(int d) {
    depth_ += d;
    if (cur_ && depth_ > cur_->max_depth) cur_->max_depth = depth_;
  }

  void Stmts(const std::vector<StmtP>& ss) {
    for (const auto& s : ss) Stmt(*s);
  }
  void Stmt(const compile::Stmt& s);
  void Expr(const compile::Expr& e);
  void Cond(const compile::Expr& e, Blk* t, Blk* f);
  void Store(const compile::Expr& lhs, Pos assign_pos);
  void LoadIdent(const compile::Expr& id);
  void StoreIdent(const compile::Expr& id);
  void MakeFunc(Function& fn, Pos pos);
  void Comprehension(const compile::Expr& e, size_t clause);
  void Call(const compile::Expr& e);
  void Sum(const compile::Expr& e);
  uint8_t BinOp(Tok t);

  ProgramGen& pg_;
  Function& fn_;
  // A deque, because Blk pointers are kept in links, in loops_ and in locals of the walkers:
  // emplace_back on a deque leaves references to existing elements valid, which a vector would
  // not.
  std::deque<Blk> blocks_;
  // Null after a jump or return has closed the block. Code emitted then opens a block without
  // predecessors, which the layout does not reach.
  Blk* cur_ = nullptr;
  int depth_ = 0;
  Pos pending_;
  // Jump targets of an enclosing loop; the innermost one is at the back of loops_.
  struct Loop {
    Blk* brk;
    Blk* cont;
  };
  std::vector<Loop> loops_;
};

// Holds what the functions of a program share: the name table, the constant pool, the loads and
// the finished functions. The indexes it hands out are embedded in the code as operands, so
// entries are appended and not moved. Encode comes last, once the tables are complete.
class ProgramGen {
 public:
  explicit ProgramGen(const std::string& filename) : filename_(filename) {}

  uint32_t Name(const std::string& n) {
    auto [it, fresh] = names_.emplace(n, static_cast<uint32_t>(name_list_.size()));
    if (fresh) name_list_.push_back(n);
    return it->second;
  }
  uint32_t Constant(uint8_t tag, const std::string& key, const ConstOut& c) {
    // Big ints are not looked up, so two equal literals get two entries. Literal passes an empty
    // key for them, which would make them collide if they went through the index.
    if (tag == 4) {
      consts_.push_back(c);
      return static_cast<uint32_t>(consts_.size() - 1);
    }
    // The tag byte in front of the key keeps kinds apart: the string "1", the bytes "1" and the
    // int 1 have the same key text but get three entries.
    auto [it, fresh] = const_index_.emplace(std::string(1, static_cast<char>(tag)) + key,
                                            static_cast<uint32_t>(consts_.size()));
    if (fresh) consts_.push_back(c);
    return it->second;
  }
  uint32_t String(const std::string& s) {
    ConstOut c{0, s};
    return Constant(0, s, c);
  }
  uint32_t Literal(const Expr& e);
  void AddLoad(const std::string& m, Pos p) { loads_.push_back({m, p}); }
  uint32_t AddFunction(FuncOut f) {
    funcs_.push_back(std::move(f));
    return static_cast<uint32_t>(funcs_.size() - 1);
  }

  std::string Encode(const File& file, const FuncOut& top, bool recursion);

 private:
  // Zigzag form, so that small negative numbers stay short: 0, -1, 1, -2 and 3 become 0, 1, 2, 3
  // and 6.
  void Int(int64_t v) { PutUVarint(main_, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  // The length goes to main_ and the bytes to strings_. No offset is stored, so the bytes can be
  // found only by reading the strings in the order they were written.
  void Str(const std::string& s) {
    Int(static_cast<int64_t>(s.size()));
    strings_ += s;
  }
  void Binding(const std::string& n, Pos p) {
    Str(n);
    Int(p.line);
    Int(p.col);
  }
  void Function(const FuncOut& f);

  std::string filename_;
  std::unordered_map<std::string, uint32_t> names_;
  std::vector<std::string> name_list_;
  std::unordered_map<std::string, uint32_t> const_index_;
  std::vector<ConstOut> consts_;
  std::vector<FuncOut> funcs_;
  std::vector<std::pair<std::string, Pos>> loads_;
  std::string main_, strings_;
};

// ---- instruction emission ----

int StackEffect(uint8_t op, uint32_t arg) {
  // Net change in operand stack depth, used to derive max_stack. An effect that is wrong here
  // gives a wrong stack size for the function. Jumps are not looked up here: CondJump and the loop
  // code account for them.
  switch (op) {
    case DUP: return 1;
    case DUP2: return 2;
    case POP: return -1;
    case EXCH: return 0;
    case LT: case GT: case GE: case LE: case EQL: case NEQ: case PLUS: case MINUS: case STAR:
    case SLASH: case SLASHSLASH: case PERCENT: case AMP: case PIPE: case CIRCUMFLEX: case LTLT:
    case GTGT: case IN:
      return -1;
    case UPLUS: case UMINUS: case TILDE: case NOT: return 0;
    case NONE: case TRUE: case FALSE: case MANDATORY: return 1;
    // The iterable leaves the operand stack and the iterator is not counted on it, which is why
    // ITERPOP has no effect on the depth.
    case ITERPUSH: return -1;
    case ITERPOP: return 0;
    case RETURN: return -1;
    case SETINDEX: case SETDICT: case SETDICTUNIQ: return -3;
    case INDEX: return -1;
    case APPEND: return -2;
    case SLICE: return -3;
    case INPLACE_ADD: case INPLACE_PIPE: return -1;
    case MAKEDICT: return 1;
    case CONSTANT: return 1;
    case MAKETUPLE: case MAKELIST: return 1 - static_cast<int>(arg);
    case MAKEFUNC: return 0;
    // The module name is popped and the n requested names are replaced by n values, so the net
    // change is -1 whatever n is.
    case LOAD: return -1;
    case SETLOCAL: case SETGLOBAL: case SETLOCALCELL: return -1;
    case LOCAL: case FREE: case FREECELL: case LOCALCELL: case GLOBAL: case PREDECLARED: case UNIVERSAL:
      return 1;
    case ATTR: return 0;
    case SETFIELD: return -2;
    case UNPACK: return static_cast<int>(arg) - 1;
    case CALL: case CALL_VAR: case CALL_KW: case CALL_VAR_KW: {
      // The operand is positional count times 256 plus named count, and a named argument takes two
      // slots. For f(1, 2, k=3) it is 513, giving -(2 + 2) = -4: the four argument slots go, and
      // the result takes the place of the callee.
      int n = -static_cast<int>((arg >> 8) + 2 * (arg & 0xFF));
      if (op == CALL_VAR || op == CALL_KW) n -= 1;
      if (op == CALL_VAR_KW) n -= 2;
      return n;
    }
    default: return 0;
  }
}

void FnGen::Emit(uint8_t op, uint32_t arg) {
  if (cur_ == nullptr) cur_ = NewBlock();  // unreachable code
  cur_->insns.push_back(PInsn{op, arg, pending_});
  pending_ = Pos{};
  Depth(StackEffect(op, arg));
}

// ---- statements ----

void FnGen::Stmt(const compile::Stmt& s) {
  switch (s.k) {
    case SK::Expr:
      if (IsLiteral(*s.x)) return;
      Expr(*s.x);
      Emit(POP);
      return;
    case SK::Assign:
      Expr(*s.y);
      Store(*s.x, s.op);
      return;
    case SK::AugAssign: {
      const compile::Expr* target = s.x.get();
      while (target->k == EK::Paren) target = target->x.get();
      const compile::Expr& lhs = *target;
      uint8_t op = AugOp(s.tok);
      switch (lhs.k) {
        case EK::Ident:
          LoadIdent(lhs);
          Expr(*s.y);
          SetPos(s.op);
          Emit(op);
          StoreIdent(lhs);
          return;
        case EK::Index:
          Expr(*lhs.x);
          Expr(*lhs.y);
          // The object and the index are evaluated once and duplicated: one pair is used up by
          // INDEX and the other stays below for SETINDEX. Compiling them twice would repeat their
          // side effects.
          Emit(DUP2);
          SetPos(lhs.op);
          Emit(INDEX);
          Expr(*s.y);
          SetPos(s.op);
          Emit(op);
          SetPos(lhs.op);
          Emit(SETINDEX);
          return;
        case EK::Dot: {
          Expr(*lhs.x);
          Emit(DUP);
          uint32_t n = pg_.Name(lhs.text);
          SetPos(lhs.op);
          Emit(ATTR, n);
          Expr(*s.y);
          SetPos(s.op);
          Emit(op);
          SetPos(lhs.op);
          Emit(SETFIELD, n);
          return;
        }
        default:
          return;  // refused by the resolver
      }
    }
    case SK::Def:
      MakeFunc(*s.fn, s.pos);
      StoreIdent(*s.x);
      return;
    case SK::If: {
      Blk* t = NewBlock();
      Blk* f = NewBlock();
      Blk* done = NewBlock();
      Cond(*s.x, t, f);
      cur_ = t;
      Stmts(s.body);
      // A branch that ended in return, break or continue has left cur_ null and must not be linked
      // to done. If neither branch falls through, done has no predecessor and what is emitted into
      // it is dropped by the layout.
      if (cur_) Jump(done);
      cur_ = f;
      Stmts(s.orelse);
      if (cur_) Jump(done);
      cur_ = done;
      return;
    }
    case SK::For: {
      Blk* head = NewBlock();
      Blk* body = NewBlock();
      Blk* exit = NewBlock();
      Expr(*s.y);
      SetPos(s.op);
      Emit(ITERPUSH);
      Jump(head);
      cur_ = head;
      CondJump(ITERJMP, exit, body);
      cur_ = body;
      // Accounts for the element pushed when ITERJMP falls through; Store takes it off again, so
      // the body runs at the depth the loop started with.
      Depth(1);
      Store(*s.x, s.op);
      // break goes to exit rather than past it, because ITERPOP sits there and has to run however
      // the loop ends. continue goes to head, where ITERJMP fetches the next element.
      loops_.push_back({exit, head});
      Stmts(s.body);
      loops_.pop_back();
      if (cur_) Jump(head);
      cur_ = exit;
      Emit(ITERPOP);
      return;
    }
    case SK::While: {
      Blk* head = NewBlock();
      Blk* body = NewBlock();
      Blk* done = NewBlock();
      Jump(head);
      cur_ = head;
      Cond(*s.x, body, done);
      cur_ = body;
      loops_.push_back({done, head});
      Stmts(s.body);
      loops_.pop_back();
      if (cur_) Jump(head);
      cur_ = done;
      return;
    }
    case SK::Return:
      if (s.x) {
        Expr(*s.x);
      } else {
        Emit(NONE);
      }
      Emit(RETURN);
      cur_ = nullptr;
      return;
    case SK::Break:
      // After a return in the same body there is no open block, and Jump writes through cur_, so
      // an unreachable one is made for it.
      if (!cur_) cur_ = NewBlock();
      // loops_ must not be empty here: a break or continue outside a loop has to be refused before
      // code generation.
      Jump(loops_.back().brk);
      return;
    case SK::Continue:
      if (!cur_) cur_ = NewBlock();
      Jump(loops_.back().cont);
      return;
    case SK::Pass: return;
    case SK::Load: {
      for (const auto& n : s.names) Emit(CONSTANT, pg_.String(n.from));
      Emit(CONSTANT, pg_.String(s.module));
      pg_.AddLoad(s.module, s.module_pos);
      SetPos(s.pos);
      Emit(LOAD, static_cast<uint32_t>(s.names.size()));
      // LOAD leaves the values in the order of the names, with the last on top, so they are stored
      // from last to first.
      for (size_t i = s.names.size(); i-- > 0;) StoreIdent(*s.names[i].to);
      return;
    }
  }
}

// Expects the value on top of the stack and consumes it. Nested targets recurse, so a, (b, c) = v
// unpacks v into two, stores a, then unpacks the second into b and c.
void FnGen::Store(const compile::Expr& lhs, Pos assign_pos) {
  switch (lhs.k) {
    case EK::Ident: StoreIdent(lhs); return;
    case EK::Paren: Store(*lhs.x, assign_pos); return;
    case EK::Tuple:
    case EK::List:
      SetPos(assign_pos);
      Emit(UNPACK, static_cast<uint32_t>(lhs.elems.size()));
      // The targets are stored left to right, which relies on UNPACK leaving the first element on
      // top.
      for (const auto& e : lhs.elems) Store(*e, assign_pos);
      return;
    case EK::Index:
      // The value is already on the stack, and SETINDEX wants object, index, value. Each EXCH
      // lifts the value back to the top: v, x becomes x, v, and then x, v, y becomes x, y, v.
      Expr(*lhs.x);
      Emit(EXCH);
      Expr(*lhs.y);
      Emit(EXCH);
      SetPos(lhs.op);
      Emit(SETINDEX);
      return;
    case EK::Dot:
      Expr(*lhs.x);
      Emit(EXCH);
      SetPos(lhs.op);
      Emit(SETFIELD, pg_.Name(lhs.text));
      return;
    default: return;  // refused by the resolver
  }
}

void FnGen::LoadIdent(const compile::Expr& id) {
  const Bind* b = id.bind;
  // A universal name sets no position, so its load gets no row of its own in the line table unless
  // one was already pending.
  if (b->scope != Scope::Universal) SetPos(id.pos);
  switch (b->scope) {
    case Scope::Local: Emit(LOCAL, b->index); break;
    case Scope::Cell: Emit(LOCALCELL, b->index); break;
    case Scope::Free: Emit(FREECELL, b->index); break;
    case Scope::Global: Emit(GLOBAL, b->index); break;
    case Scope::Predeclared: Emit(PREDECLARED, pg_.Name(b->name)); break;
    case Scope::Universal: Emit(UNIVERSAL, pg_.Name(b->name)); break;
    case Scope::Undefined: break;
  }
}

void FnGen::StoreIdent(const compile::Expr& id) {
  const Bind* b = id.bind;
  switch (b->scope) {
    case Scope::Local: Emit(SETLOCAL, b->index); break;
    case Scope::Cell: Emit(SETLOCALCELL, b->index); break;
    case Scope::Global: Emit(SETGLOBAL, b->index); break;
    default: break;
  }
}

// Leaves the new function on the stack. MAKEFUNC takes one tuple, with the parameter defaults
// first and the captured variables after them. For def f(a, b=1, *, c, d=2) with one captured
// variable it holds 1, MANDATORY, 2 and the cell, so n is 4; a adds nothing, as it is required and
// precedes the star.
void FnGen::MakeFunc(Function& fn, Pos pos) {
  SetPos(pos);
  int n = 0;
  bool after_star = false;
  for (const auto& p : fn.params) {
    if (p.kind == Param::BareStar || p.kind == Param::Args) after_star = true;
    if (p.kind == Param::Default) {
      // Compiled by this generator and not the inner one, so a default is evaluated in the
      // enclosing function when the def runs.
      Expr(*p.def);
      ++n;
    } else if (p.kind == Param::Plain && after_star) {
      Emit(MANDATORY);
      ++n;
    }
  }
  for (const auto& fv : fn.freevars) {
    // Passes on the cell itself, so that both functions share the variable. LoadIdent uses
    // FREECELL and LOCALCELL instead, because it wants the value inside.
    if (fv.outer->scope == Scope::Free) Emit(FREE, fv.outer->index);
    else Emit(LOCAL, fv.outer->index);
    ++n;
  }
  Emit(MAKETUPLE, n);
  FnGen inner(pg_, fn);
  FuncOut out = fn.lambda_body ? inner.Generate(nullptr, fn.lambda_body.get(), fn.pos, "lambda")
                               : inner.Generate(&fn.body, nullptr, fn.pos, fn.name);
  // The index is taken after the inner function is complete, and functions nested in it were added
  // during its Generate call, so they have lower indexes than it does.
  uint32_t idx = pg_.AddFunction(std::move(out));
  Emit(MAKEFUNC, idx);
}

// ---- expressions ----

uint8_t FnGen::BinOp(Tok t) {
  switch (t) {
    case Tok::Plus: return PLUS;
    case Tok::Minus: return MINUS;
    case Tok::Star: return STAR;
    case Tok::Slash: return SLASH;
    case Tok::SlashSlash: return SLASHSLASH;
    case Tok::Percent: return PERCENT;
    case Tok::Amp: return AMP;
    case Tok::Pipe: return PIPE;
    case Tok::Circumflex: return CIRCUMFLEX;
    case Tok::LtLt: return LTLT;
    case Tok::GtGt: return GTGT;
    case Tok::Lt: return LT;
    case Tok::Gt: return GT;
    case Tok::Le: return LE;
    case Tok::Ge: return GE;
    case Tok::EqEq: return EQL;
    case Tok::Neq: return NEQ;
    case Tok::In: return IN;
    default: return NOP;
  }
}

// Compiles a test as jumps to t or f, without leaving a value on the stack. It ends with cur_
// null, so the caller must set the next block. The operators not, and, or and not in are resolved
// by choosing targets: for not a, the two targets are swapped and no NOT is emitted.
void FnGen::Cond(const compile::Expr& e, Blk* t, Blk* f) {
  if (e.k == EK::Paren) return Cond(*e.x, t, f);
  if (e.k == EK::Unary && e.tok == Tok::Not) return Cond(*e.x, f, t);
  if (e.k == EK::Binary && e.tok == Tok::And) {
    // y is reached when the left side is true, and there the right side decides. A false left side
    // goes straight to f, which skips the right side.
    Blk* y = NewBlock();
    Cond(*e.x, y, f);
    cur_ = y;
    Cond(*e.y, t, f);
    return;
  }
  if (e.k == EK::Binary && e.tok == Tok::Or) {
    Blk* y = NewBlock();
    Cond(*e.x, t, y);
    cur_ = y;
    Cond(*e.y, t, f);
    return;
  }
  if (e.k == EK::Binary && e.tok == Tok::NotIn) {
    Expr(*e.x);
    Expr(*e.y);
    SetPos(e.op);
    Emit(IN);
    // The test is emitted as IN with the targets exchanged, which saves the NOT that Expr needs
    // when the result is wanted as a value.
    CondJump(CJMP, f, t);
    return;
  }
  Expr(e);
  CondJump(CJMP, t, f);
}

void FnGen::Expr(const compile::Expr& e) {
  switch (e.k) {
    case EK::Ident: LoadIdent(e); return;
    case EK::Int: case EK::Float: case EK::String: case EK::Bytes:
      Emit(CONSTANT, pg_.Literal(e));
      return;
    case EK::List:
    case EK::Tuple:
      for (const auto& x : e.elems) Expr(*x);
      Emit(e.k == EK::List ? MAKELIST : MAKETUPLE, static_cast<uint32_t>(e.elems.size()));
      return;
    case EK::Dict:
      Emit(MAKEDICT);
      for (size_t i = 0; i < e.colons.size(); ++i) {
        // SETDICTUNIQ consumes a dict reference together with the key and value, so the copy is
        // spent per entry and the original remains as the result.
        Emit(DUP);
        Expr(*e.elems[2 * i]);
        Expr(*e.elems[2 * i + 1]);
        SetPos(e.colons[i]);
        Emit(SETDICTUNIQ);
      }
      return;
    case EK::Comp:
      Emit(e.is_list ? MAKELIST : MAKEDICT, 0);
      if (!e.is_list) {
        // makedict has no argument
        cur_->insns.back().arg = 0;
      }
      Comprehension(e, 0);
      return;
    case EK::Unary:
      Expr(*e.x);
      SetPos(e.op);
      Emit(e.tok == Tok::Minus ? UMINUS : e.tok == Tok::Plus ? UPLUS : e.tok == Tok::Tilde ? TILDE : NOT);
      return;
    case EK::Binary:
      switch (e.tok) {
        case Tok::And:
        case Tok::Or: {
          Blk* y = NewBlock();
          Blk* done = NewBlock();
          Expr(*e.x);
          // CJMP uses up the copy. On the short path the original is the result, so x or y yields
          // x itself and not a boolean. On the other path POP discards it before y is evaluated.
          Emit(DUP);
          if (e.tok == Tok::Or) CondJump(CJMP, done, y);
          else CondJump(CJMP, y, done);
          cur_ = y;
          Emit(POP);
          Expr(*e.y);
          Jump(done);
          cur_ = done;
          return;
        }
        case Tok::NotIn:
          Expr(*e.x);
          Expr(*e.y);
          SetPos(e.op);
          Emit(IN);
          Emit(NOT);
          return;
        case Tok::Plus:
          Sum(e);
          return;
        default:
          Expr(*e.x);
          Expr(*e.y);
          SetPos(e.op);
          Emit(BinOp(e.tok));
          return;
      }
    case EK::Cond: {
      Blk* t = NewBlock();
      Blk* f = NewBlock();
      Blk* done = NewBlock();
      Cond(*e.y, t, f);
      // Both arms start at the same depth, but they are compiled one after the other. Without the
      // reset, the value left by the first arm would be counted again under the second, and depth_
      // would stay one too high from there on.
      int d = depth_;
      cur_ = t;
      Expr(*e.x);
      Jump(done);
      depth_ = d;
      cur_ = f;
      Expr(*e.z);
      Jump(done);
      cur_ = done;
      return;
    }
    case EK::Lambda: MakeFunc(*e.fn, e.op); return;
    case EK::Call: Call(e); return;
    case EK::Dot:
      Expr(*e.x);
      SetPos(e.op);
      Emit(ATTR, pg_.Name(e.text));
      return;
    case EK::Index:
      Expr(*e.x);
      Expr(*e.y);
      SetPos(e.op);
      Emit(INDEX);
      return;
    case EK::Slice:
      SetPos(e.op);
      Expr(*e.x);
      for (const ExprP* p : {&e.y, &e.z, &e.w}) {
        if (*p) Expr(**p);
        else Emit(NONE);
      }
      Emit(SLICE);
      return;
    case EK::Paren: Expr(*e.x); return;
  }
}

// A chain a + b + ...: runs of adjacent string, bytes, list or tuple literals are joined.
void FnGen::Sum(const compile::Expr& e) {
  std::vector<const compile::Expr*> terms;
  std::vector<Pos> ops;
  const compile::Expr* x = &e;
  // A chain nests to the left, so it is unrolled by a loop from the last term to the first, and
  // recursion does not deepen with its length. A parenthesised sum on the right is a Paren node
  // and stays a single term.
  while (x->k == EK::Binary && x->tok == Tok::Plus) {
    terms.push_back(x->y.get());
    ops.push_back(x->op);
    x = x->x.get();
  }
  terms.push_back(x);
  std::reverse(terms.begin(), terms.end());
  std::reverse(ops.begin(), ops.end());  // ops[i] precedes terms[i+1]
  // EK::Ident stands for a term that cannot be joined; it is a marker here and does not mean that
  // the term is a name.
  auto kind = [](const compile::Expr* t) {
    return t->k == EK::String || t->k == EK::Bytes || t->k == EK::List || t->k == EK::Tuple ? t->k : EK::Ident;
  };
  // Groups of terms: each group is emitted as one operand.
  struct Group {
    std::vector<const compile::Expr*> parts;
    Pos op;
  };
  std::vector<Group> groups;
  for (size_t i = 0; i < terms.size(); ++i) {
    EK k = kind(terms[i]);
    // Only neighbours of the same kind are joined. x + "a" + "b" + [1] gives the groups x, "a" "b"
    // and [1], and so emits x, "ab", PLUS, the list, PLUS.
    if (!groups.empty() && k != EK::Ident && kind(groups.back().parts.back()) == k) {
      groups.back().parts.push_back(terms[i]);
      continue;
    }
    groups.push_back({{terms[i]}, i > 0 ? ops[i - 1] : Pos{}});
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& parts = groups[g].parts;
    if (parts.size() == 1) {
      Expr(*parts[0]);
    } else if (parts[0]->k == EK::String || parts[0]->k == EK::Bytes) {
      std::string s;
      for (const auto* p : parts) s += p->text;
      compile::Expr lit;
      lit.k = parts[0]->k;
      lit.text = s;
      Emit(CONSTANT, pg_.Literal(lit));
    } else {
      uint32_t n = 0;
      for (const auto* p : parts)
        for (const auto& el : p->elems) {
          Expr(*el);
          ++n;
        }
      Emit(parts[0]->k == EK::List ? MAKELIST : MAKETUPLE, n);
    }
    // The first group is just the left operand. Later groups add to the running sum, with the
    // position of the plus sign in front of their first term.
    if (g > 0) {
      SetPos(groups[g].op);
      Emit(PLUS);
    }
  }
}

void FnGen::Call(const compile::Expr& e) {
  Expr(*e.x);
  uint32_t p = 0, q = 0;
  const compile::Expr* star = nullptr;
  const compile::Expr* starstar = nullptr;
  for (const auto& a : e.args) {
    switch (a.kind) {
      case Arg::Pos_:
        Expr(*a.x);
        ++p;
        break;
      case Arg::Named:
        Emit(CONSTANT, pg_.String(a.name));
        Expr(*a.x);
        ++q;
        break;
      case Arg::Star: star = a.x.get(); break;
      case Arg::StarStar: starstar = a.x.get(); break;
    }
  }
  // The star operands are held back until the other arguments are on the stack, so that they end
  // up on top with * below **, wherever they stand in the source.
  if (star) Expr(*star);
  if (starstar) Expr(*starstar);
  uint8_t op = star && starstar ? CALL_VAR_KW : star ? CALL_VAR : starstar ? CALL_KW : CALL;
  SetPos(e.op);
  Emit(op, p << 8 | q);
}

// Handles clause i and recurses for the next, so later clauses are nested inside earlier ones. The
// collection under construction lies on the stack beneath; once the clauses run out, a copy of it
// is pushed for APPEND or SETDICT to consume.
void FnGen::Comprehension(const compile::Expr& e, size_t i) {
  if (i == e.clauses.size()) {
    Emit(DUP);
    if (e.is_list) {
      Expr(*e.x);
      Emit(APPEND);
    } else {
      Expr(*e.x);
      Expr(*e.y);
      SetPos(e.op);
      Emit(SETDICT);
    }
    return;
  }
  const Clause& c = e.clauses[i];
  if (c.is_for) {
    Blk* head = NewBlock();
    Blk* body = NewBlock();
    Blk* exit = NewBlock();
    Expr(*c.x);
    SetPos(c.pos);
    Emit(ITERPUSH);
    Jump(head);
    cur_ = head;
    CondJump(ITERJMP, exit, body);
    cur_ = body;
    Depth(1);
    Store(*c.vars, c.pos);
    Comprehension(e, i + 1);
    // No test of cur_ is made, unlike in the for statement: a comprehension contains expressions
    // alone, so no return or break can close the block early.
    Jump(head);
    cur_ = exit;
    Emit(ITERPOP);
  } else {
    Blk* t = NewBlock();
    Blk* done = NewBlock();
    Cond(*c.x, t, done);
    cur_ = t;
    Comprehension(e, i + 1);
    Jump(done);
    cur_ = done;
  }
}

// ---- layout ----

Blk* Thread(Blk* b) {
  // Skips blocks that do nothing but go on to another, such as the empty else side of an if. The
  // step limit ends the walk if such blocks form a ring.
  for (int n = 0; b && b->insns.empty() && !b->cjmp && b->jmp && n < 1000000; ++n) {
    if (b->jmp == b) break;
    b = b->jmp;
  }
  return b;
}

FuncOut FnGen::Generate(const std::vector<StmtP>* body, compile::Expr* lambda_body, Pos start, std::string name) {
  FuncOut out;
  out.name = std::move(name);
  out.pos = start;
  Blk* entry = NewBlock();
  cur_ = entry;
  // Gives the first instruction the start position, unless something more specific is set before
  // it is emitted.
  pending_ = start;
  if (body) {
    if (!body->empty() && (*body)[0]->k == SK::Expr && (*body)[0]->x->k == EK::String)
      out.doc = (*body)[0]->x->text;
    Stmts(*body);
    // Reached when control can run off the end of the body, in which case the function returns
    // None.
    if (cur_) {
      Emit(NONE);
      Emit(RETURN);
    }
  } else {
    Expr(*lambda_body);
    Emit(RETURN);
  }
  cur_ = nullptr;

  // Depth-first layout, fall-through successor first.
  std::vector<Blk*> order;
  std::vector<Blk*> stack;
  auto visit = [&](auto&& self, Blk* b) -> void {
    if (b == nullptr || b->index >= 0) return;
    // Numbered before its successors are visited, so a loop back to this block stops at the index
    // test. As the fall-through side is visited first, it lands right behind this block unless it
    // was placed earlier.
    b->index = static_cast<int>(order.size());
    order.push_back(b);
    if (b->jmp) {
      b->jmp = Thread(b->jmp);
      self(self, b->jmp);
    }
    if (b->cjmp) {
      b->cjmp = Thread(b->cjmp);
      self(self, b->cjmp);
    }
  };
  // Follows links from the entry, so unreachable blocks enter neither the code nor max_stack.
  visit(visit, Thread(entry));
  // Addresses.
  uint32_t pc = 0;
  for (Blk* b : order) {
    b->addr = pc;
    // This pass fixes the addresses that jumps will contain, so its sizes must match the writing
    // pass below: opcodes from JMP upward carry a varint operand, the others are one byte.
    for (const auto& in : b->insns) pc += 1 + (in.op >= JMP ? UVarintLen(in.arg) : 0);
    if (b->cjmp) pc += 5;
    // The successor in the next position is reached by falling through. Otherwise an explicit JMP
    // is needed, and the same condition decides below whether it is written.
    if (b->jmp && b->jmp->index != b->index + 1) pc += 5;
  }
  // Code and line table.
  std::string& code = out.code;
  // Rows hold differences, starting from the function's own position, which is also stored with it
  // as pos. A reader has to start from the same values.
  int32_t pline = start.line, pcol = start.col;
  uint32_t ppc = 0;
  auto row = [&](uint32_t at, Pos p) {
    int64_t dpc = at - ppc, dl = p.line - pline, dc = p.col - pcol;
    while (true) {
      // A row packs 4 bits of code offset, 5 of line, 6 of column and a continuation bit. A
      // difference that does not fit is spread over several entries: 20 bytes, 1 line and 4
      // columns give (15, 1, 4) with the bit set, which is 61577, and then (5, 0, 0) without it.
      int64_t xpc = std::min<int64_t>(dpc, 15);
      int64_t xl = std::clamp<int64_t>(dl, -16, 15);
      int64_t xc = std::clamp<int64_t>(dc, -32, 31);
      bool more = xpc != dpc || xl != dl || xc != dc;
      out.lines.push_back(static_cast<uint16_t>((xpc << 12) | ((xl & 31) << 7) | ((xc & 63) << 1) | (more ? 1 : 0)));
      dpc -= xpc;
      dl -= xl;
      dc -= xc;
      if (!more) break;
    }
    ppc = at;
    pline = p.line;
    pcol = p.col;
  };
  // Jumps have a fixed length, so addresses can be settled before the targets are known. A short
  // operand is filled up with zero bytes: target 300 is written as AC 02 00 00 after the opcode, 5
  // bytes in total.
  auto jump = [&](uint8_t op, uint32_t addr) {
    code += static_cast<char>(op);
    std::string arg;
    PutUVarint(arg, addr);
    while (arg.size() < 4) arg += '\0';
    code += arg;
  };
  for (Blk* b : order) {
    for (const auto& in : b->insns) {
      // The row is added before the opcode, so code.size() is still the address of the
      // instruction. Instructions without a position stay under the preceding row.
      if (in.pos.line != 0) row(static_cast<uint32_t>(code.size()), in.pos);
      code += static_cast<char>(in.op);
      if (in.op >= JMP) PutUVarint(code, in.arg);
    }
    if (b->cjmp) jump(b->cond_op, b->cjmp->addr);
    if (b->jmp && b->jmp->index != b->index + 1) jump(JMP, b->jmp->addr);
  }
  for (const Bind* l : fn_.locals) out.locals.push_back({l->name, l->first});
  for (size_t i = 0; i < fn_.locals.size(); ++i)
    if (fn_.locals[i]->scope == Scope::Cell) out.cells.push_back(static_cast<int>(i));
  for (const auto& fv : fn_.freevars) out.freevars.push_back({fv.name, fv.pos});
  for (const Blk* b : order) out.max_stack = std::max(out.max_stack, b->max_depth);
  out.num_params = fn_.num_params;
  out.num_kwonly = fn_.num_kwonly;
  out.varargs = fn_.has_varargs;
  out.kwargs = fn_.has_kwargs;
  return out;
}

// ---- encoding ----

void ProgramGen::Function(const FuncOut& f) {
  Binding(f.name, f.pos);
  Str(f.doc);
  Str(f.code);
  Int(static_cast<int64_t>(f.lines.size()));
  for (uint16_t l : f.lines) Int(l);
  Int(static_cast<int64_t>(f.locals.size()));
  for (const auto& [n, p] : f.locals) Binding(n, p);
  Int(static_cast<int64_t>(f.cells.size()));
  for (int c : f.cells) Int(c);
  Int(static_cast<int64_t>(f.freevars.size()));
  for (const auto& [n, p] : f.freevars) Binding(n, p);
  Int(f.max_stack);
  Int(f.num_params);
  Int(f.num_kwonly);
  Int(f.varargs ? 1 : 0);
  Int(f.kwargs ? 1 : 0);
}

// Builds main_ and strings_ by appending, so it is meant to run once per generator.
std::string ProgramGen::Encode(const File& file, const FuncOut& top, bool recursion) {
  Int(14);
  Str(filename_);
  Int(static_cast<int64_t>(loads_.size()));
  for (const auto& [m, p] : loads_) Binding(m, p);
  Int(static_cast<int64_t>(name_list_.size()));
  for (const auto& n : name_list_) Str(n);
  Int(static_cast<int64_t>(consts_.size()));
  for (const auto& c : consts_) {
    Int(c.tag);
    switch (c.tag) {
      case 0: case 1: case 4: Str(c.text); break;
      case 2: Int(c.i); break;
      // Written without zigzag, since the bits of a double are a pattern and not a signed number.
      case 3: PutUVarint(main_, c.bits); break;
    }
  }
  Int(static_cast<int64_t>(file.globals.size()));
  for (const Bind* g : file.globals) Binding(g->name, g->first);
  Function(top);
  Int(static_cast<int64_t>(funcs_.size()));
  for (const auto& f : funcs_) Function(f);
  Int(recursion ? 1 : 0);
  std::string out = "!sky";
  // Where the string bytes begin: 4 bytes of magic, 4 of this offset, then main_. With 300 bytes
  // in main_ it is 308, stored low byte first as 34 01 00 00.
  uint32_t s = static_cast<uint32_t>(8 + main_.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((s >> (8 * i)) & 0xFF);
  out += main_;
  out += strings_;
  return out;
}

uint32_t ProgramGen::Literal(const Expr& e) {
  switch (e.k) {
    case EK::String: return String(e.text);
    case EK::Bytes: {
      ConstOut c{1, e.text};
      return Constant(1, e.text, c);
    }
    case EK::Float: {
      double d = std::strtod(e.text.c_str(), nullptr);
      if (std::isinf(d)) throw CompileError{e.pos, "floating-point number too large"};
      // Floats are pooled by their bits, so spellings such as 1.0 and 1e0 share an entry.
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      ConstOut c{3, ""};
      c.bits = bits;
      return Constant(3, std::to_string(bits), c);
    }
    default: break;
  }
  // An int literal: decimal, 0x, 0o or 0b.
  const std::string& raw = e.raw;
  int base = 10;
  std::string digits = raw;
  if (raw.size() > 1 && raw[0] == '0') {
    char b = static_cast<char>(std::tolower(raw[1]));
    if (b == 'x') base = 16;
    else if (b == 'o') base = 8;
    else if (b == 'b') base = 2;
    else {
      // A run of zeros such as 00 is accepted as decimal 0. Other numbers with a leading zero are
      // refused, so 017 yields the hint to use 0o17.
      bool zeros = raw.find_first_not_of('0') == std::string::npos;
      if (!zeros) throw CompileError{e.pos, "obsolete form of octal literal; use 0o" + raw.substr(1)};
    }
    if (base != 10) digits = raw.substr(2);
  }
  // The largest 18-digit number, 10^18 - 1, is below 2^63, so the loop cannot overflow.
  if (base == 10 && digits.size() <= 18) {
    // Fits in 64 bits: no big-number arithmetic needed.
    int64_t v = 0;
    for (char ch : digits) v = v * 10 + (ch - '0');
    ConstOut c{2, ""};
    c.i = v;
    return Constant(2, std::to_string(v), c);
  }
  mpz_t z;
  mpz_init(z);
  if (digits.empty() || mpz_set_str(z, digits.c_str(), base) != 0) {
    mpz_clear(z);
    throw CompileError{e.pos, "invalid int literal: " + raw};
  }
  ConstOut c{2, ""};
  uint32_t idx;
  if (mpz_fits_slong_p(z)) {
    c.i = mpz_get_si(z);
    mpz_clear(z);
    return Constant(2, std::to_string(c.i), c);  // same key as the fast path
  }
  // Beyond 64 bits, decimal and hexadecimal literals are kept as decimal text under tag 4, while
  // octal and binary ones are refused.
  if (base == 8 || base == 2) {
    mpz_clear(z);
    throw CompileError{e.pos, "int literal too large: " + raw};
  }
  char* text = mpz_get_str(nullptr, 10, z);
  c.tag = 4;
  c.text = text;
  void (*freefn)(void*, size_t);
  // GMP allocated the text with its own allocator, which a program can replace, so it is released
  // through the matching function; GMP expects the size to include the final zero byte.
  mp_get_memory_functions(nullptr, nullptr, &freefn);
  freefn(text, std::strlen(text) + 1);
  mpz_clear(z);
  idx = Constant(4, "", c);
  return idx;
}

}  // namespace

// Writes the name and position into file.toplevel, so file is changed. An empty file gets position
// 1:1. The code is generated before Encode, because that is what fills the tables Encode writes
// out.
std::string Generate(File& file, const std::string& filename, bool recursion) {
  ProgramGen pg(filename);
  Pos start = file.stmts.empty() ? Pos{1, 1} : file.stmts[0]->pos;
  file.toplevel.name = "<toplevel>";
  file.toplevel.pos = start;
  FnGen top(pg, file.toplevel);
  FuncOut out = top.Generate(&file.stmts, nullptr, start, "<toplevel>");
  return pg.Encode(file, out, recursion);
}

}  // namespace quorbex::starlark::compile
