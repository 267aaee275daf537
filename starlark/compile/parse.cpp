// The parser: the whole grammar of the language definition, syntax errors at their positions.
#include <string>
#include <vector>

#include "starlark/compile/syntax.h"

namespace quorbex::starlark::compile {
namespace {

class Parser {
 public:
  Parser(std::vector<Token> toks, File& f) : t_(std::move(toks)), f_(f) {}

  void File() {
    while (Kind() != Tok::Eof) {
      if (Kind() == Tok::Newline) {
        Next();
        continue;
      }
      Statement(f_.stmts);
    }
  }

 private:
  const Token& Cur() const { return t_[i_]; }
  Tok Kind() const { return t_[i_].kind; }
  Tok Peek() const { return i_ + 1 < t_.size() ? t_[i_ + 1].kind : Tok::Eof; }
  Pos At() const { return t_[i_].pos; }
  const Token& Next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  [[noreturn]] void Fail(Pos p, std::string msg) { throw CompileError{p, std::move(msg)}; }
  std::string Got() const {
    const Token& t = Cur();
    switch (t.kind) {
      case Tok::Ident: return "identifier " + t.text;
      case Tok::Int: case Tok::Float: return t.raw;
      case Tok::String: case Tok::Bytes: return t.raw;
      case Tok::Newline: case Tok::Eof: case Tok::Indent: case Tok::Outdent: return TokName(t.kind);
      default: return std::string("'") + TokName(t.kind) + "'";
    }
  }
  [[noreturn]] void Want(const std::string& what) { Fail(At(), "got " + Got() + ", want " + what); }
  Pos Expect(Tok k) {
    if (Kind() != k) Want(std::string("'") + TokName(k) + "'");
    return Next().pos;
  }

  // Bounds on nesting, so that the recursive passes over the tree cannot exhaust the stack:
  // brackets, unary operators and lambdas nest at most kMaxDepth deep, any tree (long operator
  // chains included) is at most kMaxHeight high, and blocks nest at most kMaxBlocks deep.
  static constexpr int kMaxDepth = 200, kMaxHeight = 1000, kMaxBlocks = 100, kMaxElifs = 1000;
  struct Deeper {
    Parser* p;
    explicit Deeper(Parser* parser) : p(parser) {
      if (++p->depth_ > kMaxDepth) p->Fail(p->At(), "expression too deeply nested");
    }
    ~Deeper() { --p->depth_; }
  };
  ExprP Seal(ExprP e) {
    int h = 0;
    auto take = [&](const ExprP& c) {
      if (c && c->height > h) h = c->height;
    };
    take(e->x);
    take(e->y);
    take(e->z);
    take(e->w);
    for (const auto& c : e->elems) take(c);
    for (const auto& a : e->args) take(a.x);
    for (const auto& c : e->clauses) {
      take(c.vars);
      take(c.x);
    }
    if (e->fn && e->fn->lambda_body) take(e->fn->lambda_body);
    // Each clause of a comprehension is one more level of the code generator's recursion.
    e->height = h + 1 + static_cast<int>(e->clauses.size());
    if (e->height > kMaxHeight) Fail(e->pos, "expression too deeply nested");
    return e;
  }

  static ExprP New(EK k, Pos p) {
    auto e = std::make_unique<Expr>();
    e->k = k;
    e->pos = p;
    return e;
  }

  // ---- statements ----

  void Statement(std::vector<StmtP>& out) {
    switch (Kind()) {
      case Tok::Def: out.push_back(Def()); return;
      case Tok::If: out.push_back(If()); return;
      case Tok::For: {
        auto s = std::make_unique<Stmt>();
        s->k = SK::For;
        s->pos = s->op = Next().pos;
        s->x = LoopVars();
        Expect(Tok::In);
        s->y = Expression();
        Expect(Tok::Colon);
        Suite(s->body);
        out.push_back(std::move(s));
        return;
      }
      case Tok::While: {
        auto s = std::make_unique<Stmt>();
        s->k = SK::While;
        s->pos = Next().pos;
        s->x = Test();
        Expect(Tok::Colon);
        Suite(s->body);
        out.push_back(std::move(s));
        return;
      }
      default: SimpleStmt(out);
    }
  }

