/*
 * Runs compiled Starlark functions. A call enters Thread::Call, which hands Starlark functions to
 * RunFunction and runs built-ins directly. RunFunction pushes a frame, takes slots for the locals
 * and operand stack from the thread's SlotStack, lets BindArgs fill the parameters and enters
 * Interp::Exec, whose call instructions come back through Thread::Call or, for methods,
 * Interp::CallMethod. Failures travel as C++ exceptions of type Error, and the innermost function
 * frame they pass attaches the stack trace. Frames and slots belong to the Thread and are released
 * in reverse order, so calls on one thread must nest. A Run owns a module: Init executes its top
 * level, and Global then reads the results.
 */
#include "starlark/vm.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "starlark/builtins.h"
#include "starlark/ops.h"

namespace quorbex::starlark {

// ---------------------------------------------------------------- slots

Value* SlotStack::Alloc(size_t n) {
  // Slots are handed out from chunks that stay where they are, so the pointers a running frame
  // holds remain valid while deeper calls allocate more. The first chunk has 65536 slots.
  if (chunks_.empty()) chunks_.push_back(Chunk{static_cast<Value*>(std::calloc(1 << 16, sizeof(Value))), 1 << 16, 0});
  Chunk* c = &chunks_[cur_];
  // A request is not split across chunks. With 65000 slots used in a chunk of 65536, a request for
  // 1000 moves on to the next chunk and leaves the tail unused until the deeper frames are gone.
  if (c->used + n > c->size) {
    ++cur_;
    if (cur_ == chunks_.size() || chunks_[cur_].size < n) {
      size_t size = std::max<size_t>(1 << 16, n);
      // Chunks above the current one hold no live slots, because Free steps back only from an
      // empty chunk. One that is too small can therefore be replaced outright.
      if (cur_ < chunks_.size()) {
        std::free(chunks_[cur_].mem);
        chunks_[cur_] = Chunk{static_cast<Value*>(std::calloc(size, sizeof(Value))), size, 0};
      } else {
        chunks_.push_back(Chunk{static_cast<Value*>(std::calloc(size, sizeof(Value))), size, 0});
      }
      if (!chunks_[cur_].mem) std::abort();
    }
    c = &chunks_[cur_];
  }
  Value* p = c->mem + c->used;
  c->used += n;
  return p;
}

// Must undo the latest Alloc that is still open, with the same n: the count is taken from the
// current chunk, and p serves only to clear the values.
void SlotStack::Free(Value* p, size_t n) {
  // Resetting drops the references and leaves the slots unset, which is what the next Alloc must
  // hand out: BindArgs and the local loads tell an unassigned variable by its unset slot.
  for (size_t i = 0; i < n; ++i) p[i] = Value();
  Chunk& c = chunks_[cur_];
  c.used -= n;
  // The emptied chunk stays allocated for the next deep call. Chunk 0 is the floor.
  if (c.used == 0 && cur_ > 0) --cur_;
}

SlotStack::~SlotStack() {
  for (auto& c : chunks_) std::free(c.mem);
}

// ---------------------------------------------------------------- thread

Thread::Thread() {
  heap_.BindThread(this);
  print = [](Thread&, std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fputc('\n', stderr);
  };
}

Thread::~Thread() = default;

// The first reason wins, and later calls change nothing. The reason is stored before the flag and
// under the lock, so whoever sees the flag and then takes the lock reads a complete reason.
void Thread::Cancel(std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_.load()) return;
  reason_ = std::string(reason);
  cancelled_.store(true);
}

void Thread::FailCancelled() {
  // An exhausted heap takes precedence over any recorded reason and is reported as memory_error.
  if (heap_.over()) Fail(memory_error);
  std::string r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    r = reason_;
  }
  Fail("Starlark computation cancelled: " + r);
}

void Thread::CheckStepSlow() {
  // A relaxed load is enough here, since FailCancelled takes the mutex before it reads the reason.
  if (cancelled_.load(std::memory_order_relaxed)) FailCancelled();
  // A max_steps of 0 means no limit, and steps are then not counted. With a limit of 100, the
  // 100th step passes and the 101st fails. The limit goes through Cancel so that the places that
  // test only cancelled_ stop as well.
  if (max_steps && ++steps_ > max_steps) {
    Cancel("too many steps");
    FailCancelled();
  }
}

void Thread::Periodic() {
  // The countdown is reloaded before the callback runs, so it is already in order if the callback
  // throws or executes Starlark code itself.
  periodic_left_ = kPeriodicSteps;
  periodic();
}

// The budget of the outermost call: what its stack has left below `here`, less 256 KiB for the
// built-ins and host code the deepest frame may still call.
void Thread::MeasureStack(char* here) {
  // The stack grows downwards, so the depth of a later frame is stack_base_ minus its address.
  // RunFunction compares that depth with the budget.
  stack_base_ = here;
  // The fallback of 4 MiB stands when neither source below can tell the bounds of the stack.
  stack_budget_ = 4 << 20;
  char* lowest = nullptr;
  size_t size = 0;
  // Bounds supplied by the host take precedence over those pthread reports.
  if (stack_of && stack_of(&lowest, &size)) {
    // Despite its name this is the room still left: the distance from the current frame down to
    // the lowest address. With 7 MiB left, the budget becomes 6.75 MiB.
    size_t used = static_cast<size_t>(here - lowest);
    // The comparison keeps the unsigned subtraction from wrapping round to a huge budget. With a
    // budget of 0 the outermost call still runs, as its own depth is 0, but a nested one fails.
    stack_budget_ = used > (256 << 10) ? used - (256 << 10) : 0;
    return;
  }
  pthread_attr_t attr;
  void* addr = nullptr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
      size_t used = static_cast<size_t>(here - static_cast<char*>(addr));
      stack_budget_ = used > (256 << 10) ? used - (256 << 10) : 0;
    }
    pthread_attr_destroy(&attr);
  }
}

// Lists the frames from the outermost to the innermost. Each position comes from the frame's pc,
// so Exec must have stored the pc before it makes a call or lets an error out.
void Thread::Snapshot(Error& e) {
  // Marks the trace as taken. Outer frames test this flag and leave the trace of the innermost
  // frame alone.
  e.has_stack = true;
  e.stack.clear();
  for (Frame* f : frames_) {
    LineRow r = f->code->Position(f->pc);
    e.stack.push_back(StackEntry{f->code->prog->filename, f->code->id.name, r.line, r.col});
  }
}

