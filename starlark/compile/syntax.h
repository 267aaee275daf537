// The syntax tree, the scanner and the parser of the compiler.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorbex::starlark::compile {

struct Pos {
  int32_t line = 0, col = 0;
};

// A compile error at a position; the entry point turns it into "file:line:col: msg".
struct CompileError {
  Pos pos;
  std::string msg;
};

enum class Tok {
  Eof, Newline, Indent, Outdent, Ident, Int, Float, String, Bytes,
  // punctuation
  Plus, Minus, Star, Slash, SlashSlash, Percent, Amp, Pipe, Circumflex, Tilde, LtLt, GtGt,
  Dot, Comma, Eq, Semi, Colon, LParen, RParen, LBrack, RBrack, LBrace, RBrace,
  Lt, Gt, Ge, Le, EqEq, Neq, PlusEq, MinusEq, StarEq, SlashEq, SlashSlashEq, PercentEq, AmpEq,
  PipeEq, CircumflexEq, LtLtEq, GtGtEq, StarStar,
  // keywords
  And, Break, Continue, Def, Elif, Else, For, If, In, Lambda, Load, Not, NotIn, Or, Pass,
  Return, While,
};
const char* TokName(Tok t);

struct Token {
  Tok kind = Tok::Eof;
  Pos pos;
  std::string text;  // identifier name, decoded string/bytes, number literal as written
  std::string raw;   // the literal as written (strings), for messages
};

std::vector<Token> Scan(std::string_view src);

struct Function;
struct Bind;

enum class EK {
  Ident, Int, Float, String, Bytes, List, Tuple, Dict, Comp, Unary, Binary, Cond, Lambda, Call,
  Dot, Index, Slice, Paren,
};

struct Expr;
using ExprP = std::unique_ptr<Expr>;

struct Clause {
  bool is_for = false;
  Pos pos;              // the 'for' or 'if' keyword
  ExprP vars;           // for: the targets
  ExprP x;              // for: the iterable; if: the condition
};

struct Arg {
  enum Kind { Pos_, Named, Star, StarStar } kind = Pos_;
  std::string name;
  Pos name_pos;
  ExprP x;
};

struct Expr {
  EK k;
  Pos pos;   // start of the expression
  Pos op;    // operator, dot, '(' or '[', ':' of a dict entry, 'lambda'
  Tok tok = Tok::Eof;  // operator
  std::string text;    // identifier, literal (decoded), attribute name
  std::string raw;     // number literal as written
  ExprP x, y, z, w;    // operands: unary/binary (x, y), cond (x if y else z), slice (x[y:z:w])
  std::vector<ExprP> elems;      // list, tuple; dict: key/value pairs flattened
  std::vector<Pos> colons;       // dict entries: the ':' of each
  std::vector<Arg> args;         // call
  std::vector<Clause> clauses;   // comprehension
  bool dict_comp = false;        // comprehension: x is the key, y the value
  bool is_list = false;          // comprehension kind / slice
  Function* fn = nullptr;        // lambda
  Bind* bind = nullptr;          // identifier after resolution
  Pos rparen;
  int height = 1;  // of the tree below, bounded by the parser
};

enum class SK { Expr, Assign, AugAssign, Def, If, For, While, Return, Break, Continue, Pass, Load };

struct Stmt;
using StmtP = std::unique_ptr<Stmt>;

struct LoadName {
  std::string from;  // the name in the loaded module
  ExprP to;          // the local identifier
};

struct Stmt {
  SK k;
  Pos pos;     // first token
  Pos op;      // '=', 'op=', 'for' keyword
  Tok tok = Tok::Eof;
  ExprP x, y;  // assign lhs/rhs; for vars/iterable; if/while cond; return value; expr
  std::vector<StmtP> body, orelse;
  Function* fn = nullptr;  // def
  // load
  std::string module;
  Pos module_pos;
  std::vector<LoadName> names;
};

struct Param {
  enum Kind { Plain, Default, BareStar, Args, Kwargs } kind = Plain;
  std::string name;
  Pos pos;
  ExprP def;
  Bind* bind = nullptr;
};

enum class Scope { Undefined, Local, Cell, Free, Global, Predeclared, Universal };

struct Bind {
  Scope scope = Scope::Undefined;
  int index = 0;
  std::string name;
  Pos first;
};

struct FreeVar {
  std::string name;
  Pos pos;
  Bind* outer;  // the binding in the enclosing function (its local/cell or its own free var)
};

struct Function {
  std::string name;
  Pos pos;
  std::vector<Param> params;
  std::vector<StmtP> body;
  ExprP lambda_body;
  // Filled by the resolver.
  std::vector<Bind*> locals;
  std::vector<FreeVar> freevars;
  int num_params = 0, num_kwonly = 0;
  bool has_varargs = false, has_kwargs = false;
};

struct File {
  std::vector<StmtP> stmts;
  std::deque<Function> functions;  // every def and lambda (stable addresses)
  std::deque<Bind> binds;
  Function toplevel;
  std::vector<Bind*> globals;
  std::vector<std::string> loads;  // module names, in order
  std::vector<Pos> load_pos;
};

void Parse(std::string_view src, File& file);

struct ResolveOptions {
  bool set, while_loops, toplevel_control, global_reassign, load_binds_globally;
  const std::vector<std::string>* predeclared;
  const std::vector<std::string>* universal;
  std::string filename;
};
void Resolve(File& file, const ResolveOptions& opts);

}  // namespace quorbex::starlark::compile

namespace quorbex::starlark::compile {
// Writes the compiled program of a resolved file.
std::string Generate(File& file, const std::string& filename, bool recursion);
}  // namespace quorbex::starlark::compile