  StmtP Def() {
    auto s = std::make_unique<Stmt>();
    s->k = SK::Def;
    s->pos = Next().pos;
    if (Kind() != Tok::Ident) Want("identifier");
    const Token& name = Next();
    Function& fn = f_.functions.emplace_back();
    fn.name = name.text;
    fn.pos = s->pos;
    s->fn = &fn;
    s->x = New(EK::Ident, name.pos);
    s->x->text = name.text;
    Expect(Tok::LParen);
    Params(fn, Tok::RParen);
    Expect(Tok::RParen);
    Expect(Tok::Colon);
    Suite(fn.body);
    return s;
  }

  void Params(Function& fn, Tok end) {
    while (Kind() != end) {
      Param p;
      p.pos = At();
      if (Kind() == Tok::StarStar) {
        Next();
        if (Kind() != Tok::Ident) Want("identifier");
        p.kind = Param::Kwargs;
        p.pos = At();
        p.name = Next().text;
      } else if (Kind() == Tok::Star) {
        Next();
        if (Kind() == Tok::Ident) {
          p.kind = Param::Args;
          p.pos = At();
          p.name = Next().text;
        } else {
          p.kind = Param::BareStar;
        }
      } else if (Kind() == Tok::Ident) {
        p.name = Next().text;
        if (Kind() == Tok::Eq) {
          Next();
          p.kind = Param::Default;
          p.def = Test();
        }
      } else {
        Want("parameter");
      }
      fn.params.push_back(std::move(p));
      if (Kind() != Tok::Comma) break;
      Next();
    }
    CheckParams(fn);
  }

  void CheckParams(const Function& fn) {
    bool seen_default = false, seen_star = false, seen_kwargs = false;
    for (size_t i = 0; i < fn.params.size(); ++i) {
      const Param& p = fn.params[i];
      if (seen_kwargs) Fail(p.pos, "parameter may not follow **kwargs");
      switch (p.kind) {
        case Param::Plain:
          if (seen_default && !seen_star) Fail(p.pos, "required parameter may not follow optional");
          break;
        case Param::Default: seen_default = true; break;
        case Param::BareStar:
        case Param::Args:
          if (seen_star) Fail(p.pos, "multiple * parameters not allowed");
          seen_star = true;
          if (p.kind == Param::BareStar &&
              (i + 1 == fn.params.size() || fn.params[i + 1].kind == Param::Kwargs))
            Fail(p.pos, "bare * must be followed by keyword-only parameters");
          break;
        case Param::Kwargs: seen_kwargs = true; break;
      }
    }
  }

  StmtP If() {
    auto s = std::make_unique<Stmt>();
    s->k = SK::If;
    s->pos = Next().pos;
    s->x = Test();
    Expect(Tok::Colon);
    Suite(s->body);
    if (Kind() == Tok::Elif) {
      // Each elif is an if nested in the else part of the one before.
      if (++elifs_ > kMaxElifs) Fail(At(), "too many elif clauses");
      s->orelse.push_back(If());
      --elifs_;
    } else if (Kind() == Tok::Else) {
      Next();
      Expect(Tok::Colon);
      Suite(s->orelse);
    }
    return s;
  }

  void Suite(std::vector<StmtP>& out) {
    if (Kind() == Tok::Newline) {
      if (++blocks_ > kMaxBlocks) Fail(At(), "too many nested blocks");
      Next();
      if (Kind() != Tok::Indent) Want("indent");
      Next();
      while (Kind() != Tok::Outdent && Kind() != Tok::Eof) Statement(out);
      Expect(Tok::Outdent);
      --blocks_;
      return;
    }
    SimpleStmt(out);
  }

  void SimpleStmt(std::vector<StmtP>& out) {
    while (true) {
      out.push_back(SmallStmt());
      if (Kind() != Tok::Semi) break;
      Next();
      if (Kind() == Tok::Newline || Kind() == Tok::Eof) break;
    }
    if (Kind() == Tok::Eof) return;
    if (Kind() != Tok::Newline) Want("newline");
    Next();
  }