// Convenience form for host code. The vectors own the values for the length of the call, while
// CallArgs merely points into them.
Value Thread::Call(const Value& fn, std::vector<Value> pos, std::vector<std::pair<std::string, Value>> kw) {
  Heap::Scope scope(&heap_);
  std::vector<Value> kws;
  // Keywords are laid out flat as name, value, name, value. The count passed on is that of pairs:
  // two keywords give four values and a count of 2.
  for (auto& [k, v] : kw) { kws.push_back(MakeString(k)); kws.push_back(v); }
  return Call(fn, CallArgs{pos.data(), pos.size(), kws.data(), kw.size()});
}

Value Thread::Call(const Value& fn, const CallArgs& args) {
  Heap::Scope scope(&heap_);
  if (fn.is_obj()) {
    if (fn.obj()->kind == Kind::kFunction) return RunFunction(As<Function>(fn), args);
    if (fn.obj()->kind == Kind::kBuiltin) {
      auto* b = As<Builtin>(fn);
      // Built-ins do not pass through CheckStep as functions do, so cancellation is tested here
      // before each one.
      if (cancelled_.load(std::memory_order_relaxed)) FailCancelled();
      try {
        return b->fn(*this, *b, args);
      } catch (Error& e) {
        // Names the innermost built-in the error passed through. An error that already carries a
        // trace went through a Starlark frame first and does not belong to this built-in alone.
        if (!e.has_stack && e.builtin.empty()) e.builtin = b->name;
        throw;
      }
    }
  }
  Fail("invalid call of non-function (" + TypeNameOf(fn) + ")");
}

// ---------------------------------------------------------------- iterators

namespace {

// The state of one running loop. Start must succeed before Next is called, and Release must follow
// to lift the mark on the container.
struct Iter {
  Value seq;
  // The container whose iterating count this loop raised, or null. Release goes by this pointer
  // and not by the frozen flag, so the count stays balanced even if the container is frozen during
  // the loop.
  Object* locked = nullptr;
  size_t i = 0;
  int64_t n = 0;

  void Start(Value x) {
    seq = std::move(x);
    i = 0;
    switch (seq.kind()) {
      case Kind::kList:
      case Kind::kDict:
      case Kind::kSet:
        // A count and not a flag, because nested loops may walk the same container. Frozen
        // containers are left untouched.
        if (!(seq.obj()->flags & kFrozen)) {
          locked = seq.obj();
          ++locked->iterating;
        }
        break;
      case Kind::kTuple:
      case Kind::kView: break;
      // The length of a range is computed once, and Next compares its position with it.
      case Kind::kRange: n = As<Range>(seq)->Len(); break;
      case Kind::kHost: {
        auto* h = As<HostValue>(seq);
        if (!h->Iterable()) Fail(TypeNameOf(seq) + " value is not iterable");
        if (h->IsMapping()) {
          // Walk a snapshot of the keys.
          std::vector<Value> keys;
          for (auto& kv : h->Items()) keys.push_back(kv.first);
          // The snapshot replaces the host value as the sequence, so Next walks it as a tuple and
          // meets only host values that are not mappings.
          seq = MakeTuple(std::move(keys));
        }
        break;
      }
      default: Fail(TypeNameOf(seq) + " value is not iterable");
    }
  }
  bool Next(Value* out) {
    switch (seq.obj()->kind) {
      case Kind::kList: {
        auto& e = As<List>(seq)->elems;
        if (i >= e.size()) return false;
        *out = e[i++];
        return true;
      }
      case Kind::kTuple: {
        auto* t = As<Tuple>(seq);
        if (i >= t->n) return false;
        *out = t->at(i++);
        return true;
      }
      case Kind::kRange:
        if (static_cast<int64_t>(i) >= n) return false;
        *out = MakeInt(As<Range>(seq)->At(static_cast<int64_t>(i++)));
        return true;
      case Kind::kView: return As<StrView>(seq)->Next(&i, out);
      case Kind::kHost: {
        auto* h = As<HostValue>(seq);
        if (static_cast<int64_t>(i) >= h->Length()) return false;
        *out = h->At(static_cast<int64_t>(i++));
        // An unset element from the host becomes None, because an unset value on the stack or in a
        // local would read as an unassigned variable.
        if (out->unset()) *out = None();
        return true;
      }
      // Dicts and sets share this branch and yield their keys in entry order. Entries with an
      // unset key are holes and are skipped.
      default: {
        auto& e = As<Dict>(seq)->t.entries;
        while (i < e.size() && e[i].k.unset()) ++i;
        if (i >= e.size()) return false;
        *out = e[i++].k;
        return true;
      }
    }
  }
  void Release() {
    if (locked) { --locked->iterating; locked = nullptr; }
    seq = Value();
  }
};

// The loops of one frame, innermost last. base may point into the object itself, so an IterStack
// must not be copied or moved.
struct IterStack {
  explicit IterStack(uint32_t max) {
    // Up to four nested loops need no allocation. The vector gets its full size at once, so base
    // and references to an Iter stay valid.
    if (max > 4) heap.resize(max);
    base = max > 4 ? heap.data() : inline_;
  }
  // A return or an error inside a loop leaves without iterpop. The loops still open are released
  // here, so their containers do not stay marked as being iterated.
  ~IterStack() {
    while (n > 0) base[--n].Release();
  }
  Iter inline_[4];
  std::vector<Iter> heap;
  Iter* base;
  uint32_t n = 0;
};

// Binds the arguments of a call into the callee's locals (language rules for parameters).
void BindArgs(Function* fn, const CallArgs& a, Value* locals) {
  const Funcode* fc = fn->code;
  const std::string& name = fc->id.name;
  uint32_t nparams = fc->num_params;
  if (nparams == 0 && (a.npos || a.nkw)) {
    Fail("function " + name + " accepts no arguments (" + std::to_string(a.npos + a.nkw) + " given)");
  }
  // The locals begin with the n named parameters, then the tuple of extra positionals, then the
  // dict of extra keywords. For f(a, b=1, *args, c, **kw), nparams is 5, n is 3 and npos_params is
  // 2: a, b and c are locals 0 to 2, args is 3 and kw is 4.
  uint32_t n = nparams - fc->has_varargs - fc->has_kwargs;
  uint32_t npos_params = n - fc->num_kwonly;
  auto* defaults = As<Tuple>(fn->defaults);
  size_t ndefaults = defaults ? defaults->n : 0;
  Value kwargs;
  if (fc->has_kwargs) {
    kwargs = MakeDict();
    locals[n + fc->has_varargs] = kwargs;
  }
  size_t copy = std::min<size_t>(a.npos, npos_params);
  for (size_t i = 0; i < copy; ++i) locals[i] = a.pos[i];
  if (a.npos > npos_params) {
    if (!fc->has_varargs) {
      // m is the first parameter that has an entry in defaults. If it lies among the positional
      // ones, some of those are optional and the message says "at most".
      size_t m = n >= ndefaults ? n - ndefaults : 0;
      bool at_most = m < npos_params;
      Fail("function " + name + " accepts " + (at_most ? "at most " : "") + std::to_string(npos_params) +
           " positional argument" + (npos_params == 1 ? "" : "s") + " (" + std::to_string(a.npos) + " given)");
    }
    locals[n] = Tuple::From(a.pos + npos_params, a.npos - npos_params);
  } else if (fc->has_varargs) {
    locals[n] = Value::Adopt(Tuple::Make(0));
  }
  for (size_t k = 0; k < a.nkw; ++k) {
    const Value& key = a.kw[2 * k];
    const std::string& kn = StrOf(key);
    uint32_t i = 0;
    for (; i < n; ++i) if (fc->locals[i].name == kn) break;
    if (i < n) {
      // A slot that is already set was filled by a positional argument or by an earlier keyword of
      // the same name.
      if (!locals[i].unset()) Fail("function " + name + " got multiple values for parameter " + QuoteString(kn));
      locals[i] = a.kw[2 * k + 1];
      continue;
    }
    if (kwargs.unset()) Fail("function " + name + " got an unexpected keyword argument " + QuoteString(kn));
    auto& t = As<Dict>(kwargs)->t;
    // Insert returns false when the key was there before, so a repeated extra keyword is an error
    // and does not replace the first value.
    if (!t.Insert(key, Hash(key), a.kw[2 * k + 1])) Fail("function " + name + " got multiple values for parameter " + QuoteString(kn));
  }
  if (a.npos < n || a.nkw) {
    // Defaults line up with the end of the named parameters. With n = 3 and two defaults, m is 1:
    // parameter 1 takes defaults[0] and parameter 2 takes defaults[1].
    size_t m = n >= ndefaults ? n - ndefaults : 0;
    std::vector<const std::string*> missing;
    for (uint32_t i = 0; i < n; ++i) {
      if (!locals[i].unset()) continue;
      if (i >= m) {
        const Value& d = defaults->at(i - m);
        // The sentinel holds the place of a required parameter that comes after an optional one,
        // such as a keyword-only parameter without a default. It counts as missing.
        if (d.kind() != Kind::kSentinel) { locals[i] = d; continue; }
      }
      missing.push_back(&fc->locals[i].name);
    }
    if (!missing.empty()) {
      std::string list;
      for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + *missing[i];
      Fail("function " + name + " missing " + std::to_string(missing.size()) + " argument" + (missing.size() == 1 ? "" : "s") + " (" + list + ")");
    }
  }
  // Variables shared with inner functions move into cells, which must wait until binding is done
  // because the steps above test the bare slots. A variable that is not a parameter gets an empty
  // cell, which reads as unassigned until it is set.
  for (uint32_t c : fc->cells) {
    auto* cell = new Cell();
    if (Heap* h = Heap::Current()) h->Track(cell);
    cell->v = std::move(locals[c]);
    locals[c] = Value::Adopt(cell);
  }
}

[[noreturn]] void NotIterable(const Value& x, const char* what) {
  Fail(std::string(what) + TypeNameOf(x));
}

void Collect(const Value& x, std::vector<Value>& out) {
  if (x.kind() == Kind::kRange) {
    // A range can stand for a huge number of elements at no cost, so its length is checked before
    // it is expanded into values.
    CheckSeqLen(static_cast<size_t>(Len(x)), "argument after *");
    CheckAlloc(static_cast<size_t>(Len(x)) * sizeof(Value));
  }
  if (!Iterate(x, [&](const Value& v) { out.push_back(v); })) NotIterable(x, "argument after * must be iterable, not ");
}

}  // namespace

