// Compiled Starlark programs (format version 14): the decoded records and the decoder, which
// verifies every function before the program is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "starlark/value.h"

namespace quorbex::starlark {

enum Op : uint8_t {
  NOP, DUP, DUP2, POP, EXCH, LT, GT, GE, LE, EQL, NEQ, PLUS, MINUS, STAR, SLASH, SLASHSLASH,
  PERCENT, AMP, PIPE, CIRCUMFLEX, LTLT, GTGT, IN, UPLUS, UMINUS, TILDE, NONE, TRUE, FALSE,
  MANDATORY, ITERPUSH, ITERPOP, NOT, RETURN, SETINDEX, INDEX, SETDICT, SETDICTUNIQ, APPEND,
  SLICE, INPLACE_ADD, INPLACE_PIPE, MAKEDICT,
  // with an argument
  JMP, CJMP, ITERJMP, CONSTANT, MAKETUPLE, MAKELIST, MAKEFUNC, LOAD, SETLOCAL, SETGLOBAL, LOCAL,
  FREE, FREECELL, LOCALCELL, SETLOCALCELL, GLOBAL, PREDECLARED, UNIVERSAL, ATTR, SETFIELD, UNPACK,
  CALL, CALL_VAR, CALL_KW, CALL_VAR_KW,
  kOpCount,
  // Internal: made by the decoder from "maketuple n; unpack n" (reverses the top n values).
  REVERSE = kOpCount,
  // Internal, made by the decoder after verification. Each one stands for its own instruction
  // and the ones that follow it (whose records stay in place, so a jump to one of them still
  // runs it alone); it reads their arguments from their records.
  ITERJMP_SETLOCAL,  // iterjmp; setlocal
  LOCAL_LOCAL,       // local; local
  REVERSE_STORE,     // reverse n; setlocal x n
  SETINDEX_LOCALS,   // local a; exch; local i; exch; setindex
  // attr NAME whose value only the call it pairs with uses (the code between them neither jumps
  // nor is jumped into, and leaves the slot alone): a method of a built-in type is not bound,
  // the receiver stays in the slot and the call runs the method on it.
  ATTR_METHOD,
  CALL_METHOD,  // aux: the name index of its attr
  kInternalOpEnd,
};
const char* OpName(uint8_t op);

struct Binding {
  std::string name;
  int32_t line = 0, col = 0;
};

// One instruction of the decoded code; jump arguments are instruction indexes.
struct Insn {
  uint8_t op;
  uint8_t pad = 0;
  uint16_t aux = 0;  // second argument of some internal instructions
  uint32_t arg;
  uint32_t pc;  // byte offset in the original code
};

struct LineRow {
  uint32_t pc;
  int32_t line, col;
};

struct Program;

struct Funcode {
  const Program* prog = nullptr;
  Binding id;
  std::string doc;
  std::string code;
  std::vector<uint16_t> pclinetab;
  std::vector<Binding> locals;
  std::vector<uint32_t> cells;
  std::vector<Binding> freevars;
  uint32_t max_stack = 0;
  uint32_t num_params = 0;
  uint32_t num_kwonly = 0;
  bool has_varargs = false;
  bool has_kwargs = false;

  // Filled by the verifier.
  std::vector<Insn> insns;
  std::vector<LineRow> rows;
  std::vector<uint8_t> is_cell;  // per local
  uint32_t max_iters = 0;        // deepest iterator stack
  // Position of the instruction at byte offset pc.
  LineRow Position(uint32_t pc) const;
};

struct Constant {
  uint8_t tag = 0;  // 0 string, 1 bytes, 2 int, 3 float, 4 big int
  std::string text;
  int64_t i = 0;
  double f = 0;
};

struct Program {
  std::string filename;
  std::vector<Binding> loads;
  std::vector<std::string> names;
  std::vector<Constant> constants;
  std::vector<Binding> globals;
  Funcode toplevel;
  std::vector<std::unique_ptr<Funcode>> functions;
  bool recursion = false;
  // Per name: for each built-in type with methods (see MethodKindSlot), 1 + the position of the
  // method of that name in the type's table, or 0 when it has none.
  std::vector<std::array<uint8_t, 5>> methods;
};

// Decodes and verifies a compiled program. On failure returns null and sets *err to the text.
std::shared_ptr<const Program> Decode(std::string_view data, std::string* err);

// The state of one run of a program: its constants, its globals and the host's predeclared names.
// Function values hold a counted reference to the module they were made in.
struct Module {
  uint32_t rc = 1;
  std::shared_ptr<const Program> prog;
  std::vector<Value> constants;
  std::vector<Value> globals;
  Value predeclared;  // dict from name to value
  std::vector<Value> universals;  // universe values by name index, looked up once
};
Module* NewModule(std::shared_ptr<const Program> prog, Value predeclared);
inline void RetainModule(Module* m) { ++m->rc; }
void ReleaseModule(Module* m);

}  // namespace quorbex::starlark