  StmtP SmallStmt() {
    auto s = std::make_unique<Stmt>();
    s->pos = At();
    switch (Kind()) {
      case Tok::Return:
        Next();
        s->k = SK::Return;
        if (Kind() != Tok::Newline && Kind() != Tok::Semi && Kind() != Tok::Eof) s->x = Expression();
        return s;
      case Tok::Break: Next(); s->k = SK::Break; return s;
      case Tok::Continue: Next(); s->k = SK::Continue; return s;
      case Tok::Pass: Next(); s->k = SK::Pass; return s;
      case Tok::Load: return Load();
      default: break;
    }
    ExprP x = Expression();
    Tok k = Kind();
    if (k == Tok::Eq) {
      s->k = SK::Assign;
      s->op = Next().pos;
      s->x = std::move(x);
      s->y = Expression();
      if (Kind() == Tok::Eq) Fail(At(), "multiple assignment is not allowed");
      return s;
    }
    if (k >= Tok::PlusEq && k <= Tok::GtGtEq) {
      s->k = SK::AugAssign;
      s->tok = k;
      s->op = Next().pos;
      s->x = std::move(x);
      s->y = Expression();
      return s;
    }
    s->k = SK::Expr;
    s->x = std::move(x);
    return s;
  }

  StmtP Load() {
    auto s = std::make_unique<Stmt>();
    s->k = SK::Load;
    s->pos = Next().pos;
    Expect(Tok::LParen);
    if (Kind() != Tok::String) Want("string literal");
    s->module_pos = At();
    s->module = Next().text;
    while (Kind() == Tok::Comma) {
      Next();
      if (Kind() == Tok::RParen) break;
      LoadName n;
      if (Kind() == Tok::Ident) {
        const Token& id = Next();
        Expect(Tok::Eq);
        if (Kind() != Tok::String) Want("string");
        n.from = Next().text;
        n.to = New(EK::Ident, id.pos);
        n.to->text = id.text;
      } else if (Kind() == Tok::String) {
        const Token& st = Next();
        n.from = st.text;
        // The local name is the string's text, positioned inside the quotes.
        n.to = New(EK::Ident, Pos{st.pos.line, st.pos.col + 1});
        n.to->text = st.text;
      } else {
        Want("string or ident");
      }
      s->names.push_back(std::move(n));
    }
    Expect(Tok::RParen);
    if (s->names.empty()) Fail(s->pos, "load statement must import at least 1 symbol");
    return s;
  }

  // ---- expressions ----

  // Expression = Test {',' Test} [','] (a tuple without parentheses when there is a comma).
  ExprP Expression() {
    ExprP x = Test();
    if (Kind() != Tok::Comma) return x;
    auto t = New(EK::Tuple, x->pos);
    t->elems.push_back(std::move(x));
    while (Kind() == Tok::Comma) {
      Next();
      if (!StartsTest()) break;
      t->elems.push_back(Test());
    }
    return Seal(std::move(t));
  }

  bool StartsTest() const {
    switch (Kind()) {
      case Tok::Ident: case Tok::Int: case Tok::Float: case Tok::String: case Tok::Bytes:
      case Tok::LParen: case Tok::LBrack: case Tok::LBrace: case Tok::Minus: case Tok::Plus:
      case Tok::Tilde: case Tok::Not: case Tok::Lambda:
        return true;
      default:
        return false;
    }
  }

  ExprP Test() {
    if (Kind() == Tok::Lambda) return Lambda(true);
    ExprP x = OrTest();
    if (Kind() == Tok::If) {
      auto c = New(EK::Cond, x->pos);
      c->op = Next().pos;
      c->y = OrTest();
      if (Kind() != Tok::Else) Want("'else'");
      Next();
      c->x = std::move(x);
      c->z = Test();
      return Seal(std::move(c));
    }
    return x;
  }