struct Interp {
  static Value Exec(Thread& th, Function* fn, Frame& frame, Value* locals, Value* stack, IterStack& its);
  static Value CallMethod(Thread& th, const Program* prog, Value* base, uint32_t p, uint32_t q, uint16_t name);
};

// The call of a method whose attr left the receiver in base[0] unbound. The bound-method object
// the call needs comes from the thread's spares, one per method, and goes back there when the
// method kept no reference to it.
Value Interp::CallMethod(Thread& th, const Program* prog, Value* base, uint32_t p, uint32_t q, uint16_t name) {
  for (uint32_t k = 0; k < q; ++k) {
    if (!IsString(base[1 + p + 2 * k])) Fail("internal error: keyword name is not a string");
  }
  if (th.cancelled_.load(std::memory_order_relaxed)) th.FailCancelled();
  Kind kind = base[0].obj()->kind;
  int slot = MethodKindSlot(kind);
  // The table holds the method's position plus one, since 0 means that the kind has no such
  // method. attr_method has already checked that the entry is not 0.
  size_t pos = prog->methods[name][slot] - 1;
  const MethodDef& m = MethodsOf(kind)[pos];
  auto& spares = th.method_spares_;
  // Sized once, on first use, so the reference taken below stays valid even when the method calls
  // back into Starlark.
  if (spares.empty()) spares.resize(5 * kMaxMethods);
  Value& spare = spares[slot * kMaxMethods + pos];
  // Taking the spare out leaves its place empty, so a nested call of the same method builds an
  // object of its own and does not overwrite this receiver.
  Value bm = std::move(spare);
  if (bm.unset()) {
    bm = MakeBuiltin(m.name, m.fn);
    bm.obj()->flags |= kBoundMethod;
  }
  auto* b = As<Builtin>(bm);
  b->recv = std::move(base[0]);
  Value r;
  try {
    r = m.fn(th, *b, CallArgs{base + 1, p, base + 1 + p, q});
  } catch (Error& e) {
    if (!e.has_stack && e.builtin.empty()) e.builtin = b->name;
    throw;
  }
  // A count of 1 means that bm is the only reference left. Otherwise someone still holds the bound
  // method, and reusing it would change the receiver under them. The receiver is dropped so that a
  // spare does not keep it alive.
  if (b->rc == 1) {
    b->recv = Value();
    spare = std::move(bm);
  }
  return r;
}

