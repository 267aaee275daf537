// The resolver: binds every identifier to a local, cell, free, global, predeclared or universal
// variable, numbers locals and free variables, and applies the dialect options.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "starlark/compile/syntax.h"

namespace quorbex::starlark::compile {
namespace {

// The standard universe (the names every program may use without defining them).
const char* const kUniverse[] = {
    "None", "True", "False", "abs", "any", "all", "bool", "bytes", "chr", "dict", "dir", "enumerate",
    "fail", "float", "getattr", "hasattr", "hash", "int", "len", "list", "max", "min", "ord", "print",
    "range", "repr", "reversed", "set", "sorted", "str", "tuple", "type", "zip"};

struct Block;

struct FnState {
  Function* fn;
  struct Use {
    Expr* id;
    Block* env;
  };
  std::vector<Use> uses;
  struct Nested {
    Function* fn;
    Block* parent;
  };
  std::vector<Nested> nested;
};

struct Block {
  Block* parent = nullptr;
  FnState* fs = nullptr;  // the function this block belongs to
  bool is_function = false;  // the top block of a function (or the file)
  bool is_file = false;
  std::map<std::string, Bind*, std::less<>> names;
};

class Resolver {
 public:
  Resolver(File& f, const ResolveOptions& o) : f_(f), o_(o) {}

  void Run() {
    FnState top{&f_.toplevel, {}, {}};
    Block file;
    file.fs = &top;
    file.is_function = true;
    file.is_file = true;
    file_ = &file;
    env_ = &file;
    fs_ = &top;
    Stmts(f_.stmts);
    ResolveNested(top);
    for (auto& u : top.uses) UseNow(u.id, u.env);
  }

 private:
  [[noreturn]] void Fail(Pos p, std::string msg) { throw CompileError{p, std::move(msg)}; }
  std::string Where(Pos p) const {
    return o_.filename + ":" + std::to_string(p.line) + ":" + std::to_string(p.col);
  }

  Bind* NewBind(Scope s, int index, const std::string& name, Pos first) {
    Bind& b = f_.binds.emplace_back();
    b.scope = s;
    b.index = index;
    b.name = name;
    b.first = first;
    return &b;
  }

  bool AtTopLevel() const { return fs_->fn == &f_.toplevel; }

  // ---- statements ----

  void Stmts(std::vector<StmtP>& ss) {
    for (auto& s : ss) Stmt(*s);
  }

  void Stmt(compile::Stmt& s) {
    switch (s.k) {
      case SK::Expr: Expr(*s.x); break;
      case SK::Assign:
        Expr(*s.y);
        Assign(*s.x, false);
        break;
      case SK::AugAssign:
        Expr(*s.x);
        Assign(*s.x, true);
        Expr(*s.y);
        break;
      case SK::Def:
        Bind_(*s.x);
        DefaultsAndNest(*s.fn);
        break;
      case SK::If:
        if (AtTopLevel() && !o_.toplevel_control) Fail(s.pos, "if statement not within a function");
        Expr(*s.x);
        ++conditional_;
        Stmts(s.body);
        Stmts(s.orelse);
        --conditional_;
        break;
      case SK::For:
        if (AtTopLevel() && !o_.toplevel_control) Fail(s.pos, "for loop not within a function");
        Expr(*s.y);
        Assign(*s.x, false);
        ++loops_;
        Stmts(s.body);
        --loops_;
        break;
      case SK::While:
        if (!o_.while_loops) Fail(s.pos, "this Starlark dialect does not support while loops");
        if (AtTopLevel() && !o_.toplevel_control) Fail(s.pos, "while loop not within a function");
        Expr(*s.x);
        ++loops_;
        Stmts(s.body);
        --loops_;
        break;
      case SK::Return:
        if (AtTopLevel()) Fail(s.pos, "return statement not within a function");
        if (s.x) Expr(*s.x);
        break;
      case SK::Break:
      case SK::Continue:
        if (loops_ == 0) Fail(s.pos, std::string(s.k == SK::Break ? "break" : "continue") + " not in a loop");
        break;
      case SK::Pass: break;
      case SK::Load: {
        if (!AtTopLevel() || env_ != file_) Fail(s.pos, "load statement within a function");
        if (loops_ > 0) Fail(s.pos, "load statement within a loop");
        if (conditional_ > 0) Fail(s.pos, "load statement within a conditional");
        for (auto& n : s.names) {
          if (!n.from.empty() && n.from[0] == '_')
            Fail(n.to->pos, "load: names with leading underscores are not exported: " + n.from);
          compile::Expr& id = *n.to;
          if (o_.load_binds_globally) {
            Bind_(id);
          } else {
            auto it = file_->names.find(id.text);
            if (it != file_->names.end())
              Fail(id.pos, "cannot reassign top-level " + id.text + " declared at " + Where(it->second->first));
            Bind* b = NewBind(Scope::Local, static_cast<int>(f_.toplevel.locals.size()), id.text, id.pos);
            f_.toplevel.locals.push_back(b);
            file_->names[id.text] = b;
            id.bind = b;
          }
        }
        break;
      }
    }
  }