  // A test without a conditional expression (comprehension clauses).
  ExprP TestNoCond() {
    if (Kind() == Tok::Lambda) return Lambda(false);
    return OrTest();
  }

  ExprP Lambda(bool allow_cond) {
    Deeper deeper(this);
    Pos p = Next().pos;
    Function& fn = f_.functions.emplace_back();
    fn.name = "lambda";
    fn.pos = p;
    Params(fn, Tok::Colon);
    Expect(Tok::Colon);
    fn.lambda_body = allow_cond ? Test() : TestNoCond();
    auto e = New(EK::Lambda, p);
    e->op = p;
    e->fn = &fn;
    return Seal(std::move(e));
  }

  ExprP Binary(ExprP x, Tok op, Pos p, ExprP y) {
    auto b = New(EK::Binary, x->pos);
    b->tok = op;
    b->op = p;
    b->x = std::move(x);
    b->y = std::move(y);
    return Seal(std::move(b));
  }

  ExprP OrTest() {
    ExprP x = AndTest();
    while (Kind() == Tok::Or) {
      Pos p = Next().pos;
      x = Binary(std::move(x), Tok::Or, p, AndTest());
    }
    return x;
  }
  ExprP AndTest() {
    ExprP x = NotTest();
    while (Kind() == Tok::And) {
      Pos p = Next().pos;
      x = Binary(std::move(x), Tok::And, p, NotTest());
    }
    return x;
  }
  ExprP NotTest() {
    if (Kind() == Tok::Not) {
      auto u = New(EK::Unary, At());
      u->op = Next().pos;
      u->tok = Tok::Not;
      Deeper d(this);
      u->x = NotTest();
      return Seal(std::move(u));
    }
    return Comparison();
  }
  static bool IsCompare(Tok k) {
    return k == Tok::EqEq || k == Tok::Neq || k == Tok::Lt || k == Tok::Gt || k == Tok::Le ||
           k == Tok::Ge || k == Tok::In;
  }
  ExprP Comparison() {
    ExprP x = BitOr();
    bool done = false;
    while (true) {
      Tok k = Kind();
      Pos p = At();
      if (k == Tok::Not && Peek() == Tok::In) {
        Next();
        p = At();  // "not in" is positioned at its "in"
        k = Tok::NotIn;
      } else if (!IsCompare(k)) {
        break;
      }
      if (done) Fail(p, std::string(TokName(x->tok)) + " does not associate with " + TokName(k) + " (use parens)");
      Next();
      x = Binary(std::move(x), k, p, BitOr());
      done = true;
    }
    return x;
  }
  ExprP BitOr() {
    ExprP x = BitXor();
    while (Kind() == Tok::Pipe) {
      Pos p = Next().pos;
      x = Binary(std::move(x), Tok::Pipe, p, BitXor());
    }
    return x;
  }
  ExprP BitXor() {
    ExprP x = BitAnd();
    while (Kind() == Tok::Circumflex) {
      Pos p = Next().pos;
      x = Binary(std::move(x), Tok::Circumflex, p, BitAnd());
    }
    return x;
  }
  ExprP BitAnd() {
    ExprP x = Shift();
    while (Kind() == Tok::Amp) {
      Pos p = Next().pos;
      x = Binary(std::move(x), Tok::Amp, p, Shift());
    }
    return x;
  }
  ExprP Shift() {
    ExprP x = Arith();
    while (Kind() == Tok::LtLt || Kind() == Tok::GtGt) {
      Tok k = Kind();
      Pos p = Next().pos;
      x = Binary(std::move(x), k, p, Arith());
    }
    return x;
  }
  ExprP Arith() {
    ExprP x = Term();
    while (Kind() == Tok::Plus || Kind() == Tok::Minus) {
      Tok k = Kind();
      Pos p = Next().pos;
      x = Binary(std::move(x), k, p, Term());
    }
    return x;
  }
  ExprP Term() {
    ExprP x = Factor();
    while (Kind() == Tok::Star || Kind() == Tok::Slash || Kind() == Tok::SlashSlash || Kind() == Tok::Percent) {
      Tok k = Kind();
      Pos p = Next().pos;
      x = Binary(std::move(x), k, p, Factor());
    }
    return x;
  }
  ExprP Factor() {
    if (Kind() == Tok::Minus || Kind() == Tok::Plus || Kind() == Tok::Tilde) {
      auto u = New(EK::Unary, At());
      u->tok = Kind();
      u->op = Next().pos;
      Deeper d(this);
      u->x = Factor();
      return Seal(std::move(u));
    }
    return Primary();
  }