Value Thread::RunFunction(Function* fn, const CallArgs& args) {
  const Funcode* fc = fn->code;
  Frame frame{fc, 0};
  // Frame addresses, not addresses of locals: the sanitizers may move locals off the stack.
  if (frames_.empty()) MeasureStack(static_cast<char*>(__builtin_frame_address(0)));
  // The guards below are destroyed in reverse order: open loops are released first, then the slots
  // are cleared, and the frame is popped last.
  frames_.push_back(&frame);
  struct PopFrame {
    Thread* t;
    ~PopFrame() { t->frames_.pop_back(); }
  } pop{this};
  // One block serves both purposes, with the locals first and the operand stack right after them.
  size_t nslots = fc->locals.size() + fc->max_stack;
  Value* slots = slots_.Alloc(nslots);
  struct FreeSlots {
    SlotStack* s;
    Value* p;
    size_t n;
    ~FreeSlots() { s->Free(p, n); }
  } free_slots{&slots_, slots, nslots};
  IterStack its(fc->max_iters);
  try {
    char* here = static_cast<char*>(__builtin_frame_address(0));
    if (static_cast<size_t>(stack_base_ - here) > stack_budget_) Fail("Starlark stack overflow");
    if (!fc->prog->recursion) {
      // Compares code and not function objects, so two closures made from the same def count as
      // the same function. The bound leaves out the frame just pushed, which would match itself.
      for (size_t i = 0; i + 1 < frames_.size(); ++i) {
        if (frames_[i]->code == fc) Fail("function " + fc->id.name + " called recursively");
      }
    } else if (frames_.size() > 100000) {
      Fail("Starlark stack overflow");
    }
    // One step is charged on entry. Inside the body the backward jumps charge the rest, so neither
    // a loop nor a chain of calls escapes the limit.
    CheckStep();
    // Binding happens inside the try block and after the frame is pushed, so a wrong argument list
    // is reported with the callee in the trace.
    BindArgs(fn, args, slots);
    return Interp::Exec(*this, fn, frame, slots, slots + fc->locals.size(), its);
  } catch (Error& e) {
    // The frame is still on frames_ at this point, because the guards run only when the function
    // is left. The trace therefore includes it.
    if (!e.has_stack) Snapshot(e);
    throw;
  }
}

// ---------------------------------------------------------------- the interpreter

Value Interp::Exec(Thread& th, Function* fn, Frame& frame, Value* locals, Value* stack, IterStack& its) {
  const Funcode* fc = fn->code;
  Module* mod = fn->module;
  const Insn* code = fc->insns.data();
  // sp points at the first free slot and sp[-1] is the top. Slots that are popped must be cleared
  // or moved from, or they would keep their objects alive.
  Value* sp = stack;
  const Insn* ip = code;
  const auto* methods = fc->prog->methods.data();
  uint64_t mbits = 0;  // per stack slot: an attr_method left a receiver there for its call
  // Threaded dispatch: every handler jumps straight to the next one.
  static const void* const kLabels[] = {
      &&L_NOP,
      &&L_DUP,
      &&L_DUP2,
      &&L_POP,
      &&L_EXCH,
      &&L_LT,
      &&L_GT,
      &&L_GE,
      &&L_LE,
      &&L_EQL,
      &&L_NEQ,
      &&L_PLUS,
      &&L_MINUS,
      &&L_STAR,
      &&L_SLASH,
      &&L_SLASHSLASH,
      &&L_PERCENT,
      &&L_AMP,
      &&L_PIPE,
      &&L_CIRCUMFLEX,
      &&L_LTLT,
      &&L_GTGT,
      &&L_IN,
      &&L_UPLUS,
      &&L_UMINUS,
      &&L_TILDE,
      &&L_NONE,
      &&L_TRUE,
      &&L_FALSE,
      &&L_MANDATORY,
      &&L_ITERPUSH,
      &&L_ITERPOP,
      &&L_NOT,
      &&L_RETURN,
      &&L_SETINDEX,
      &&L_INDEX,
      &&L_SETDICT,
      &&L_SETDICTUNIQ,
      &&L_APPEND,
      &&L_SLICE,
      &&L_INPLACE_ADD,
      &&L_INPLACE_PIPE,
      &&L_MAKEDICT,
      &&L_JMP,
      &&L_CJMP,
      &&L_ITERJMP,
      &&L_CONSTANT,
      &&L_MAKETUPLE,
      &&L_MAKELIST,
      &&L_MAKEFUNC,
      &&L_LOAD,
      &&L_SETLOCAL,
      &&L_SETGLOBAL,
      &&L_LOCAL,
      &&L_FREE,
      &&L_FREECELL,
      &&L_LOCALCELL,
      &&L_SETLOCALCELL,
      &&L_GLOBAL,
      &&L_PREDECLARED,
      &&L_UNIVERSAL,
      &&L_ATTR,
      &&L_SETFIELD,
      &&L_UNPACK,
      &&L_CALL,
      &&L_CALL_VAR,
      &&L_CALL_KW,
      &&L_CALL_VAR_KW,
      &&L_REVERSE,
      &&L_ITERJMP_SETLOCAL,
      &&L_LOCAL_LOCAL,
      &&L_REVERSE_STORE,
      &&L_SETINDEX_LOCALS,
      &&L_ATTR_METHOD,
      &&L_CALL_METHOD,
  };
  // The table is indexed by opcode, so its order must match the numbering of the opcodes. This
  // checks only the number of entries, not their order.
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == kInternalOpEnd);
#define NEXT() do { ++ip; goto *kLabels[ip->op]; } while (0)
#define DISPATCH() goto *kLabels[ip->op]
  // A computed goto does not run the destructors of the scope it leaves: handlers that hold
  // values in locals leave through these plain gotos instead.