  // Assignment targets; augmented ones are also uses (already recorded by the caller).
  void Assign(compile::Expr& lhs, bool augmented) {
    switch (lhs.k) {
      case EK::Ident: Bind_(lhs); break;
      case EK::Index:
        Expr(*lhs.x);
        Expr(*lhs.y);
        break;
      case EK::Dot: Expr(*lhs.x); break;
      case EK::Tuple:
      case EK::List:
        if (augmented) Fail(lhs.pos, std::string("can't use ") + (lhs.k == EK::Tuple ? "tuple" : "list") + " expression in augmented assignment");
        for (auto& e : lhs.elems) Assign(*e, false);
        break;
      case EK::Paren:
        Assign(*lhs.x, augmented);
        break;
      default:
        Fail(lhs.pos, "can't assign to " + Describe(lhs));
    }
  }

  static std::string Describe(const compile::Expr& e) {
    switch (e.k) {
      case EK::Int: case EK::Float: case EK::String: case EK::Bytes: return "literal";
      case EK::Call: return "callexpr";
      case EK::Binary: return "binaryexpr";
      case EK::Unary: return "unaryexpr";
      case EK::Dict: return "dictexpr";
      case EK::Comp: return "comprehension";
      case EK::Lambda: return "lambdaexpr";
      case EK::Cond: return "condexpr";
      case EK::Slice: return "sliceexpr";
      default: return "expression";
    }
  }

  // Binds an identifier in the current block.
  void Bind_(compile::Expr& id) {
    const std::string& name = id.text;
    if (env_ == file_) {
      // A global (or, for loads, a file-local name).
      if (auto it = file_->names.find(name); it != file_->names.end())
        Fail(id.pos, "cannot reassign top-level " + name + " declared at " + Where(it->second->first));
      auto it = globals_.find(name);
      if (it != globals_.end()) {
        if (!o_.global_reassign)
          Fail(id.pos, "cannot reassign global " + name + " declared at " + Where(it->second->first));
        id.bind = it->second;
        return;
      }
      Bind* b = NewBind(Scope::Global, static_cast<int>(f_.globals.size()), name, id.pos);
      f_.globals.push_back(b);
      globals_[name] = b;
      id.bind = b;
      return;
    }
    auto it = env_->names.find(name);
    if (it != env_->names.end()) {
      id.bind = it->second;
      return;
    }
    Function* fn = env_->fs->fn;
    Bind* b = NewBind(Scope::Local, static_cast<int>(fn->locals.size()), name, id.pos);
    fn->locals.push_back(b);
    env_->names[name] = b;
    id.bind = b;
  }

  void Use(compile::Expr& id) {
    if (o_.global_reassign && env_->fs->fn == &f_.toplevel) {
      UseNow(&id, env_);
      return;
    }
    fs_->uses.push_back({&id, env_});
  }

  // ---- expressions ----

  void Expr(compile::Expr& e) {
    switch (e.k) {
      case EK::Ident: Use(e); break;
      case EK::Int: case EK::Float: case EK::String: case EK::Bytes: break;
      case EK::List: case EK::Tuple: case EK::Dict:
        for (auto& x : e.elems) Expr(*x);
        break;
      case EK::Comp: {
        // The first iterable belongs to the enclosing block.
        Expr(*e.clauses[0].x);
        comp_blocks_.push_back(std::make_unique<Block>());
        Block* b = comp_blocks_.back().get();
        b->parent = env_;
        b->fs = env_->fs;
        Block* saved = env_;
        env_ = b;
        Assign(*e.clauses[0].vars, false);
        for (size_t i = 1; i < e.clauses.size(); ++i) {
          Clause& c = e.clauses[i];
          if (c.is_for) {
            Assign(*c.vars, false);
            Expr(*c.x);
          } else {
            Expr(*c.x);
          }
        }
        Expr(*e.x);
        if (e.y) Expr(*e.y);
        env_ = saved;
        break;
      }
      case EK::Unary: Expr(*e.x); break;
      case EK::Binary:
        Expr(*e.x);
        Expr(*e.y);
        break;
      case EK::Cond:
        Expr(*e.x);
        Expr(*e.y);
        Expr(*e.z);
        break;
      case EK::Lambda: DefaultsAndNest(*e.fn); break;
      case EK::Call: {
        Expr(*e.x);
        int pos = 0, named = 0;
        for (auto& a : e.args) {
          Expr(*a.x);
          if (a.kind == Arg::Pos_) ++pos;
          if (a.kind == Arg::Named) ++named;
        }
        if (pos > 255) Fail(e.op, "too many positional arguments");
        if (named > 255) Fail(e.op, "too many named arguments");
        break;
      }
      case EK::Dot: Expr(*e.x); break;
      case EK::Index:
        Expr(*e.x);
        Expr(*e.y);
        break;
      case EK::Slice:
        Expr(*e.x);
        if (e.y) Expr(*e.y);
        if (e.z) Expr(*e.z);
        if (e.w) Expr(*e.w);
        break;
      case EK::Paren: Expr(*e.x); break;
    }
  }