  ExprP Primary() {
    ExprP x = Operand();
    while (true) {
      if (Kind() == Tok::Dot) {
        auto d = New(EK::Dot, x->pos);
        d->op = Next().pos;
        if (Kind() != Tok::Ident) Want("identifier");
        d->text = Next().text;
        d->x = std::move(x);
        x = Seal(std::move(d));
      } else if (Kind() == Tok::LParen) {
        auto c = New(EK::Call, x->pos);
        c->op = Next().pos;
        c->x = std::move(x);
        CallArgs(*c);
        c->rparen = Expect(Tok::RParen);
        x = Seal(std::move(c));
      } else if (Kind() == Tok::LBrack) {
        Pos lb = Next().pos;
        ExprP lo, hi, st;
        bool slice = false;
        if (Kind() != Tok::Colon) lo = Expression();
        if (Kind() == Tok::Colon) {
          slice = true;
          Next();
          if (Kind() != Tok::Colon && Kind() != Tok::RBrack) hi = Test();
          if (Kind() == Tok::Colon) {
            Next();
            if (Kind() != Tok::RBrack) st = Test();
          }
        }
        Expect(Tok::RBrack);
        auto e = New(slice ? EK::Slice : EK::Index, x->pos);
        e->op = lb;
        e->x = std::move(x);
        e->y = std::move(lo);
        e->z = std::move(hi);
        e->w = std::move(st);
        x = Seal(std::move(e));
      } else {
        return x;
      }
    }
  }

  void CallArgs(Expr& c) {
    bool seen_named = false, seen_star = false, seen_kwargs = false;
    while (Kind() != Tok::RParen) {
      Arg a;
      Pos p = At();
      if (Kind() == Tok::StarStar) {
        Next();
        a.kind = Arg::StarStar;
        a.x = Test();
        if (seen_kwargs) Fail(p, "multiple **kwargs not allowed");
        seen_kwargs = true;
      } else if (Kind() == Tok::Star) {
        Next();
        a.kind = Arg::Star;
        a.x = Test();
        if (seen_kwargs) Fail(p, "*args may not follow **kwargs");
        if (seen_star) Fail(p, "multiple *args not allowed");
        seen_star = true;
      } else if (Kind() == Tok::Ident && Peek() == Tok::Eq) {
        a.kind = Arg::Named;
        a.name_pos = At();
        a.name = Next().text;
        Next();
        a.x = Test();
        if (seen_kwargs) Fail(p, "keyword argument may not follow **kwargs");
        if (seen_star) Fail(p, "keyword argument may not follow *args");
        for (const Arg& o : c.args)
          if (o.kind == Arg::Named && o.name == a.name) Fail(p, "keyword argument \"" + a.name + "\" is repeated");
        seen_named = true;
      } else {
        a.x = Test();
        if (seen_kwargs) Fail(p, "positional argument may not follow **kwargs");
        if (seen_star) Fail(p, "positional argument may not follow *args");
        if (seen_named) Fail(p, "positional argument may not follow named");
        if (Kind() == Tok::For) Fail(At(), "got 'for', want ')'");
      }
      c.args.push_back(std::move(a));
      if (Kind() != Tok::Comma) break;
      Next();
    }
  }

  ExprP Operand() {
    if (Kind() != Tok::LParen && Kind() != Tok::LBrack && Kind() != Tok::LBrace) return Operand0();
    Deeper d(this);
    return Seal(Operand0());
  }