#define NEXT_SLOW() goto next
  try {
    DISPATCH();
  next:
    ++ip;
    DISPATCH();
    {
      L_REVERSE: std::reverse(sp - ip->arg, sp); NEXT();
      L_NOP: NEXT();
      L_DUP: *sp = sp[-1]; ++sp; NEXT();
      L_DUP2: sp[0] = sp[-2]; sp[1] = sp[-1]; sp += 2; NEXT();
      L_POP: *--sp = Value(); NEXT();
      L_EXCH: std::swap(sp[-1], sp[-2]); NEXT();
      L_LT:
      L_GT:
      L_GE:
      L_LE:
      L_EQL:
      L_NEQ: {
        // The comparison runs while both operands are still on the stack, which keeps them alive.
        bool r = CompareOp(ip->op, sp[-2], sp[-1]);
        sp[-1] = Value();
        --sp;
        sp[-1] = Bool(r);
        NEXT();
      }
      // Small integers are handled here. Anything else falls through the handlers below until it
      // reaches Binary, which is why each of those tests the opcode again before it takes its own
      // shortcut.
      L_PLUS:
        if (sp[-2].is_small() && sp[-1].is_small()) {
          int64_t r = sp[-2].small() + sp[-1].small();
          sp[-2] = MakeInt(r);
          --sp;
          NEXT();
        }
      L_MINUS:
        if (ip->op == MINUS && sp[-2].is_small() && sp[-1].is_small()) {
          sp[-2] = MakeInt(sp[-2].small() - sp[-1].small());
          --sp;
          NEXT();
        }
      L_STAR:
        if (ip->op == STAR && sp[-2].is_small() && sp[-1].is_small()) {
          int64_t r;
          // A product that overflows 64 bits or leaves the small range is left to Binary.
          if (!__builtin_mul_overflow(sp[-2].small(), sp[-1].small(), &r) && r >= Value::kSmallMin &&
              r <= Value::kSmallMax) {
            sp[-2] = Value::Small(r);
            --sp;
            NEXT();
          }
        }
      L_SLASH:
      L_SLASHSLASH:
      L_PERCENT:
        // Limited to a non-negative left side and a positive right side, where the C++ remainder
        // agrees with Starlark's. For -7 % 3, C++ gives -1 but Starlark gives 2, so that case goes
        // to Binary, as does a zero divisor.
        if (ip->op == PERCENT && sp[-2].is_small() && sp[-1].is_small() && sp[-1].small() > 0 && sp[-2].small() >= 0) {
          sp[-2] = Value::Small(sp[-2].small() % sp[-1].small());
          --sp;
          NEXT();
        }
      L_AMP:
      L_PIPE:
      L_CIRCUMFLEX:
      L_LTLT:
      L_GTGT:
      L_IN: {
        Value r = Binary(ip->op, sp[-2], sp[-1]);
        sp[-1] = Value();
        --sp;
        sp[-1] = std::move(r);
        NEXT_SLOW();
      }
      L_UPLUS:
      L_UMINUS:
      L_TILDE: sp[-1] = Unary(ip->op, sp[-1]); NEXT();
      L_NONE: *sp++ = None(); NEXT();
      L_TRUE: *sp++ = True(); NEXT();
      L_FALSE: *sp++ = False(); NEXT();
      L_MANDATORY: *sp++ = Mandatory(); NEXT();
      L_ITERPUSH: {
        Iter& it = its.base[its.n];
        // The count is raised only after Start succeeds, so an iterator that could not start is
        // not among those released later.
        it.Start(std::move(*--sp));
        ++its.n;
        NEXT();
      }
      L_ITERPOP: its.base[--its.n].Release(); NEXT();
      L_NOT: sp[-1] = Bool(!Truth(sp[-1])); NEXT();
      L_RETURN: return std::move(*--sp);
      L_SETINDEX:
        SetIndex(sp[-3], sp[-2], sp[-1]);
        sp[-1] = Value(); sp[-2] = Value(); sp[-3] = Value();
        sp -= 3;
        NEXT();
      L_INDEX: {
        Value r = Index(sp[-2], sp[-1]);
        sp[-1] = Value();
        --sp;
        sp[-1] = std::move(r);
        NEXT_SLOW();
      }
      L_SETDICT:
      L_SETDICTUNIQ: {
        Value& d = sp[-3];
        if (d.kind() != Kind::kDict) Fail("internal error: setdict on " + TypeNameOf(d));
        auto* dict = As<Dict>(d);
        uint64_t h = HashKey(sp[-2]);
        CheckMutable(d, "insert into");
        // Insert reports whether the key is new. A plain setdict lets the later value win, while
        // setdictuniq fails on the second occurrence.
        bool grew = dict->t.Insert(sp[-2], h, sp[-1]);
        if (ip->op == SETDICTUNIQ && !grew) Fail("duplicate key: " + Repr(sp[-2]));
        sp[-1] = Value(); sp[-2] = Value(); sp[-3] = Value();
        sp -= 3;
        NEXT();
      }
      L_APPEND: {
        if (sp[-2].kind() != Kind::kList) Fail("internal error: append to " + TypeNameOf(sp[-2]));
        As<List>(sp[-2])->elems.push_back(std::move(sp[-1]));
        sp[-2] = Value();
        sp -= 2;
        NEXT();
      }
      L_SLICE: {
        // The operands are the sequence and the three slice arguments. The result takes the place
        // of the sequence.
        Value r = Slice(sp[-4], sp[-3], sp[-2], sp[-1]);
        sp[-1] = Value(); sp[-2] = Value(); sp[-3] = Value();
        sp -= 3;
        sp[-1] = std::move(r);
        NEXT_SLOW();
      }
      L_INPLACE_ADD: {
        Value& x = sp[-2];
        Value& y = sp[-1];
        // A list is extended in place, so other references to it see the change. Other pairs of
        // operands go to the ordinary +, whose result replaces x.
        if (x.kind() == Kind::kList && y.is_obj() &&
            (y.obj()->kind == Kind::kList || y.obj()->kind == Kind::kTuple || y.obj()->kind == Kind::kDict ||
             y.obj()->kind == Kind::kSet || y.obj()->kind == Kind::kRange || y.obj()->kind == Kind::kView)) {
          CheckMutable(x, "apply += to");
          if (y.kind() == Kind::kRange) {
            CheckSeqLen(static_cast<size_t>(Len(y)), "list");
            CheckAlloc(static_cast<size_t>(Len(y)) * sizeof(Value));
          }
          // The new elements are gathered first because y may be x itself. With x = [1, 2], x += x
          // appends the two gathered values and ends as [1, 2, 1, 2], where appending during the
          // walk would chase its own tail.
          std::vector<Value> add;
          Iterate(y, [&](const Value& v) { add.push_back(v); });
          auto& e = As<List>(x)->elems;
          for (auto& v : add) e.push_back(std::move(v));
          y = Value();
          --sp;
          NEXT_SLOW();
        }
        Value r = Binary(PLUS, x, y);
        y = Value();
        --sp;
        sp[-1] = std::move(r);
        NEXT_SLOW();
      }
      L_INPLACE_PIPE: {
        Value& x = sp[-2];
        Value& y = sp[-1];
        if (x.kind() == Kind::kDict && y.kind() == Kind::kDict) {
          CheckMutable(x, "apply |= to");
          // Merging a dict into itself changes nothing. The mutability check still comes first, so
          // a frozen dict is refused in this case too.
          if (!x.same(y)) {
            auto& t = As<Dict>(x)->t;
            std::vector<HashTable::Entry> add;
            for (auto& e : As<Dict>(y)->t.entries) if (!e.k.unset()) add.push_back(e);
            for (auto& e : add) t.Insert(e.k, e.h, e.v);
          }
          y = Value();
          --sp;
          NEXT_SLOW();
        }
        Value r = Binary(PIPE, x, y);
        y = Value();
        --sp;
        sp[-1] = std::move(r);
        NEXT_SLOW();
      }
      L_MAKEDICT: *sp++ = MakeDict(); NEXT();
      L_JMP:
        // A target at or before the current instruction closes a loop and is charged as a step.
        // Forward jumps are free.
        if (code + ip->arg <= ip) th.CheckStep();
        ip = code + ip->arg;
        DISPATCH();
      L_CJMP: {
        bool t = Truth(sp[-1]);
        *--sp = Value();
        if (t) {
          if (code + ip->arg <= ip) th.CheckStep();
          ip = code + ip->arg;
          DISPATCH();
        }
        NEXT();
      }
      L_ITERJMP: {
        Iter& it = its.base[its.n - 1];
        Kind sk = it.seq.kind();
        if (sk == Kind::kRange) {  // the common loops, inline
          if (static_cast<int64_t>(it.i) < it.n) {
            *sp++ = MakeInt(As<Range>(it.seq)->At(static_cast<int64_t>(it.i++)));
            NEXT();
          }
        } else if (sk == Kind::kList) {
          auto& e = As<List>(it.seq)->elems;
          if (it.i < e.size()) {
            *sp++ = e[it.i++];
            NEXT();
          }
        } else if (it.Next(sp)) {
          ++sp;
          NEXT();
        }
        if (code + ip->arg <= ip) th.CheckStep();
        ip = code + ip->arg;
        DISPATCH();
      }
      // Stands for an iterjmp followed by a setlocal that is still in the code as ip[1]. The fast
      // paths store straight into that local and skip both. The general path pushes the element
      // and lets the setlocal run.
      L_ITERJMP_SETLOCAL: {
        Iter& it = its.base[its.n - 1];
        Kind sk = it.seq.kind();
        if (sk == Kind::kRange) {
          if (static_cast<int64_t>(it.i) < it.n) {
            locals[ip[1].arg] = MakeInt(As<Range>(it.seq)->At(static_cast<int64_t>(it.i++)));
            ip += 2;
            DISPATCH();
          }
        } else if (sk == Kind::kList) {
          auto& e = As<List>(it.seq)->elems;
          if (it.i < e.size()) {
            locals[ip[1].arg] = e[it.i++];
            ip += 2;
            DISPATCH();
          }
        } else if (it.Next(sp)) {
          ++sp;
          NEXT();  // the setlocal
        }
        if (code + ip->arg <= ip) th.CheckStep();
        ip = code + ip->arg;
        DISPATCH();
      }
      L_LOCAL_LOCAL: {
        const Value& a = locals[ip->arg];
        const Value& b = locals[ip[1].arg];
        // Falls back to the single load at ip. If only the second local is unset, the first is
        // pushed and the instruction at ip[1] then raises the error with the right name.
        if (a.unset() || b.unset()) goto L_LOCAL;
        sp[0] = a;
        sp[1] = b;
        sp += 2;
        ip += 2;
        DISPATCH();
      }
      L_REVERSE_STORE: {
        uint32_t n = ip->arg;
        Value* base = sp - n;
        // Has the effect of reversing n values and running the n setlocals that follow. With n = 2
        // and x, y on the stack, the local of ip[1] gets x and that of ip[2] gets y.
        for (uint32_t k = 0; k < n; ++k) locals[ip[1 + k].arg] = std::move(base[k]);
        sp = base;
        ip += n + 1;
        DISPATCH();
      }
      L_SETINDEX_LOCALS: {
        const Value& a = locals[ip->arg];
        const Value& k = locals[ip[2].arg];
        // The test comes before ip moves, so the fallback starts at the first load and the error
        // names the right variable.
        if (a.unset() || k.unset()) goto L_LOCAL;
        ip += 4;  // errors are the setindex's
        Object* o = a.is_obj() ? a.obj() : nullptr;
        // Takes the shortcut only for a dict that is neither frozen nor being iterated. The other
        // cases go through SetIndex.
        if (o && o->kind == Kind::kDict && !(o->flags & kFrozen) && !o->iterating) {
          uint64_t h = HashKey(k);
          static_cast<Dict*>(o)->t.Insert(k, h, std::move(sp[-1]));
        } else {
          SetIndex(a, k, sp[-1]);
          sp[-1] = Value();
        }
        --sp;
        NEXT();
      }
      L_ATTR_METHOD: {
        const Value& x = sp[-1];
        int slot = x.is_obj() ? MethodKindSlot(x.obj()->kind) : -1;
        uint64_t bit = uint64_t(1) << (sp - 1 - stack);
        // Leaves the receiver in place and only marks its slot, so no bound method is built at
        // this point. Without a built-in method of that name the mark is cleared and an ordinary
        // attribute load follows.
        if (slot >= 0 && methods[ip->arg][slot]) {
          mbits |= bit;
          NEXT();
        }
        mbits &= ~bit;
        goto L_ATTR;
      }
      L_CALL_METHOD: {
        uint32_t p = ip->arg >> 8, q = ip->arg & 0xFF;
        Value* base = sp - (p + 2 * q) - 1;
        uint64_t bit = uint64_t(1) << (base - stack);
        // The attribute was loaded in the ordinary way, so the slot holds a callable and not a
        // receiver.
        if (!(mbits & bit)) goto L_CALL;
        mbits &= ~bit;
        frame.pc = ip->pc;
        Value result = CallMethod(th, fc->prog, base, p, q, ip->aux);
        while (sp > base + 1) *--sp = Value();
        base[0] = std::move(result);
        NEXT_SLOW();
      }
      L_CONSTANT: *sp++ = mod->constants[ip->arg]; NEXT();
      L_MAKETUPLE: {
        uint32_t n = ip->arg;
        Tuple* t = Tuple::Make(n);
        for (uint32_t i = 0; i < n; ++i) t->at(i) = std::move(sp[static_cast<ptrdiff_t>(i) - n]);
        sp -= n;
        *sp++ = Value::Adopt(t);
        NEXT();
      }
      L_MAKELIST: {
        uint32_t n = ip->arg;
        std::vector<Value> e;
        e.reserve(n);
        for (uint32_t i = 0; i < n; ++i) e.push_back(std::move(sp[static_cast<ptrdiff_t>(i) - n]));
        sp -= n;
        *sp++ = MakeList(std::move(e));
        NEXT_SLOW();
      }
      L_MAKEFUNC: {
        const Funcode* target = fc->prog->functions[ip->arg].get();
        Value& t = sp[-1];
        if (t.kind() != Kind::kTuple) Fail("internal error: makefunc needs a tuple");
        auto* tup = As<Tuple>(t);
        size_t nfree = target->freevars.size();
        if (tup->n < nfree) Fail("internal error: makefunc: too few captured cells");
        // The tuple holds the defaults followed by the captured cells. With three values and one
        // free variable, split is 2: the first two are defaults and the last is the cell.
        size_t split = tup->n - nfree;
        for (size_t i = split; i < tup->n; ++i) {
          if (tup->at(i).kind() != Kind::kCell) Fail("internal error: makefunc: captured value is not a cell");
        }
        auto* f = new Function();
        if (Heap* h = Heap::Current()) h->Track(f);
        Value fv = Value::Adopt(f);
        f->code = target;
        f->module = mod;
        RetainModule(mod);
        f->defaults = Tuple::From(tup->data(), split);
        f->freevars = Tuple::From(tup->data() + split, nfree);
        t = std::move(fv);
        NEXT_SLOW();
      }
      L_LOAD: {
        uint32_t n = ip->arg;
        Value modname = sp[-1];
        if (!IsString(modname)) Fail("internal error: load needs a module name");
        if (!th.load) Fail("load not implemented by this application");
        const std::string& m = StrOf(modname);
        Value exports;
        try {
          exports = th.load(th, m);
        } catch (Error& e) {
          // Raises a new error that keeps only the message, so the trace describes the function
          // with the load and not the module that failed.
          Fail("cannot load " + m + ": " + e.msg);
        }
        for (uint32_t i = 0; i < n; ++i) {
          // The stack holds n names with the module name on top, and each name is overwritten by
          // its value. With n = 2 the names are at sp[-3] and sp[-2].
          Value& slot = sp[static_cast<ptrdiff_t>(i) - 1 - n];
          if (!IsString(slot)) Fail("internal error: load needs names");
          const std::string& name = StrOf(slot);
          const Value* found = nullptr;
          Value hold;
          if (exports.kind() == Kind::kDict) {
            bool ok;
            hold = DictGet(exports, slot, &ok);
            if (ok) found = &hold;
          } else if (exports.kind() == Kind::kModule) {
            found = As<ModuleValue>(exports)->Get(name);
          }
          if (!found) Fail("load: name " + name + " not found in module " + m);
          slot = *found;
        }
        *--sp = Value();
        NEXT_SLOW();
      }
      L_SETLOCAL: locals[ip->arg] = std::move(*--sp); NEXT();
      L_SETGLOBAL: mod->globals[ip->arg] = std::move(*--sp); NEXT();
      L_LOCAL: {
        const Value& v = locals[ip->arg];
        if (v.unset()) Fail("local variable " + fc->locals[ip->arg].name + " referenced before assignment");
        *sp++ = v;
        NEXT();
      }
      // Pushes the cell itself, so that makefunc can pass it on to an inner function. freecell
      // pushes the value inside.
      L_FREE: *sp++ = As<Tuple>(fn->freevars)->at(ip->arg); NEXT();
      L_FREECELL: {
        const Value& v = As<Cell>(As<Tuple>(fn->freevars)->at(ip->arg))->v;
        if (v.unset()) Fail("local variable " + fc->freevars[ip->arg].name + " referenced before assignment");
        *sp++ = v;
        NEXT();
      }
      L_LOCALCELL: {
        const Value& c = locals[ip->arg];
        if (c.kind() != Kind::kCell) Fail("internal error: local " + fc->locals[ip->arg].name + " is not a cell");
        const Value& v = As<Cell>(c)->v;
        if (v.unset()) Fail("local variable " + fc->locals[ip->arg].name + " referenced before assignment");
        *sp++ = v;
        NEXT();
      }
      L_SETLOCALCELL: {
        const Value& c = locals[ip->arg];
        if (c.kind() != Kind::kCell) Fail("internal error: local " + fc->locals[ip->arg].name + " is not a cell");
        auto* cell = As<Cell>(c);
        if (cell->flags & kFrozen) Fail("cannot assign to frozen cell");
        cell->v = std::move(*--sp);
        NEXT();
      }
      L_GLOBAL: {
        const Value& v = mod->globals[ip->arg];
        if (v.unset()) Fail("global variable " + fc->prog->globals[ip->arg].name + " referenced before assignment");
        *sp++ = v;
        NEXT();
      }
      L_PREDECLARED: {
        const std::string& name = fc->prog->names[ip->arg];
        bool found = false;
        Value v;
        if (mod->predeclared.kind() == Kind::kDict) v = DictGet(mod->predeclared, MakeString(name), &found);
        if (!found) Fail("internal error: predeclared variable " + name + " is uninitialized");
        *sp++ = std::move(v);
        NEXT_SLOW();
      }
      L_UNIVERSAL: {
        // Looked up by name once per module and then kept in the module's table.
        Value& cached = mod->universals[ip->arg];
        if (cached.unset()) {
          const Value* u = Universe(fc->prog->names[ip->arg]);
          if (!u) Fail("internal error: universal variable " + fc->prog->names[ip->arg] + " is not defined");
          cached = *u;
        }
        *sp++ = cached;
        NEXT();
      }
      L_ATTR: sp[-1] = GetAttr(th, sp[-1], fc->prog->names[ip->arg]); NEXT();
      L_SETFIELD: {
        const std::string& name = fc->prog->names[ip->arg];
        Value& x = sp[-2];
        bool ok = false;
        // Only host values can accept a field assignment. A host that refuses gives the same error
        // as any other type.
        if (x.kind() == Kind::kHost) ok = As<HostValue>(x)->SetField(th, name, sp[-1]);
        if (!ok) Fail("can't assign to ." + name + " field of " + TypeNameOf(x));
        sp[-1] = Value(); sp[-2] = Value();
        sp -= 2;
        NEXT();
      }
      L_UNPACK: {
        uint32_t n = ip->arg;
        // x is held here because the pushes below reuse its stack slot, while elems may point into
        // its storage.
        Value x = std::move(*--sp);
        const Value* elems;
        size_t count;
        std::vector<Value> tmp;
        if (x.kind() == Kind::kTuple) { elems = As<Tuple>(x)->data(); count = As<Tuple>(x)->n; }
        else if (x.kind() == Kind::kList) { elems = As<List>(x)->elems.data(); count = As<List>(x)->elems.size(); }
        else {
          // The length of a range is known without walking it, so a wrong count fails before any
          // elements are built.
          if (x.kind() == Kind::kRange && Len(x) != n) {
            int64_t len = Len(x);
            Fail(std::string(len > n ? "too many" : "too few") + " values to unpack (got " + std::to_string(len) + ", want " + std::to_string(n) + ")");
          }
          if (!Iterate(x, [&](const Value& v) { tmp.push_back(v); })) Fail("got " + TypeNameOf(x) + " in sequence assignment");
          elems = tmp.data();
          count = tmp.size();
        }
        if (count > n) Fail("too many values to unpack (got " + std::to_string(count) + ", want " + std::to_string(n) + ")");
        if (count < n) Fail("too few values to unpack (got " + std::to_string(count) + ", want " + std::to_string(n) + ")");
        // Pushed from last to first, so that the first element ends on top and is stored first.
        for (size_t i = n; i-- > 0;) *sp++ = elems[i];
        NEXT_SLOW();
      }
      L_CALL:
      L_CALL_VAR:
      L_CALL_KW:
      L_CALL_VAR_KW: {
        // The argument holds the positional count above the low 8 bits and the keyword count in
        // them. 0x0201 means p = 2 and q = 1: the callee, two values, then a name and its value,
        // so base is sp - 5.
        uint32_t p = ip->arg >> 8, q = ip->arg & 0xFF;
        // A call_method that falls back arrives here with its own opcode, so both flags are false
        // and it runs as a plain call.
        bool var = ip->op == CALL_VAR || ip->op == CALL_VAR_KW;
        bool kw = ip->op == CALL_KW || ip->op == CALL_VAR_KW;
        Value* base = sp - (p + 2 * q + var + kw) - 1;
        // Stored before the call because an error raised deeper down takes its trace at once and
        // reads the position of this frame from here.
        frame.pc = ip->pc;
        Value result;
        if (!var && !kw) {
          for (uint32_t k = 0; k < q; ++k) {
            if (!IsString(base[1 + p + 2 * k])) Fail("internal error: keyword name is not a string");
          }
          result = th.Call(base[0], CallArgs{base + 1, p, base + 1 + p, q});
        } else {
          std::vector<Value> pos(base + 1, base + 1 + p);
          std::vector<Value> kws(base + 1 + p, base + 1 + p + 2 * q);
          for (uint32_t k = 0; k < q; ++k) {
            if (!IsString(kws[2 * k])) Fail("internal error: keyword name is not a string");
          }
          Value* extra = base + 1 + p + 2 * q;
          if (var) Collect(*extra++, pos);
          if (kw) {
            const Value& m = *extra;
            std::vector<std::pair<Value, Value>> items;
            if (m.kind() == Kind::kDict) {
              for (auto& e : As<Dict>(m)->t.entries) if (!e.k.unset()) items.emplace_back(e.k, e.v);
            } else if (m.kind() == Kind::kHost && As<HostValue>(m)->IsMapping()) {
              items = As<HostValue>(m)->Items();
            } else {
              Fail("argument after ** must be a mapping, not " + TypeNameOf(m));
            }
            for (auto& [k, v] : items) {
              if (!IsString(k)) Fail("keywords must be strings, not " + TypeNameOf(k));
              kws.push_back(k);
              kws.push_back(v);
            }
          }
          result = th.Call(base[0], CallArgs{pos.data(), pos.size(), kws.data(), kws.size() / 2});
        }
        while (sp > base + 1) *--sp = Value();
        // A bound method that nobody else refers to is kept for reuse if the thread has no spare
        // yet. Its receiver is dropped so that the spare does not keep it alive.
        if (Object* o = base[0].is_obj() ? base[0].obj() : nullptr; o && o->rc == 1 && (o->flags & kBoundMethod) &&
                                                                    !(o->flags & (kFrozen | kImmortal)) && th.spare_method.unset()) {
          static_cast<Builtin*>(o)->recv = Value();
          th.spare_method = std::move(base[0]);
        }
        base[0] = std::move(result);
        NEXT_SLOW();
      }
    }
  } catch (...) {
    // Records the failing instruction before RunFunction takes the trace. ip is declared outside
    // the try block so that it is still available here.
    frame.pc = ip->pc;
    throw;
  }
}
#undef NEXT
#undef DISPATCH
#undef NEXT_SLOW