  void DefaultsAndNest(Function& fn) {
    for (auto& p : fn.params)
      if (p.def) Expr(*p.def);
    fs_->nested.push_back({&fn, env_});
  }

  void ResolveNested(FnState& fs) {
    for (size_t i = 0; i < fs.nested.size(); ++i) Function_(*fs.nested[i].fn, fs.nested[i].parent);
  }

  void Function_(Function& fn, Block* parent) {
    FnState fs{&fn, {}, {}};
    Block b;
    b.parent = parent;
    b.fs = &fs;
    b.is_function = true;
    FnState* saved_fs = fs_;
    Block* saved_env = env_;
    int saved_loops = loops_;
    fs_ = &fs;
    env_ = &b;
    loops_ = 0;
    // Parameters: named ones first, then *args, then **kwargs.
    bool after_star = false;
    Param* args = nullptr;
    Param* kwargs = nullptr;
    for (auto& p : fn.params) {
      if (p.kind == Param::BareStar || p.kind == Param::Args) {
        after_star = true;
        if (p.kind == Param::Args) args = &p;
        continue;
      }
      if (p.kind == Param::Kwargs) {
        kwargs = &p;
        continue;
      }
      BindParam(fn, b, p);
      if (after_star) ++fn.num_kwonly;
    }
    if (args) {
      BindParam(fn, b, *args);
      fn.has_varargs = true;
    }
    if (kwargs) {
      BindParam(fn, b, *kwargs);
      fn.has_kwargs = true;
    }
    fn.num_params = static_cast<int>(fn.locals.size());
    if (fn.lambda_body) {
      Expr(*fn.lambda_body);
    } else {
      Stmts(fn.body);
    }
    ResolveNested(fs);
    for (auto& u : fs.uses) UseNow(u.id, u.env);
    fs_ = saved_fs;
    env_ = saved_env;
    loops_ = saved_loops;
    // The function's block is gone; later lookups from inner functions already happened.
  }

  void BindParam(Function& fn, Block& b, Param& p) {
    if (b.names.count(p.name)) Fail(p.pos, "duplicate parameter: " + p.name);
    Bind* bd = NewBind(Scope::Local, static_cast<int>(fn.locals.size()), p.name, p.pos);
    fn.locals.push_back(bd);
    b.names[p.name] = bd;
    p.bind = bd;
  }

  void UseNow(compile::Expr* id, Block* env) {
    Bind* b = Lookup(id->text, env, id->pos);
    id->bind = b;
  }

  Bind* Lookup(const std::string& name, Block* b, Pos pos) {
    if (b == nullptr) return ModuleLookup(name, pos);
    if (auto it = b->names.find(name); it != b->names.end()) return it->second;
    Bind* bd = Lookup(name, b->parent, pos);
    if (b->is_function && !b->is_file &&
        (bd->scope == Scope::Local || bd->scope == Scope::Cell || bd->scope == Scope::Free)) {
      // A variable of an enclosing function: captured through a cell.
      if (bd->scope == Scope::Local) bd->scope = Scope::Cell;
      Function* fn = b->fs->fn;
      Bind* fv = NewBind(Scope::Free, static_cast<int>(fn->freevars.size()), name, bd->first);
      fn->freevars.push_back({name, bd->first, bd});
      b->names[name] = fv;
      return fv;
    }
    return bd;
  }

  Bind* ModuleLookup(const std::string& name, Pos pos) {
    if (auto it = globals_.find(name); it != globals_.end()) {
      // With global reassignment, a top-level use before the first binding is not the global.
      return it->second;
    }
    for (const auto& p : *o_.predeclared)
      if (p == name) return Shared(Scope::Predeclared, name);
    bool known = std::find(std::begin(kUniverse), std::end(kUniverse), name) != std::end(kUniverse) ||
                 std::find(o_.universal->begin(), o_.universal->end(), name) != o_.universal->end();
    if (known) {
      if (name == "set" && !o_.set) Fail(pos, "this Starlark dialect does not support sets");
      return Shared(Scope::Universal, name);
    }
    Fail(pos, "undefined: " + name);
  }

  Bind* Shared(Scope s, const std::string& name) {
    auto& m = s == Scope::Predeclared ? predeclared_ : universal_;
    auto it = m.find(name);
    if (it != m.end()) return it->second;
    Bind* b = NewBind(s, 0, name, Pos{});
    m[name] = b;
    return b;
  }

  File& f_;
  const ResolveOptions& o_;
  Block* file_ = nullptr;
  Block* env_ = nullptr;
  FnState* fs_ = nullptr;
  int loops_ = 0;
  int conditional_ = 0;
  std::map<std::string, Bind*, std::less<>> globals_, predeclared_, universal_;
  std::vector<std::unique_ptr<Block>> comp_blocks_;
};

}  // namespace

void Resolve(File& file, const ResolveOptions& opts) { Resolver(file, opts).Run(); }

}  // namespace quorbex::starlark::compile
