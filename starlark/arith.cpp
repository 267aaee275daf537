// Operators, indexing and slicing.
#include <cmath>
#include <string>

#include "starlark/format.h"
#include "starlark/ops.h"

namespace quorbex::starlark {

namespace {

#ifdef QUORBEX_STARLARK_MAX_INT_BITS
constexpr size_t kMaxIntBits = QUORBEX_STARLARK_MAX_INT_BITS;
#else
constexpr size_t kMaxIntBits = size_t{1} << 24;  // 2 MiB an int, about 5 million decimal digits
#endif

// The is_obj test comes first because a small int has no object whose kind could be read.
bool IsFloat(const Value& v) { return v.is_obj() && v.obj()->kind == Kind::kFloat; }
bool IsNum(const Value& v) { return IsInt(v) || IsFloat(v); }

inline double ToFloat(const Value& v) {
  if (IsFloat(v)) return As<Float>(v)->d;
  return v.is_small() ? static_cast<double>(v.small()) : IntToFloat(v);  // a small int always fits
}

// Owns one GMP number for a scope, so it is freed as well when Fail leaves the function midway.
struct Mpz {
  Mpz() { mpz_init(z); }
  explicit Mpz(const Value& v) { mpz_init(z); IntToMpz(v, z); }
  ~Mpz() { mpz_clear(z); }
  // Swaps the number into a new BigInt instead of copying its limbs. What the BigInt held before
  // lands in z, which stays initialized, so the destructor can still clear it.
  Value Take() {
    auto* b = new BigInt();
    mpz_swap(b->z, z);
    return MakeBig(b);
  }
  mpz_t z;
};

// An int operand as GMP input: a big int's own number, or a small int in a temporary.
struct MpzView {
  explicit MpzView(const Value& v) {
    if (v.is_small()) {
      mpz_init_set_si(tmp, v.small());
      z = tmp;
      own = true;
    } else {
      // Borrowed, not copied: the Value must outlive this view, and nothing may write through it.
      z = As<BigInt>(v)->z;
    }
  }
  ~MpzView() { if (own) mpz_clear(tmp); }
  // A copy would share tmp's limbs, and both destructors would clear them.
  MpzView(const MpzView&) = delete;
  MpzView& operator=(const MpzView&) = delete;
  mpz_t tmp;
  mpz_srcptr z;
  bool own = false;
};

// Being noreturn, it can end a function that returns a Value without a return statement after it.
[[noreturn]] void Unknown(uint8_t op, const Value& x, const Value& y) {
  Fail("unknown binary op: " + TypeNameOf(x) + " " + OpSymbol(op) + " " + TypeNameOf(y));
}

// Builds a new sequence of n copies and leaves seq as it was. The length and memory checks run
// before anything is reserved. The default branch takes seq for a tuple, so callers must test
// IsRepeatable first.
Value Repeat(const Value& seq, const Value& count) {
  int64_t n = 0;
  int64_t len = Len(seq);
  // Counts outside 32 bits fail, negative ones too, unless there is nothing to repeat.
  if (len > 0 && (!IntToInt64(count, &n) || n < INT32_MIN || n > INT32_MAX)) Fail("repeat count " + Repr(count) + " too large");
  // A negative count gives an empty result, the same as zero. For an empty seq the count was never
  // converted, so [] * 2**100 is simply [].
  if (len == 0 || n < 0) n = 0;
  // Divides instead of multiplying, so the test itself cannot overflow; once it passes, len * n is
  // at most kMaxSeqLen and the products below are in range.
  if (len > 0 && n > static_cast<int64_t>(kMaxSeqLen) / len) Fail("excessive repeat (" + std::to_string(len) + " * " + std::to_string(n) + " elements)");
  bool text = seq.kind() == Kind::kString || seq.kind() == Kind::kBytes;
  CheckAlloc(static_cast<size_t>(len * n) * (text ? 1 : sizeof(Value)));
  switch (seq.kind()) {
    case Kind::kString:
    case Kind::kBytes: {
      std::string out;
      out.reserve(static_cast<size_t>(len * n));
      StopPoll poll;
      for (int64_t i = 0; i < n; ++i) {
        poll();
        out += StrOf(seq);
      }
      return seq.kind() == Kind::kString ? MakeString(std::move(out)) : MakeBytes(std::move(out));
    }
    case Kind::kList: {
      std::vector<Value> out;
      out.reserve(static_cast<size_t>(len * n));
      StopPoll poll;
      for (int64_t i = 0; i < n; ++i) {
        poll();
        for (auto& e : As<List>(seq)->elems) out.push_back(e);
      }
      return MakeList(std::move(out));
    }
    default: {
      auto* t = As<Tuple>(seq);
      std::vector<Value> out;
      out.reserve(static_cast<size_t>(len * n));
      StopPoll poll;
      for (int64_t i = 0; i < n; ++i) {
        poll();
        for (size_t k = 0; k < t->n; ++k) out.push_back(t->at(k));
      }
      return MakeTuple(std::move(out));
    }
  }
}

// Must name just the kinds Repeat handles: a kind added here without its own case there would be
// read as a tuple.
bool IsRepeatable(const Value& v) {
  Kind k = v.kind();
  return k == Kind::kString || k == Kind::kBytes || k == Kind::kList || k == Kind::kTuple;
}

// Both operands must be sets, which share the Dict type and store an unset Value for each key.
// Entries with an unset key are skipped, and the stored hash e.h is reused, so no key is hashed
// again. Keys of x go in before keys of y: {1, 2} ^ {2, 3} inserts 1, then 3.
Value SetOp(uint8_t op, const Value& x, const Value& y) {
  auto& a = As<Dict>(x)->t;
  auto& b = As<Dict>(y)->t;
  Value out = MakeSet();
  auto& o = As<Dict>(out)->t;
  switch (op) {
    case PIPE:
      for (auto& e : a.entries) if (!e.k.unset()) o.Insert(e.k, e.h, Value());
      for (auto& e : b.entries) if (!e.k.unset()) o.Insert(e.k, e.h, Value());
      break;
    case AMP:
      for (auto& e : a.entries) if (!e.k.unset() && b.Find(e.k, e.h)) o.Insert(e.k, e.h, Value());
      break;
    case MINUS:
      for (auto& e : a.entries) if (!e.k.unset() && !b.Find(e.k, e.h)) o.Insert(e.k, e.h, Value());
      break;
    default:  // CIRCUMFLEX
      for (auto& e : a.entries) if (!e.k.unset() && !b.Find(e.k, e.h)) o.Insert(e.k, e.h, Value());
      for (auto& e : b.entries) if (!e.k.unset() && !a.Find(e.k, e.h)) o.Insert(e.k, e.h, Value());
  }
  return out;
}

// Two small ints are handled in machine words where the result allows it. A product that
// overflows, a left shift that leaves the small range, or a big operand goes on to GMP below, and
// both paths must give the same answers and error texts.
Value IntBinary(uint8_t op, const Value& x, const Value& y) {
  if (x.is_small() && y.is_small()) {
    int64_t a = x.small(), b = y.small(), r;
    switch (op) {
      case PLUS: return MakeInt(a + b);
      case MINUS: return MakeInt(a - b);
      case STAR:
        if (!__builtin_mul_overflow(a, b, &r)) return MakeInt(r);
        break;
      case SLASHSLASH: {
        if (b == 0) Fail("floored division by zero");
        int64_t q = a / b;
        // C++ division truncates toward zero, and the language floors. For -7 // 2, q is -3 with
        // remainder -1 and the signs differ, so q becomes -4.
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return MakeInt(q);
      }
      case PERCENT: {
        if (b == 0) Fail("integer modulo by zero");
        int64_t m = a % b;
        // Gives the remainder the divisor's sign, to match the floored quotient: -7 % 2 starts as
        // -1 and becomes 1, and -4 * 2 + 1 is -7 again.
        if (m != 0 && ((m < 0) != (b < 0))) m += b;
        return MakeInt(m);
      }
      case AMP: return MakeInt(a & b);
      case PIPE: return MakeInt(a | b);
      case CIRCUMFLEX: return MakeInt(a ^ b);
      case GTGT:
        if (b < 0) Fail("negative shift count: " + std::to_string(b));
        // Shifting an int64_t by 64 or more is undefined in C++, so large counts are answered
        // directly: only the sign is left, -1 or 0.
        return MakeInt(b >= 63 ? (a < 0 ? -1 : 0) : a >> b);
      case LTLT:
        if (b < 0) Fail("negative shift count: " + std::to_string(b));
        if (b >= 512) Fail("shift count too large: " + std::to_string(b));
        // Tests the operand against the shifted limits before shifting, so no bits are lost. A
        // value that does not fit takes the GMP path.
        if (b < 62 && a >= (Value::kSmallMin >> b) && a <= (Value::kSmallMax >> b)) return MakeInt(a << b);
        break;
      default: break;
    }
  }
  MpzView a(x), b(y);
  Mpz r;
  switch (op) {
    case PLUS: mpz_add(r.z, a.z, b.z); break;
    case MINUS: mpz_sub(r.z, a.z, b.z); break;
    case STAR: mpz_mul(r.z, a.z, b.z); break;
    case SLASHSLASH:
      if (mpz_sgn(b.z) == 0) Fail("floored division by zero");
      // The fdiv functions round toward negative infinity, which matches the corrections in the
      // small path.
      mpz_fdiv_q(r.z, a.z, b.z);
      break;
    case PERCENT:
      if (mpz_sgn(b.z) == 0) Fail("integer modulo by zero");
      mpz_fdiv_r(r.z, a.z, b.z);
      break;
    case AMP: mpz_and(r.z, a.z, b.z); break;
    case PIPE: mpz_ior(r.z, a.z, b.z); break;
    case CIRCUMFLEX: mpz_xor(r.z, a.z, b.z); break;
    case LTLT:
    case GTGT: {
      if (mpz_sgn(b.z) < 0) Fail("negative shift count: " + Repr(y));
      // Checked before shifting, so a left shift adds at most 511 bits before the size test at the
      // end.
      if (op == LTLT && mpz_cmp_ui(b.z, 512) >= 0) Fail("shift count too large: " + Repr(y));
      // A count too big for unsigned long becomes the largest one, which the right shift below
      // answers from the sign alone. Left shifts never get that far, since their count is already
      // under 512.
      unsigned long n = mpz_fits_ulong_p(b.z) ? mpz_get_ui(b.z) : ~0UL;
      if (op == LTLT) mpz_mul_2exp(r.z, a.z, n);
      else if (n > (1UL << 30)) mpz_set_si(r.z, mpz_sgn(a.z) < 0 ? -1 : 0);
      else mpz_fdiv_q_2exp(r.z, a.z, n);
      break;
    }
    default: Unknown(op, x, y);
  }
  // Ints are bounded, so that repeated squaring fails with an error long before GMP's allocation
  // fails (GMP aborts the process then). The fuzz build bounds them much lower, to stay within the
  // fuzzer's limits.
  if (mpz_sizeinbase(r.z, 2) > kMaxIntBits) Fail("int too large: over " + std::to_string(kMaxIntBits) + " bits");
  return r.Take();
}

// Takes the operands twice: a and b for the arithmetic, x and y so that an unsupported operator
// can name the original types, as in int & float.
Value FloatBinary(uint8_t op, double a, double b, const Value& x, const Value& y) {
  switch (op) {
    case PLUS: return MakeFloat(a + b);
    case MINUS: return MakeFloat(a - b);
    case STAR: return MakeFloat(a * b);
    case SLASH:
      if (b == 0) Fail("floating-point division by zero");
      return MakeFloat(a / b);
    case SLASHSLASH:
      if (b == 0) Fail("floored division by zero");
      return MakeFloat(std::floor(a / b));
    case PERCENT: {
      if (b == 0) Fail("floating-point modulo by zero");
      double m = std::fmod(a, b);
      // fmod keeps the dividend's sign, and the language wants the divisor's: -7.5 % 2.0 gives
      // -1.5 first, then 0.5. A zero remainder is left alone, or it would turn into b.
      if (m != 0 && ((m < 0) != (b < 0))) m += b;
      return MakeFloat(m);
    }
    default: Unknown(op, x, y);
  }
}

// x / y for ints: the exact quotient rounded once. A divisor beyond float range fails as its
// conversion would; a quotient beyond it fails "floating-point number too large".
Value IntDivide(const Value& x, const Value& y) {
  double b = ToFloat(y);
  if (b == 0) Fail("floating-point division by zero");
  // Integers below 2**53 in magnitude convert to double exactly, so the division in the fast path
  // is the one place that rounds. Larger ones could round in the conversion and again in the
  // division.
  constexpr int64_t kExact = int64_t(1) << 53;
  if (x.is_small() && y.is_small() && std::llabs(x.small()) < kExact && std::llabs(y.small()) < kExact) {
    return MakeFloat(static_cast<double>(x.small()) / b);
  }
  bool ok;
  if (y.is_small() && !x.is_small()) {
    // A big int by a small one (the common case): one temporary, the remainder in a word.
    mpz_srcptr xz = As<BigInt>(x)->z;
    // Not zero, since b was tested above; __builtin_clzll is undefined for zero.
    uint64_t d = static_cast<uint64_t>(std::llabs(y.small()));
    bool neg = (mpz_sgn(xz) < 0) != (y.small() < 0);
    // Bit length of x less that of d, taken from 55. With 64 bits by 21 bits the shift is 55 - 43
    // = 12, and the quotient of x * 2**12 has 55 or 56 bits.
    long shift = 55 - (static_cast<long>(mpz_sizeinbase(xz, 2)) - (64 - __builtin_clzll(d)));
    Mpz q;
    bool rest;
    if (shift > 0) {
      mpz_mul_2exp(q.z, xz, static_cast<mp_bitcnt_t>(shift));
      // Remembers that something was cut off. Without it, a quotient slightly above the midpoint
      // between two doubles would look like an exact tie.
      rest = mpz_tdiv_q_ui(q.z, q.z, d) != 0;
    } else {
      rest = mpz_tdiv_q_ui(q.z, xz, d) != 0;  // d has few bits, so the shift is up to 0
      // Nothing was scaled, so the exponent passed on must be 0; the quotient just has more bits
      // than needed.
      shift = 0;
    }
    mpz_abs(q.z, q.z);
    double f = ScaledMpzToDouble(q.z, -shift, rest, &ok);
    if (!ok) Fail("floating-point number too large");
    return MakeFloat(neg ? -f : f);
  }
  MpzView xv(x), yv(y);
  bool neg = (mpz_sgn(xv.z) < 0) != (mpz_sgn(yv.z) < 0);
  // Zero has no leading bit to scale by. The sign still follows the operands: 0 / -(2**70) is
  // -0.0, as 0 / -5 is in the fast path.
  if (mpz_sgn(xv.z) == 0) return MakeFloat(neg ? -0.0 : 0.0);
  // Scale so that the quotient has at least 55 bits: 53 kept, a rounding bit and one more. The
  // truncating division leaves the magnitudes' quotient apart from its sign.
  long shift = 55 - (static_cast<long>(mpz_sizeinbase(xv.z, 2)) - static_cast<long>(mpz_sizeinbase(yv.z, 2)));
  Mpz scaled, q, r;
  if (shift > 0) {
    mpz_mul_2exp(scaled.z, xv.z, static_cast<mp_bitcnt_t>(shift));
    mpz_tdiv_qr(q.z, r.z, scaled.z, yv.z);
  } else {
    // Scales the divisor up rather than x down, so no bits of x are lost before the remainder is
    // taken. For 300 bits by 100 bits the shift is 55 - 200 = -145, and the quotient again has 55
    // or 56 bits.
    mpz_mul_2exp(scaled.z, yv.z, static_cast<mp_bitcnt_t>(-shift));
    mpz_tdiv_qr(q.z, r.z, xv.z, scaled.z);
  }
  mpz_abs(q.z, q.z);
  double f = ScaledMpzToDouble(q.z, -shift, mpz_sgn(r.z) != 0, &ok);
  if (!ok) Fail("floating-point number too large");
  return MakeFloat(neg ? -f : f);
}

}  // namespace

// Gives the operator's text for error messages. The unary signs share their text with the binary
// ones, and an unlisted op gives "?" so that a message can still be built.
const char* OpSymbol(uint8_t op) {
  switch (op) {
    case PLUS: return "+";
    case MINUS: return "-";
    case STAR: return "*";
    case SLASH: return "/";
    case SLASHSLASH: return "//";
    case PERCENT: return "%";
    case AMP: return "&";
    case PIPE: return "|";
    case CIRCUMFLEX: return "^";
    case LTLT: return "<<";
    case GTGT: return ">>";
    case IN: return "in";
    case LT: return "<";
    case GT: return ">";
    case LE: return "<=";
    case GE: return ">=";
    case EQL: return "==";
    case NEQ: return "!=";
    case UPLUS: return "+";
    case UMINUS: return "-";
    case TILDE: return "~";
    default: return "?";
  }
}

// Both operands must be ints: IntBinary reads one that is not small as a BigInt.
Value IntAdd(const Value& x, const Value& y) { return IntBinary(PLUS, x, y); }

// Goes from the specific to the general: float pairs, membership, ints, mixed numbers, host
// values, then the built-in kinds. A case that does not match its operands breaks out of the
// switch and ends in Unknown, so a new case must return or break likewise.
Value Binary(uint8_t op, const Value& x, const Value& y) {
  if (IsFloat(x) && IsFloat(y)) return FloatBinary(op, As<Float>(x)->d, As<Float>(y)->d, x, y);
  // The operands swap: x in y asks the container y about x.
  if (op == IN) return Bool(Contains(y, x));
  if ((op == LTLT || op == GTGT) && IsInt(x)) {
    // A shift count is a 32-bit int: anything else fails as a count, not as an unknown operator.
    int64_t n;
    if (!IsInt(y)) Fail("got " + TypeNameOf(y) + ", want int");
    if (!IntToInt64(y, &n) || n < INT32_MIN || n > INT32_MAX) Fail(Repr(y) + " out of range");
  }
  if (IsInt(x) && IsInt(y)) {
    // Has to be taken out here, since IntBinary has no case for SLASH and would report an unknown
    // operator. 7 / 2 gives the float 3.5.
    if (op == SLASH) return IntDivide(x, y);
    return IntBinary(op, x, y);
  }
  if (IsNum(x) && IsNum(y)) return FloatBinary(op, ToFloat(x), ToFloat(y), x, y);
  Kind kx = x.kind(), ky = y.kind();
  if (kx == Kind::kHost || ky == Kind::kHost) {
    // The left host is asked first, then the right one with true to mark the swapped side. An
    // unset result means it declines, and the operation goes on to the built-in rules: a string %
    // host value can still reach FormatPercent.
    if (kx == Kind::kHost) {
      Value r = As<HostValue>(x)->BinaryOp(op, y, false);
      if (!r.unset()) return r;
    }
    if (ky == Kind::kHost) {
      Value r = As<HostValue>(y)->BinaryOp(op, x, true);
      if (!r.unset()) return r;
    }
  }
  switch (op) {
    case PLUS:
      // Only equal kinds are joined, so a list + tuple is an unknown operator.
      if (kx == ky) {
        switch (kx) {
          case Kind::kString:
            CheckSeqLen(StrOf(x).size() + StrOf(y).size(), "string");
            CheckAlloc(StrOf(x).size() + StrOf(y).size());
            {
              // One block of the result's size (a + b copies a, then grows the copy).
              std::string r;
              r.reserve(StrOf(x).size() + StrOf(y).size());
              r.append(StrOf(x)).append(StrOf(y));
              return MakeString(std::move(r));
            }
          case Kind::kList: {
            CheckSeqLen(As<List>(x)->elems.size() + As<List>(y)->elems.size(), "list");
            CheckAlloc((As<List>(x)->elems.size() + As<List>(y)->elems.size()) * sizeof(Value));
            // Starts from a copy of x's elements, so neither operand changes and x + x works too.
            std::vector<Value> out(As<List>(x)->elems);
            out.insert(out.end(), As<List>(y)->elems.begin(), As<List>(y)->elems.end());
            return MakeList(std::move(out));
          }
          case Kind::kTuple: {
            auto* a = As<Tuple>(x);
            auto* b = As<Tuple>(y);
            CheckSeqLen(a->n + b->n, "tuple");
            CheckAlloc((a->n + b->n) * sizeof(Value));
            Tuple* t = Tuple::Make(a->n + b->n);
            for (size_t i = 0; i < a->n; ++i) t->at(i) = a->at(i);
            for (size_t i = 0; i < b->n; ++i) t->at(a->n + i) = b->at(i);
            return Value::Adopt(t);
          }
          default: break;
        }
      }
      break;
    case STAR:
      if (IsInt(y) && IsRepeatable(x)) return Repeat(x, y);
      // The count may stand on either side: 3 * "ab" is handed over as "ab" times 3.
      if (IsInt(x) && IsRepeatable(y)) return Repeat(y, x);
      break;
    case PERCENT:
      if (kx == Kind::kString) return FormatPercent(StrOf(x), y);
      break;
    case PIPE:
      if (kx == Kind::kDict && ky == Kind::kDict) {
        Value out = MakeDict();
        auto& o = As<Dict>(out)->t;
        for (auto& e : As<Dict>(x)->t.entries) if (!e.k.unset()) o.Insert(e.k, e.h, e.v);
        // Inserted after x's entries, so for a key in both dicts y's value is the last one given
        // to Insert.
        for (auto& e : As<Dict>(y)->t.entries) if (!e.k.unset()) o.Insert(e.k, e.h, e.v);
        return out;
      }
      // Dicts and sets share this operator. A mixed pair such as dict | set fails both tests and
      // ends in Unknown.
      [[fallthrough]];
    case AMP:
    case CIRCUMFLEX:
    case MINUS:
      if (kx == Kind::kSet && ky == Kind::kSet) return SetOp(op, x, y);
      break;
    default: break;
  }
  Unknown(op, x, y);
}

// For ints, op must be UPLUS, UMINUS or TILDE: whatever is not one of the first two is treated as
// a complement, so ~5 gives -6. Floats take the signs but not the complement, which falls through
// to the error.
Value Unary(uint8_t op, const Value& x) {
  if (IsInt(x)) {
    if (op == UPLUS) return x;
    if (x.is_small()) return MakeInt(op == UMINUS ? -x.small() : ~x.small());
    Mpz a(x), r;
    if (op == UMINUS) mpz_neg(r.z, a.z); else mpz_com(r.z, a.z);
    return r.Take();
  }
  if (IsFloat(x) && op != TILDE) return op == UPLUS ? x : MakeFloat(-As<Float>(x)->d);
  Fail(std::string("unknown unary op: ") + OpSymbol(op) + " " + TypeNameOf(x));
}

// Small ints are compared directly. Otherwise equality goes through Equal, and ordering through
// Compare, which gets the operator's text. The default branches stand for NEQ in the first switch
// and GE in the last, so op must be one of the six comparisons.
bool CompareOp(uint8_t op, const Value& x, const Value& y) {
  if (x.is_small() && y.is_small()) {
    int64_t a = x.small(), b = y.small();
    switch (op) {
      case LT: return a < b;
      case GT: return a > b;
      case LE: return a <= b;
      case GE: return a >= b;
      case EQL: return a == b;
      default: return a != b;
    }
  }
  if (op == EQL) return Equal(x, y);
  if (op == NEQ) return !Equal(x, y);
  int c = Compare(x, y, OpSymbol(op));
  switch (op) {
    case LT: return c < 0;
    case GT: return c > 0;
    case LE: return c <= 0;
    default: return c >= 0;
  }
}

// The container comes first and the element second, the reverse of the source order. Lists and
// tuples are searched front to back with Equal, dicts and sets by hash, strings and bytes by
// substring, and ranges by arithmetic. A break leads to the unknown operator error at the end.
bool Contains(const Value& y, const Value& x) {
  switch (y.kind()) {
    case Kind::kList: {
      StopPoll poll;
      for (auto& e : As<List>(y)->elems) {
        poll();
        if (Equal(e, x)) return true;
      }
      return false;
    }
    case Kind::kTuple: {
      auto* t = As<Tuple>(y);
      StopPoll poll;
      for (size_t i = 0; i < t->n; ++i) {
        poll();
        if (Equal(t->at(i), x)) return true;
      }
      return false;
    }
    case Kind::kDict: {
      // An unhashable value is simply not a key.
      uint64_t h;
      try {
        // Nothing but the hashing stands inside the try, so an error raised later by Find is not
        // mistaken for a missing key.
        h = HashKey(x);
      } catch (const Error&) {
        return false;
      }
      return As<Dict>(y)->t.Find(x, h) != nullptr;
    }
    // Unlike the dict case, an error from HashKey is passed on here.
    case Kind::kSet: return As<Dict>(y)->t.Find(x, HashKey(x)) != nullptr;
    case Kind::kString:
      if (!IsString(x)) Fail("'in <string>' requires string as left operand, not " + TypeNameOf(x));
      return StrOf(y).find(StrOf(x)) != std::string::npos;
    case Kind::kBytes:
      if (x.kind() == Kind::kBytes) return StrOf(y).find(StrOf(x)) != std::string::npos;
      if (IsInt(x)) {
        int64_t b;
        // The range test must come before the cast to char, which would wrap 256 to 0 and find a
        // zero byte.
        if (!IntToInt64(x, &b) || b < 0 || b > 255) Fail("int in bytes: " + Repr(x) + " out of range");
        return StrOf(y).find(static_cast<char>(b)) != std::string::npos;
      }
      Fail("'in bytes' requires bytes or int as left operand, not " + TypeNameOf(x));
    case Kind::kHost: {
      auto* h = As<HostValue>(y);
      if (h->IsMapping()) {
        Value v;
        return h->Get(x, &v);
      }
      if (!h->Iterable()) break;
      bool found = false;
      // The callback has no way to stop the walk, so testing found first at least spares the
      // comparisons after a match.
      Iterate(y, [&](const Value& e) { found = found || Equal(e, x); });
      return found;
    }
    case Kind::kRange: {
      // An integral float counts as its int (2.0 in range(3)); other floats are not members.
      int64_t v;
      if (x.kind() == Kind::kFloat) {
        double d = As<Float>(x)->d;
        if (!std::isfinite(d)) Fail("'in <range>' requires integer as left operand, not float");
        // The limit lies a little under 2**63 (about 9.223e18), so the cast below cannot overflow.
        if (d != std::trunc(d) || std::fabs(d) >= 9.2e18) return false;
        v = static_cast<int64_t>(d);
      } else if (!IsInt(x)) {
        Fail("'in <range>' requires integer as left operand, not " + TypeNameOf(x));
      } else if (!IntToInt64(x, &v)) {
        return false;
      }
      auto* r = As<Range>(y);
      if (r->Len() == 0) return false;
      // The bounds swap with the direction: start is included and stop is not, whether the range
      // goes up or down.
      if (r->step > 0 ? (v < r->start || v >= r->stop) : (v > r->start || v <= r->stop)) return false;
      // The difference can exceed int64, hence __int128. 7 in range(1, 10, 3) gives 6 % 3 == 0, so
      // it is a member; 8 gives 7 % 3 == 1 and is not.
      return (static_cast<__int128>(v) - r->start) % r->step == 0;
    }
    default: break;
  }
  Fail("unknown binary op: " + TypeNameOf(x) + " in " + TypeNameOf(y));
}

bool ToInt64(const Value& v, int64_t* out) { return IntToInt64(v, out); }

namespace {
// Index into a sequence of length n; fails with the language's texts.
size_t SeqIndex(const Value& x, const Value& i, int64_t n) {
  if (!IsInt(i)) Fail(TypeNameOf(x) + " index: got " + TypeNameOf(i) + ", want int");
  int64_t k;
  if (!IntToInt64(i, &k) || k < INT32_MIN || k > INT32_MAX) Fail(TypeNameOf(x) + " index: " + Repr(i) + " out of range");
  // Keeps the index as written, because the messages show that and not the adjusted one.
  int64_t orig = k;
  // Negative indexes count from the end: for n = 3, -1 becomes 2, while -4 becomes -1 and fails
  // with the range [-3:2].
  if (k < 0) k += n;
  if (k < 0 || k >= n) {
    // An empty sequence has its own text, since the general one would show the range as [0:-1].
    if (n == 0) Fail("index " + std::to_string(orig) + " out of range: empty " + TypeNameOf(x));
    Fail(TypeNameOf(x) + " index " + std::to_string(orig) + " out of range [" + std::to_string(-n) + ":" + std::to_string(n - 1) + "]");
  }
  return static_cast<size_t>(k);
}
}  // namespace

Value Index(const Value& x, const Value& i) {
  switch (x.kind()) {
    case Kind::kDict: {
      bool found;
      Value v = DictGet(x, i, &found);
      if (!found) Fail("key " + Repr(i) + " not in dict");
      return v;
    }
    case Kind::kList: {
      auto& e = As<List>(x)->elems;
      return e[SeqIndex(x, i, static_cast<int64_t>(e.size()))];
    }
    case Kind::kTuple: return As<Tuple>(x)->at(SeqIndex(x, i, static_cast<int64_t>(As<Tuple>(x)->n)));
    case Kind::kString: {
      const std::string& s = StrOf(x);
      // Indexes count bytes of the std::string, so the result is one byte long even inside a
      // multi-byte character.
      return MakeString(std::string(1, s[SeqIndex(x, i, static_cast<int64_t>(s.size()))]));
    }
    case Kind::kBytes: {
      const std::string& s = StrOf(x);
      return MakeBytes(std::string(1, s[SeqIndex(x, i, static_cast<int64_t>(s.size()))]));
    }
    case Kind::kRange: {
      auto* r = As<Range>(x);
      return MakeInt(r->At(static_cast<int64_t>(SeqIndex(x, i, r->Len()))));
    }
    case Kind::kHost: {
      // By key first; a sequence that refuses keys fails in Get with its own error.
      auto* h = As<HostValue>(x);
      Value v;
      if (h->Get(i, &v)) return v;
      // Tested after Get has failed: a mapping has no positions to try, so the key is reported as
      // missing. Others go on by position if their length is not negative.
      if (h->IsMapping()) Fail("key " + Repr(i) + " not in " + h->TypeName());
      int64_t n = h->Length();
      if (n >= 0) {
        v = h->At(static_cast<int64_t>(SeqIndex(x, i, n)));
        return v.unset() ? None() : v;
      }
      break;
    }
    default: break;
  }
  Fail("unhandled index operation " + TypeNameOf(x) + "[" + TypeNameOf(i) + "]");
}

void SetIndex(const Value& x, const Value& i, const Value& v) {
  switch (x.kind()) {
    case Kind::kDict:
      DictSet(x, i, v);
      return;
    case Kind::kList: {
      auto* l = As<List>(x);
      size_t k = SeqIndex(x, i, static_cast<int64_t>(l->elems.size()));
      // Must come before the write. It follows the index check, so a bad index is reported first.
      CheckMutable(x, "assign to element of");
      l->elems[k] = v;
      return;
    }
    case Kind::kHost: {
      auto* h = As<HostValue>(x);
      // For a host sequence the index is checked and made non-negative first, so for length 3 the
      // index -1 reaches SetKey as 2. Mappings get the key as it is. A false from SetKey means
      // refusal and ends in the error below.
      if (!h->IsMapping() && h->Length() >= 0) {
        size_t k = SeqIndex(x, i, h->Length());
        if (h->SetKey(MakeInt(static_cast<int64_t>(k)), v)) return;
      } else if (h->SetKey(i, v)) {
        return;
      }
      break;
    }
    default: break;
  }
  Fail(TypeNameOf(x) + " value does not support item assignment");
}

namespace {
// Reads a slice bound or step; what is the start of the error text. An int past int64 becomes half
// the int64 limit of its sign instead of failing, so x[:2**100] still ends at n.
int64_t SliceInt(const Value& v, const char* what) {
  if (!IsInt(v)) Fail(std::string(what) + "got " + TypeNameOf(v) + ", want int");
  int64_t k;
  if (!IntToInt64(v, &k)) {
    Mpz z(v);
    return mpz_sgn(z.z) < 0 ? INT64_MIN / 2 : INT64_MAX / 2;
  }
  return k;
}
}  // namespace

Value Slice(const Value& x, const Value& lo, const Value& hi, const Value& stepv) {
  Kind k = x.kind();
  // A host value can be sliced when it has a length and is not a mapping, since elements are then
  // read by position.
  bool host_seq = k == Kind::kHost && !As<HostValue>(x)->IsMapping() && As<HostValue>(x)->Length() >= 0;
  if (k != Kind::kString && k != Kind::kBytes && k != Kind::kList && k != Kind::kTuple && k != Kind::kRange && !host_seq) {
    Fail("invalid slice operand " + TypeNameOf(x));
  }
  int64_t n = Len(x);
  int64_t step = 1;
  if (!IsNone(stepv)) {
    step = SliceInt(stepv, "invalid slice step: ");
    if (step == 0) Fail("zero is not a valid slice step");
  }
  int64_t start, end;
  auto clamp = [&](const Value& v, int64_t def, const char* what) {
    if (IsNone(v)) return def;
    int64_t i = SliceInt(v, what);
    if (i < 0) i += n;
    // Out of range bounds are cut, not refused. Going up they stay in 0 to n; going down in -1 to
    // n - 1, where -1 is the place before the first element. For n = 5, x[-2:] runs from 3 to 5.
    if (step > 0) return i < 0 ? 0 : i > n ? n : i;
    return i < -1 ? -1 : i > n - 1 ? n - 1 : i;
  };
  if (step > 0) {
    start = clamp(lo, 0, "invalid start index: ");
    end = clamp(hi, n, "invalid end index: ");
  } else {
    start = clamp(lo, n - 1, "invalid start index: ");
    // The default -1 skips the adjustment for negative indexes; a written -1 would become n - 1.
    // So for n = 5, x[::-1] visits 4 down to 0, while x[:-1:-1] is empty.
    end = clamp(hi, -1, "invalid end index: ");
  }
  auto each = [&](auto&& f) {
    if (step > 0) for (int64_t i = start; i < end; i += step) f(i);
    else for (int64_t i = start; i > end; i += step) f(i);
  };
  switch (k) {
    case Kind::kString:
    case Kind::kBytes: {
      const std::string& s = StrOf(x);
      std::string out;
      // The test start < end matters: a negative length cast to size_t would be huge, and
      // "abcde"[3:1] would yield "de" instead of nothing.
      if (step == 1) { if (start < end) out = s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)); }
      else each([&](int64_t i) { out += s[static_cast<size_t>(i)]; });
      return k == Kind::kString ? MakeString(std::move(out)) : MakeBytes(std::move(out));
    }
    case Kind::kList: {
      std::vector<Value> out;
      auto& e = As<List>(x)->elems;
      each([&](int64_t i) { out.push_back(e[static_cast<size_t>(i)]); });
      return MakeList(std::move(out));
    }
    case Kind::kTuple: {
      std::vector<Value> out;
      auto* t = As<Tuple>(x);
      each([&](int64_t i) { out.push_back(t->at(static_cast<size_t>(i))); });
      return MakeTuple(std::move(out));
    }
    case Kind::kHost: {
      std::vector<Value> out;
      auto* h = As<HostValue>(x);
      // The result is a plain list, whatever type the host value has.
      each([&](int64_t i) { out.push_back(h->At(i)); });
      return MakeList(std::move(out));
    }
    default: {
      auto* r = As<Range>(x);
      // Makes a new range without visiting elements. For range(0, 10, 3), the slice [1:3] takes 3
      // and 9 as its ends and keeps step 3, which holds 3 and 6.
      int64_t s2 = r->At(start), e2 = r->At(end);
      __int128 st = static_cast<__int128>(r->step) * step;  // past int64 the slice has one element
      if (st > INT64_MAX) st = INT64_MAX;
      if (st < -INT64_MAX) st = -INT64_MAX;
      return Value::Adopt(new Range(s2, e2, static_cast<int64_t>(st)));
    }
  }
}

}  // namespace quorbex::starlark