// ---------------------------------------------------------------- runs

Run::Run(std::shared_ptr<const Program> prog, Value predeclared) : module_(NewModule(std::move(prog), std::move(predeclared))) {}

Run::~Run() {
  // Break the cycle between the globals and the functions that refer to this module.
  std::vector<Value> globals;
  // The functions let go of the module while the Run still holds its own reference, so the module
  // outlives this step.
  globals.swap(module_->globals);
  globals.clear();
  ReleaseModule(module_);
}

// Wraps the top-level code in a function without defaults or captured cells, so it runs through
// the same path as other calls. Each call executes the body again on the same globals.
Value Run::Init(Thread& th) {
  Heap::Scope scope(&th.heap());
  auto* f = new Function();
  Value fv = Value::Adopt(f);
  f->code = &module_->prog->toplevel;
  f->module = module_;
  // The function needs a reference of its own, as in makefunc, because it may outlive this call.
  RetainModule(module_);
  f->defaults = Value::Adopt(Tuple::Make(0));
  f->freevars = Value::Adopt(Tuple::Make(0));
  return th.Call(fv, CallArgs{nullptr, 0, nullptr, 0});
}

// Freezes the values the globals hold at this moment, so it belongs after Init.
void Run::FreezeGlobals() {
  for (auto& g : module_->globals) Freeze(g);
}

// Searches the names in order. The result is unset both for an unknown name and for a global that
// has not been assigned, so the caller cannot tell the two apart.
Value Run::Global(std::string_view name) const {
  const auto& gl = module_->prog->globals;
  for (size_t i = 0; i < gl.size(); ++i) {
    if (gl[i].name == name) return module_->globals[i];
  }
  return Value();
}

}  // namespace quorbex::starlark