  ExprP Operand0() {
    const Token& t = Cur();
    switch (t.kind) {
      case Tok::Ident: {
        auto e = New(EK::Ident, t.pos);
        e->text = t.text;
        Next();
        return e;
      }
      case Tok::Int: case Tok::Float: case Tok::String: case Tok::Bytes: {
        EK k = t.kind == Tok::Int ? EK::Int : t.kind == Tok::Float ? EK::Float : t.kind == Tok::String ? EK::String : EK::Bytes;
        auto e = New(k, t.pos);
        e->text = t.text;
        e->raw = t.raw;
        Next();
        return e;
      }
      case Tok::LParen: {
        Pos lp = Next().pos;
        if (Kind() == Tok::RParen) {
          Next();
          return New(EK::Tuple, lp);
        }
        ExprP x = Expression();
        Expect(Tok::RParen);
        // A tuple without parentheses of its own takes these; "(())" is the empty tuple in parentheses.
        if (x->k == EK::Tuple && !x->elems.empty() && x->pos.line == x->elems[0]->pos.line &&
            x->pos.col == x->elems[0]->pos.col) {
          x->pos = lp;
          return x;
        }
        auto p = New(EK::Paren, lp);
        p->x = std::move(x);
        return p;
      }
      case Tok::LBrack: {
        Pos lb = Next().pos;
        auto l = New(EK::List, lb);
        if (Kind() == Tok::RBrack) {
          Next();
          return l;
        }
        ExprP x = Test();
        if (Kind() == Tok::For) {
          auto c = New(EK::Comp, lb);
          c->is_list = true;
          c->x = std::move(x);
          Clauses(*c);
          Expect(Tok::RBrack);
          return c;
        }
        l->elems.push_back(std::move(x));
        while (Kind() == Tok::Comma) {
          Next();
          if (Kind() == Tok::RBrack) break;
          l->elems.push_back(Test());
        }
        Expect(Tok::RBrack);
        return l;
      }
      case Tok::LBrace: {
        Pos lb = Next().pos;
        auto d = New(EK::Dict, lb);
        if (Kind() == Tok::RBrace) {
          Next();
          return d;
        }
        ExprP k = Test();
        Pos colon = Expect(Tok::Colon);
        ExprP v = Test();
        if (Kind() == Tok::For) {
          auto c = New(EK::Comp, lb);
          c->dict_comp = true;
          c->op = colon;
          c->x = std::move(k);
          c->y = std::move(v);
          Clauses(*c);
          Expect(Tok::RBrace);
          return c;
        }
        d->elems.push_back(std::move(k));
        d->elems.push_back(std::move(v));
        d->colons.push_back(colon);
        while (Kind() == Tok::Comma) {
          Next();
          if (Kind() == Tok::RBrace) break;
          d->elems.push_back(Test());
          d->colons.push_back(Expect(Tok::Colon));
          d->elems.push_back(Test());
        }
        Expect(Tok::RBrace);
        return d;
      }
      default:
        Want("primary expression");
    }
  }

  void Clauses(Expr& c) {
    while (Kind() == Tok::For || Kind() == Tok::If) {
      Clause cl;
      cl.pos = At();
      if (Next().kind == Tok::For) {
        cl.is_for = true;
        cl.vars = LoopVars();
        Expect(Tok::In);
        cl.x = TestNoCond();
      } else {
        cl.x = TestNoCond();
      }
      c.clauses.push_back(std::move(cl));
    }
  }

  ExprP LoopVars() {
    ExprP x = Primary();
    if (Kind() != Tok::Comma) return x;
    auto t = New(EK::Tuple, x->pos);
    t->elems.push_back(std::move(x));
    while (Kind() == Tok::Comma) {
      Next();
      if (Kind() == Tok::In) break;
      t->elems.push_back(Primary());
    }
    return Seal(std::move(t));
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  int depth_ = 0, blocks_ = 0, elifs_ = 0;
  compile::File& f_;
};

}  // namespace

void Parse(std::string_view src, File& file) {
  Parser p(Scan(src), file);
  p.File();
}

}  // namespace quorbex::starlark::compile
