// Attributes and the methods of strings, bytes, lists, dicts and sets.
#include <algorithm>
#include <cctype>

#include "starlark/builtins.h"
#include "starlark/format.h"
#include "starlark/unicode.h"

namespace quorbex::starlark {

// Being noreturn, it can end a method that has no value left to return, as in ListIndex or SetPop.
[[noreturn]] void FailIn(const Builtin& b, const std::string& msg) { Fail(b.name + ": " + msg); }

// Called once a fast path has seen that the counts are wrong, and works out which message fits:
// keywords first, then too few, then too many. Equal min and max drop the qualifier, so append()
// reports "got 0 arguments, want 1", while get() reports "want at least 1".
void FailPositional(const std::string& fn, const CallArgs& a, size_t min, size_t max) {
  if (a.nkw) Fail(fn + ": unexpected keyword arguments");
  if (a.npos < min) {
    Fail(fn + ": got " + std::to_string(a.npos) + " argument" + (a.npos == 1 ? "" : "s") + ", want " + (min == max ? "" : "at least ") + std::to_string(min));
  }
  if (a.npos > max) {
    Fail(fn + ": got " + std::to_string(a.npos) + " argument" + (a.npos == 1 ? "" : "s") + ", want " + (min == max ? "" : "at most ") + std::to_string(max));
  }
  Fail(fn + ": invalid arguments");
}

namespace {
// Levenshtein distance in bytes, keeping a single row of the table: before round i, row[j] is the
// distance from the first i - 1 bytes of a to the first j bytes of b. "kitten" to "sitting" gives
// 3.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The value from the row above must be saved before it is overwritten, since it is the
      // diagonal neighbour of the next column.
      size_t cur = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}
// A name compared for a hint: without underscores, in lower case.
std::string FoldName(std::string_view s) {
  std::string out;
  // tolower is undefined for negative values, which a plain char can hold for bytes from 0x80 on.
  for (char c : s) if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

// The candidate nearest to a misspelt name: fewer edits than half the name's length, the first
// of equally near ones; empty when none is that near.
std::string Nearest(std::string_view name, const std::vector<std::string>& candidates) {
  std::string w = FoldName(name);
  std::string best;
  // Half the folded length, rounded up, and the distance must stay below it. "apend" has five
  // letters, so the limit is 3 and "append", one edit away, is found. A single letter gets the
  // limit 1 and matches only itself after folding; an empty name gets 0 and matches nothing.
  size_t best_d = (w.size() + 1) / 2;
  for (const auto& c : candidates) {
    size_t d = EditDistance(w, FoldName(c));
    if (d < best_d) { best_d = d; best = c; }
  }
  return best;
}

// Binds positional and then keyword arguments to named parameters. A trailing '?' in names marks
// an optional one. Names and slots run in parallel and must have equal lengths, and the slots must
// be unset on entry, because an unset slot is what "not given" means both here and to the caller
// afterwards.
void UnpackArgs(const std::string& fn, const CallArgs& a, std::initializer_list<const char*> names, std::initializer_list<Value*> slots) {
  std::vector<std::string_view> n;
  std::vector<bool> optional;
  for (const char* s : names) {
    std::string_view v(s);
    bool opt = !v.empty() && v.back() == '?';
    if (opt) v.remove_suffix(1);
    n.push_back(v);
    optional.push_back(opt);
  }
  std::vector<Value*> sl(slots);
  if (a.npos > n.size()) {
    Fail(fn + ": got " + std::to_string(a.npos) + " arguments, want at most " + std::to_string(n.size()));
  }
  for (size_t i = 0; i < a.npos; ++i) *sl[i] = a.pos[i];
  for (size_t k = 0; k < a.nkw; ++k) {
    // Keywords lie flat in a.kw, name and value in turn, so pair k sits at 2k and 2k + 1.
    const std::string& key = StrOf(a.kw[2 * k]);
    size_t i = 0;
    for (; i < n.size(); ++i) if (n[i] == key) break;
    if (i == n.size()) {
      // Hints come from the first half of the parameters, as the reference runtime's do.
      std::vector<std::string> cand(n.begin(), n.begin() + static_cast<ptrdiff_t>((n.size() + 1) / 2));
      // For split, with its two parameters, just "sep" is a candidate: "sepp" gets a hint,
      // "maxsplt" does not.
      std::string near = Nearest(key, cand);
      Fail(fn + ": unexpected keyword argument " + QuoteString(key) + (near.empty() ? "" : " (did you mean " + near + "?)"));
    }
    // Catches a parameter filled by position and then named again, as in split(",", sep=";"), as
    // well as a name that comes twice.
    if (!sl[i]->unset()) Fail(fn + ": got multiple values for keyword argument " + QuoteString(key));
    *sl[i] = a.kw[2 * k + 1];
  }
  for (size_t i = 0; i < n.size(); ++i) {
    if (sl[i]->unset() && !optional[i]) Fail(fn + ": missing argument for " + std::string(n[i]));
  }
}

// Copies the elements out, so a caller can change a container, even x itself, after the walk over
// it has ended.
std::vector<Value> Elements(const std::string& fn, const Value& x) {
  std::vector<Value> out;
  // A range can announce a huge length while storing nothing, so its size is checked before the
  // vector starts to grow.
  if (x.kind() == Kind::kRange) {
    CheckSeqLen(static_cast<size_t>(Len(x)), (fn + ": range").c_str());
    CheckAlloc(static_cast<size_t>(Len(x)) * sizeof(Value));
  }
  if (!Iterate(x, [&](const Value& v) { out.push_back(v); })) Fail(fn + ": got " + TypeNameOf(x) + ", want iterable");
  return out;
}

// Two separate failures: a value that is no int, and an int too large for 64 bits. The second is
// reported with its Repr, since it has no int64_t form to print.
int64_t IntArg(const std::string& fn, const char* what, const Value& v) {
  if (!IsInt(v)) Fail(fn + ": for parameter " + what + ": got " + TypeNameOf(v) + ", want int");
  int64_t i;
  if (!IntToInt64(v, &i)) Fail(fn + ": for parameter " + what + ": " + Repr(v) + " out of range");
  return i;
}

// The result refers to the string inside v, so the caller has to keep that Value alive while using
// it; the methods below hold theirs in locals.
const std::string& StrArg(const std::string& fn, const char* what, const Value& v) {
  if (!IsString(v)) Fail(fn + ": for parameter " + what + ": got " + TypeNameOf(v) + ", want string");
  return StrOf(v);
}

// Hashing throws for a key that cannot be hashed. The error is caught by reference, given the
// method's name as a prefix, and sent on by the bare throw, so the edited object is what the
// caller sees.
uint64_t HashIn(const std::string& fn, const Value& k) {
  try {
    return HashKey(k);
  } catch (Error& e) {
    e.msg = fn + ": " + e.msg;
    throw;
  }
}

namespace {

// Has to run before a method's first write to its receiver. `what` names the attempted action for
// the message, such as "append to".
void Mutable(const Builtin& b, const Value& v, const char* what) {
  try {
    CheckMutable(v, what);
  } catch (Error& e) {
    e.msg = b.name + ": " + e.msg;
    throw;
  }
}

// ---------------------------------------------------------------- strings

// The length of the white space code point that starts at s[i] (ends at s[i - 1] for
// SpaceBefore), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // ASCII needs no decoding; this matters because split asks about one byte after another.
  if (c < 0x80) return IsSpaceCp(c) ? 1 : 0;
  uint32_t cp;
  size_t n = DecodeUtf8(s, i, &cp);
  return IsSpaceCp(cp) ? n : 0;
}
size_t SpaceBefore(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i - 1]);
  if (c < 0x80) return IsSpaceCp(c) ? 1 : 0;
  // Walks back over at most three continuation bytes (10xxxxxx) to where the code point could
  // start. For the bytes E3 80 80 ending at i, st stops at i - 3.
  size_t st = i - 1;
  while (st > 0 && i - st < 4 && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
  uint32_t cp;
  size_t n = DecodeUtf8(s, st, &cp);
  // The decoded length must end exactly at i. Otherwise the bytes before i are no single code
  // point, and so no white space.
  return st + n == i && IsSpaceCp(cp) ? n : 0;
}

// Resolves optional start/end arguments against a length, as slices do.
void Bounds(const std::string& fn, const Value& s, const Value& e, int64_t n, int64_t* start, int64_t* end) {
  // None counts as not given. With n = 5, -2 becomes 3, -9 becomes 0 and 10 becomes 5. Both
  // results lie within 0..n, but start can still exceed end, which the callers have to handle
  // before they subtract.
  auto fix = [&](const Value& v, int64_t def) {
    if (v.unset() || IsNone(v)) return def;
    int64_t i = IntArg(fn, "start", v);
    if (i < 0) i += n;
    return std::clamp<int64_t>(i, 0, n);
  };
  *start = fix(s, 0);
  *end = fix(e, n);
}

const std::string& Recv(const Builtin& b) { return StrOf(b.recv); }

// Case mapping and the character classes follow the Unicode tables (unicode.h): simple,
// one-to-one mappings; the title case of a code point starts a word.
bool IsCased(uint32_t c) { return (UnicodeClassOf(c) & (kUniUpper | kUniLower | kUniTitle)) != 0; }

// The shared body of four methods: mode 0 is upper, 1 is lower, 2 is capitalize and 3 is title. A
// mapped code point may take a different number of bytes, so the reserved size is just an
// estimate.
Value StrCase(Builtin& b, const CallArgs& a, int mode) {
  UnpackPositional(b.name, a, 0, 0, {});
  const std::string& s = Recv(b);
  std::string out;
  out.reserve(s.size());
  bool word_start = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    // A genuine U+FFFD in the text takes three bytes, so a length of 1 tells a decoding failure
    // apart from it.
    if (cp == 0xFFFD && n == 1) {  // an invalid byte stays as it is
      out += s[i++];
      word_start = true;
      continue;
    }
    uint32_t m = cp;
    switch (mode) {
      case 0: m = UnicodeUpper(cp); break;
      case 1: m = UnicodeLower(cp); break;
      // i is a byte offset, so this picks out the first code point alone.
      case 2: m = i == 0 ? UnicodeTitle(cp) : UnicodeLower(cp); break;
      default:
        // A code point without case passes unchanged and makes the next cased one start a word:
        // "it's 3rd" becomes "It'S 3Rd".
        if (IsCased(cp)) {
          m = word_start ? UnicodeTitle(cp) : UnicodeLower(cp);
          word_start = false;
        } else {
          word_start = true;
        }
    }
    AppendUtf8(out, m);
    i += n;
  }
  return MakeString(std::move(out));
}
Value StrUpper(Thread&, Builtin& b, const CallArgs& a) { return StrCase(b, a, 0); }
Value StrLower(Thread&, Builtin& b, const CallArgs& a) { return StrCase(b, a, 1); }
Value StrCapitalize(Thread&, Builtin& b, const CallArgs& a) { return StrCase(b, a, 2); }
Value StrTitle(Thread&, Builtin& b, const CallArgs& a) { return StrCase(b, a, 3); }

// Non-empty, and every code point in one of the classes `want`.
Value StrIs(Builtin& b, const CallArgs& a, uint8_t want) {
  UnpackPositional(b.name, a, 0, 0, {});
  const std::string& s = Recv(b);
  if (s.empty()) return False();
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    i += DecodeUtf8(s, i, &cp);
    if (!(UnicodeClassOf(cp) & want)) return False();
  }
  return True();
}
Value StrIsalnum(Thread&, Builtin& b, const CallArgs& a) { return StrIs(b, a, kUniLetter | kUniDigit); }
Value StrIsalpha(Thread&, Builtin& b, const CallArgs& a) { return StrIs(b, a, kUniLetter); }
Value StrIsdigit(Thread&, Builtin& b, const CallArgs& a) { return StrIs(b, a, kUniDigit); }
Value StrIsspace(Thread&, Builtin& b, const CallArgs& a) { return StrIs(b, a, kUniSpace); }
// At least one cased letter, and every cased letter of the class `want`.
Value StrCasePredicate(Builtin& b, const CallArgs& a, uint8_t want) {
  UnpackPositional(b.name, a, 0, 0, {});
  const std::string& s = Recv(b);
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    i += DecodeUtf8(s, i, &cp);
    // Reduces the class to its case bits. No bits means no case, and such code points are passed
    // over, so "a1" is lower case but "1" alone is not. A title case letter equals neither wanted
    // class and fails both predicates.
    uint8_t c = UnicodeClassOf(cp) & (kUniUpper | kUniLower | kUniTitle);
    if (c == 0) continue;
    if (c != want) return False();
    any = true;
  }
  return Bool(any);
}
Value StrIslower(Thread&, Builtin& b, const CallArgs& a) { return StrCasePredicate(b, a, kUniLower); }
Value StrIsupper(Thread&, Builtin& b, const CallArgs& a) { return StrCasePredicate(b, a, kUniUpper); }
// A cased letter that starts a word is its own title case (so "Ǆ", whose title case is "ǅ",
// is not); the cased letters after it in the word are lower case.
Value StrIstitle(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  const std::string& s = Recv(b);
  bool prev_cased = false, any = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    i += DecodeUtf8(s, i, &cp);
    uint8_t c = UnicodeClassOf(cp) & (kUniUpper | kUniLower | kUniTitle);
    if (c == 0) {
      prev_cased = false;
      continue;
    }
    // Inside a word only lower case passes; at its start a lower case letter fails. "A1b" is no
    // title, because the digit ends the word and "b" then starts one.
    if (prev_cased ? c != kUniLower : (c == kUniLower || UnicodeTitle(cp) != cp)) return False();
    prev_cased = any = true;
  }
  return Bool(any);
}

// Serves find, rfind, index and rindex: `reverse` picks the last match, and `must` turns a miss
// into an error instead of -1.
Value StrFindImpl(Builtin& b, const CallArgs& a, bool reverse, bool must) {
  Value sub, start, end;
  UnpackPositional(b.name, a, 1, 3, {&sub, &start, &end});
  const std::string& s = Recv(b);
  const std::string& x = StrArg(b.name, "sub", sub);
  int64_t lo, hi;
  Bounds(b.name, start, end, static_cast<int64_t>(s.size()), &lo, &hi);
  int64_t found = -1;
  // A window whose start lies past its end holds nothing, not even the empty string: find("", 2,
  // 1) on "abc" gives -1, while find("", 3) gives 3.
  if (lo <= hi) {
    std::string_view w(s.data() + lo, static_cast<size_t>(hi - lo));
    size_t p = reverse ? w.rfind(x) : w.find(x);
    // p counts from the window's start; adding lo makes it a byte offset in the whole string.
    if (p != std::string_view::npos) found = lo + static_cast<int64_t>(p);
  }
  if (found < 0 && must) FailIn(b, "substring not found");
  return MakeInt(found);
}
Value StrFind(Thread&, Builtin& b, const CallArgs& a) { return StrFindImpl(b, a, false, false); }
Value StrRfind(Thread&, Builtin& b, const CallArgs& a) { return StrFindImpl(b, a, true, false); }
Value StrIndex(Thread&, Builtin& b, const CallArgs& a) { return StrFindImpl(b, a, false, true); }
Value StrRindex(Thread&, Builtin& b, const CallArgs& a) { return StrFindImpl(b, a, true, true); }

Value StrCount(Thread&, Builtin& b, const CallArgs& a) {
  Value sub, start, end;
  UnpackPositional(b.name, a, 1, 3, {&sub, &start, &end});
  const std::string& s = Recv(b);
  const std::string& x = StrArg(b.name, "sub", sub);
  int64_t lo, hi;
  Bounds(b.name, start, end, static_cast<int64_t>(s.size()), &lo, &hi);
  if (lo > hi) return MakeInt(0);
  std::string_view w(s.data() + lo, static_cast<size_t>(hi - lo));
  // The empty string matches before each code point and once at the end, so "héy" counts 4, though
  // it has four bytes and three code points. Searching for it would never move forward.
  if (x.empty()) {
    size_t n = 0;
    for (size_t i = 0; i < w.size();) { uint32_t cp; i += DecodeUtf8(w, i, &cp); ++n; }
    return MakeInt(static_cast<int64_t>(n + 1));
  }
  int64_t n = 0;
  // The search resumes after the match, so matches do not overlap: "aaa" holds "aa" once.
  for (size_t p = w.find(x); p != std::string_view::npos; p = w.find(x, p + x.size())) ++n;
  return MakeInt(n);
}

Value StrAffix(Builtin& b, const CallArgs& a, bool starts) {
  Value x, start, end;
  UnpackPositional(b.name, a, 1, 3, {&x, &start, &end});
  const std::string& s = Recv(b);
  int64_t lo, hi;
  Bounds(b.name, start, end, static_cast<int64_t>(s.size()), &lo, &hi);
  std::string_view w = lo <= hi ? std::string_view(s.data() + lo, static_cast<size_t>(hi - lo)) : std::string_view();
  auto test = [&](const Value& v) {
    const std::string& p = StrArg(b.name, starts ? "prefix" : "suffix", v);
    // substr clips at the end of the window, so a prefix longer than w compares unequal. The
    // suffix test needs its size check first, because the unsigned subtraction would wrap.
    return starts ? w.substr(0, p.size()) == p : (w.size() >= p.size() && w.substr(w.size() - p.size()) == p);
  };
  if (x.kind() == Kind::kTuple) {
    auto* t = As<Tuple>(x);
    // The first hit ends the loop, so later members are not even checked for being strings; an
    // empty tuple gives False.
    for (size_t i = 0; i < t->n; ++i) if (test(t->at(i))) return True();
    return False();
  }
  if (!IsString(x)) FailIn(b, std::string("got ") + TypeNameOf(x) + ", want string or tuple of strings");
  return Bool(test(x));
}
Value StrStartswith(Thread&, Builtin& b, const CallArgs& a) { return StrAffix(b, a, true); }
Value StrEndswith(Thread&, Builtin& b, const CallArgs& a) { return StrAffix(b, a, false); }

// Strips white space, or the code points of a cutset ("" strips white space too).
Value StrStripImpl(Builtin& b, const CallArgs& a, bool left, bool right) {
  Value chars;
  UnpackPositional(b.name, a, 0, 1, {&chars});
  const std::string& s = Recv(b);
  // With no argument the reference is bound to the receiver just to have a target; ws is then true
  // and the set is not read.
  const std::string& set = chars.unset() ? Recv(b) : StrArg(b.name, "1", chars);
  bool ws = chars.unset() || set.empty();
  std::vector<uint32_t> cut;
  for (size_t i = 0; !ws && i < set.size();) {
    uint32_t cp;
    i += DecodeUtf8(set, i, &cp);
    cut.push_back(cp);
  }
  auto strip = [&](uint32_t cp) { return ws ? IsSpaceCp(cp) : std::find(cut.begin(), cut.end(), cp) != cut.end(); };
  size_t lo = 0, hi = s.size();
  // Both ends move over whole code points, so the cut cannot fall inside a character the decoder
  // accepts. lo and hi can meet but not cross, and a fully stripped string comes out empty.
  while (left && lo < hi) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, lo, &cp);
    if (!strip(cp)) break;
    lo += n;
  }
  while (right && hi > lo) {
    size_t st = hi - 1;  // the start of the code point that ends at hi
    while (st > lo && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && hi - st < 4) --st;
    uint32_t cp;
    // If the bytes from st do not decode to exactly the stretch up to hi, the last byte is taken
    // alone as U+FFFD, the code point this file treats as the decoder's mark for an invalid byte.
    if (DecodeUtf8(s, st, &cp) != hi - st) { st = hi - 1; cp = 0xFFFD; }
    if (!strip(cp)) break;
    hi = st;
  }
  return MakeString(s.substr(lo, hi - lo));
}
Value StrStrip(Thread&, Builtin& b, const CallArgs& a) { return StrStripImpl(b, a, true, true); }
Value StrLstrip(Thread&, Builtin& b, const CallArgs& a) { return StrStripImpl(b, a, true, false); }
Value StrRstrip(Thread&, Builtin& b, const CallArgs& a) { return StrStripImpl(b, a, false, true); }

Value StrJoin(Thread&, Builtin& b, const CallArgs& a) {
  Value it;
  UnpackPositional(b.name, a, 1, 1, {&it});
  const std::string& sep = Recv(b);
  std::string out;
  bool first = true;
  if (it.kind() == Kind::kList || it.kind() == Kind::kTuple) {
    // One allocation for the result: measure the parts first.
    const Value* e = it.kind() == Kind::kList ? As<List>(it)->elems.data() : As<Tuple>(it)->data();
    size_t n = it.kind() == Kind::kList ? As<List>(it)->elems.size() : As<Tuple>(it)->n;
    // Separators stand between parts, hence n - 1; an empty sequence is handled apart, as 0 - 1
    // would wrap.
    size_t total = n ? sep.size() * (n - 1) : 0;
    for (size_t i = 0; i < n; ++i) if (IsString(e[i])) total += StrOf(e[i]).size();
    // An oversized total is not reserved. The walk below then fails in CheckSeqLen, without having
    // asked for that memory first.
    if (total <= kMaxSeqLen) out.reserve(total);
  }
  if (!Iterate(it, [&](const Value& v) {
        // The measuring loop skips values that are not strings; they are reported here, when the
        // walk reaches them.
        if (!IsString(v)) FailIn(b, "in list, want string, got " + TypeNameOf(v));
        if (!first) out += sep;
        first = false;
        out += StrOf(v);
        CheckSeqLen(out.size(), "join: result");
      })) {
    FailIn(b, "got " + TypeNameOf(it) + ", want iterable");
  }
  return MakeString(std::move(out));
}

Value StrReplace(Thread&, Builtin& b, const CallArgs& a) {
  Value oldv, newv, countv;
  UnpackPositional(b.name, a, 2, 3, {&oldv, &newv, &countv});
  const std::string& s = Recv(b);
  const std::string& o = StrArg(b.name, "old", oldv);
  const std::string& n = StrArg(b.name, "new", newv);
  int64_t count = countv.unset() ? -1 : IntArg(b.name, "count", countv);
  std::string out;
  // An empty old text matches before each code point and at the end, so the new text is woven in:
  // "ab" with "-" gives "-a-b-", and with a count of 2 gives "-a-b". The search loop below could
  // not do this, since an empty match does not advance pos.
  if (o.empty()) {
    int64_t done = 0;
    size_t i = 0;
    if (count != 0) { out += n; ++done; }
    StopPoll poll;
    while (i < s.size()) {
      poll();
      uint32_t cp;
      size_t len = DecodeUtf8(s, i, &cp);
      out.append(s, i, len);
      i += len;
      if (count < 0 || done < count) { out += n; ++done; }
    }
    CheckSeqLen(out.size(), "replace: result");
    return MakeString(std::move(out));
  }
  size_t pos = 0;
  int64_t done = 0;
  StopPoll poll;
  // A negative count means no limit. Matches are taken left to right and inserted text is not
  // searched again: replacing "aa" by "b" in "aaa" gives "ba".
  while (count < 0 || done < count) {
    poll();
    size_t p = s.find(o, pos);
    if (p == std::string::npos) break;
    out.append(s, pos, p - pos);
    out += n;
    // Checked after each replacement, so a long new text is stopped soon after the result passes
    // the limit, not once it has been fully built.
    CheckSeqLen(out.size(), "replace: result");
    pos = p + o.size();
    ++done;
  }
  // Whatever follows the last replaced match, or the whole string when nothing matched.
  out.append(s, pos, std::string::npos);
  return MakeString(std::move(out));
}

// Splits on white space when sep is absent or None, and otherwise on the exact separator. A
// negative maxsplit means no limit; a limit of m gives at most m + 1 parts.
Value StrSplitImpl(Builtin& b, const CallArgs& a, bool reverse) {
  Value sepv, maxv;
  UnpackArgs(b.name, a, {"sep?", "maxsplit?"}, {&sepv, &maxv});
  const std::string& s = Recv(b);
  int64_t max = (maxv.unset() || IsNone(maxv)) ? -1 : IntArg(b.name, "maxsplit", maxv);
  std::vector<Value> parts;
  auto piece = [&](size_t pos, size_t n) { return MakeString(std::string(s.data() + pos, n)); };
  if (sepv.unset() || IsNone(sepv)) {
    // Runs of white space separate; none at either end.
    if (!reverse) {
      // Each turn skips white space and then takes a word. With maxsplit 1, "  a b  c " gives "a"
      // and "b  c ": leading space is dropped, but the remainder keeps its inner and trailing
      // space.
      size_t i = 0;
      while (true) {
        while (i < s.size() && SpaceAt(s, i)) i += SpaceAt(s, i);
        if (i == s.size()) break;
        if (max >= 0 && static_cast<int64_t>(parts.size()) == max) {  // the rest as it stands
          parts.push_back(piece(i, s.size() - i));
          break;
        }
        size_t j = i;
        while (j < s.size() && !SpaceAt(s, j)) ++j;
        parts.push_back(piece(i, j - i));
        i = j;
      }
    } else {
      // The same from the right, where i is the end of the text still to split. With maxsplit 1, "
      // a b  c " gives "  a b" and "c", so here the remainder keeps its leading space.
      size_t i = s.size();
      while (true) {
        while (i > 0 && SpaceBefore(s, i)) i -= SpaceBefore(s, i);
        if (i == 0) break;
        if (max >= 0 && static_cast<int64_t>(parts.size()) == max) {
          parts.push_back(piece(0, i));
          break;
        }
        size_t j = i;
        while (j > 0 && !SpaceBefore(s, j)) --j;
        parts.push_back(piece(j, i - j));
        i = j;
      }
      // The words were collected from last to first.
      std::reverse(parts.begin(), parts.end());
    }
  } else {
    const std::string& sep = StrArg(b.name, "sep", sepv);
    if (sep.empty()) FailIn(b, "empty separator");
    // For a one-byte separator the number of parts is known beforehand: one more than its
    // occurrences.
    if (max < 0 && sep.size() == 1) parts.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), sep[0])) + 1);
    if (!reverse) {
      size_t pos = 0;
      while (max < 0 || static_cast<int64_t>(parts.size()) < max) {
        size_t p = s.find(sep, pos);
        if (p == std::string::npos) break;
        parts.push_back(piece(pos, p - pos));
        pos = p + sep.size();
      }
      // The remainder is added even when it is empty, so "a," split on "," gives "a" and "", and
      // an empty string gives one empty part.
      parts.push_back(piece(pos, s.size() - pos));
    } else {
      size_t end = s.size();
      while (max < 0 || static_cast<int64_t>(parts.size()) < max) {
        // Without this test the subtraction below would wrap when less text than one separator is
        // left.
        if (end < sep.size()) break;
        // Starting at end - sep.size() keeps the match wholly before end. Splitting "aXXXb" on
        // "XX" from the right gives "aX" and "b"; from the left it gives "a" and "Xb".
        size_t p = s.rfind(sep, end - sep.size());
        if (p == std::string::npos) break;
        parts.push_back(piece(p + sep.size(), end - p - sep.size()));
        end = p;
      }
      parts.push_back(piece(0, end));
      std::reverse(parts.begin(), parts.end());
    }
  }
  return MakeList(std::move(parts));
}
Value StrSplit(Thread&, Builtin& b, const CallArgs& a) { return StrSplitImpl(b, a, false); }
Value StrRsplit(Thread&, Builtin& b, const CallArgs& a) { return StrSplitImpl(b, a, true); }

Value StrSplitlines(Thread&, Builtin& b, const CallArgs& a) {
  Value keep;
  UnpackPositional(b.name, a, 0, 1, {&keep});
  if (!keep.unset() && keep.kind() != Kind::kBool) FailIn(b, "for parameter 1: got " + TypeNameOf(keep) + ", want bool");
  bool keepends = !keep.unset() && Truth(keep);
  const std::string& s = Recv(b);
  std::vector<Value> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] != '\n' && s[j] != '\r') ++j;
    // e is the end of the line's text and j the end of its break; keepends chooses between them.
    size_t e = j;
    if (j < s.size()) {
      // "\r\n" counts as one break. The loop ends with the string, so a final break adds no empty
      // line: "a\r\nb\n" gives "a" and "b".
      if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') j += 2; else j += 1;
    }
    out.push_back(MakeString(s.substr(i, (keepends ? j : e) - i)));
    i = j;
  }
  return MakeList(std::move(out));
}

Value StrPartitionImpl(Builtin& b, const CallArgs& a, bool reverse) {
  Value sepv;
  UnpackPositional(b.name, a, 1, 1, {&sepv});
  const std::string& s = Recv(b);
  const std::string& sep = StrArg(b.name, "sep", sepv);
  if (sep.empty()) FailIn(b, "empty separator");
  size_t p = reverse ? s.rfind(sep) : s.find(sep);
  if (p == std::string::npos) {
    // Without a match the whole string goes to the side where the search would have ended: last
    // for rpartition, first for partition.
    if (reverse) return MakeTuple({MakeString(""), MakeString(""), MakeString(s)});
    return MakeTuple({MakeString(s), MakeString(""), MakeString("")});
  }
  return MakeTuple({MakeString(s.substr(0, p)), MakeString(sep), MakeString(s.substr(p + sep.size()))});
}
Value StrPartition(Thread&, Builtin& b, const CallArgs& a) { return StrPartitionImpl(b, a, false); }
Value StrRpartition(Thread&, Builtin& b, const CallArgs& a) { return StrPartitionImpl(b, a, true); }

Value StrRemoveAffix(Builtin& b, const CallArgs& a, bool prefix) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  const std::string& s = Recv(b);
  const std::string& p = StrArg(b.name, prefix ? "prefix" : "suffix", x);
  // compare clips its range to the string, so an overlong prefix is simply unequal. For the suffix
  // the size has to be tested before the subtraction.
  if (prefix && s.compare(0, p.size(), p) == 0) return MakeString(s.substr(p.size()));
  if (!prefix && s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0) return MakeString(s.substr(0, s.size() - p.size()));
  // Nothing to remove: the receiver itself is returned, with no new string built.
  return b.recv;
}
Value StrRemoveprefix(Thread&, Builtin& b, const CallArgs& a) { return StrRemoveAffix(b, a, true); }
Value StrRemovesuffix(Thread&, Builtin& b, const CallArgs& a) { return StrRemoveAffix(b, a, false); }

Value StrFormat(Thread&, Builtin& b, const CallArgs& a) { return FormatBraces(Recv(b), a); }

// elems, elem_ords, codepoints, codepoint_ords and bytes.elems: iterable views of the receiver.
Value NewStrView(Builtin& b, const CallArgs& a, StrView::Mode m) {
  UnpackPositional(b.name, a, 0, 0, {});
  return Value::Adopt(new StrView(b.recv, m));
}
Value StrElems(Thread&, Builtin& b, const CallArgs& a) { return NewStrView(b, a, StrView::kElems); }
Value StrElemOrds(Thread&, Builtin& b, const CallArgs& a) { return NewStrView(b, a, StrView::kElemOrds); }
Value StrCodepoints(Thread&, Builtin& b, const CallArgs& a) { return NewStrView(b, a, StrView::kCodepoints); }
Value StrCodepointOrds(Thread&, Builtin& b, const CallArgs& a) { return NewStrView(b, a, StrView::kCodepointOrds); }
Value BytesElems(Thread&, Builtin& b, const CallArgs& a) { return NewStrView(b, a, StrView::kBytesElems); }

// ---------------------------------------------------------------- lists

std::vector<Value>& Elems(Builtin& b) { return As<List>(b.recv)->elems; }

Value ListAppend(Thread&, Builtin& b, const CallArgs& a) {
  // FailPositional does not return, so a.pos[0] exists from here on.
  if (a.nkw || a.npos != 1) FailPositional(b.name, a, 1, 1);
  Mutable(b, b.recv, "append to");
  Elems(b).push_back(a.pos[0]);
  return None();
}
Value ListClear(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  Mutable(b, b.recv, "clear");
  Elems(b).clear();
  return None();
}
Value ListExtend(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  Mutable(b, b.recv, "extend");
  // The elements are collected in full before the first push, so extending [1, 2] by itself gives
  // [1, 2, 1, 2] instead of walking a list that grows under it.
  std::vector<Value> add = Elements(b.name, x);
  for (auto& v : add) Elems(b).push_back(std::move(v));
  return None();
}
Value ListIndex(Thread&, Builtin& b, const CallArgs& a) {
  Value x, start, end;
  UnpackPositional(b.name, a, 1, 3, {&x, &start, &end});
  auto& e = Elems(b);
  int64_t lo, hi;
  Bounds(b.name, start, end, static_cast<int64_t>(e.size()), &lo, &hi);
  // The bounds limit the search, but the result still counts from the head of the list: index(7,
  // 1) on [7, 8, 7] gives 2.
  for (int64_t i = lo; i < hi && i < static_cast<int64_t>(e.size()); ++i) {
    if (Equal(e[static_cast<size_t>(i)], x)) return MakeInt(i);
  }
  FailIn(b, "value not in list");
}
Value ListInsert(Thread&, Builtin& b, const CallArgs& a) {
  Value iv, x;
  UnpackPositional(b.name, a, 2, 2, {&iv, &x});
  Mutable(b, b.recv, "insert into");
  auto& e = Elems(b);
  int64_t n = static_cast<int64_t>(e.size());
  int64_t i = IntArg(b.name, "index", iv);
  if (i < 0) i += n;
  // An index out of range is no error here, unlike in pop: on three elements, 99 appends, -9
  // inserts at the front and -1 inserts before the last one.
  i = std::clamp<int64_t>(i, 0, n);
  e.insert(e.begin() + i, std::move(x));
  return None();
}
Value ListPop(Thread&, Builtin& b, const CallArgs& a) {
  Value iv;
  UnpackPositional(b.name, a, 0, 1, {&iv});
  auto& e = Elems(b);
  int64_t n = static_cast<int64_t>(e.size());
  int64_t i = iv.unset() ? n - 1 : IntArg(b.name, "index", iv);
  // Kept for the message, which quotes the index as the caller wrote it: pop(-4) on three elements
  // reports "index -4 out of range [-3:2]".
  int64_t orig = iv.unset() ? -1 : i;
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    if (n == 0) FailIn(b, "index " + std::to_string(orig) + " out of range: empty list");
    FailIn(b, "index " + std::to_string(orig) + " out of range [" + std::to_string(-n) + ":" + std::to_string(n - 1) + "]");
  }
  Mutable(b, b.recv, "pop from");
  // The value has to be moved out first, because erase shifts the later elements down over its
  // place.
  Value r = std::move(e[static_cast<size_t>(i)]);
  e.erase(e.begin() + i);
  return r;
}
Value ListRemove(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  Mutable(b, b.recv, "remove from");
  auto& e = Elems(b);
  for (size_t i = 0; i < e.size(); ++i) {
    // Removes the first equal element and leaves at once, as the positions after it have shifted.
    if (Equal(e[i], x)) {
      e.erase(e.begin() + static_cast<ptrdiff_t>(i));
      return None();
    }
  }
  FailIn(b, "element not found");
}

// ---------------------------------------------------------------- dicts

HashTable& Table(Builtin& b) { return As<Dict>(b.recv)->t; }

// get and append, the most called methods, read their arguments in place.
Value DictGetM(Thread&, Builtin& b, const CallArgs& a) {
  if (a.nkw || a.npos < 1 || a.npos > 2) FailPositional(b.name, a, 1, 2);
  const Value& k = a.pos[0];
  // A key that cannot be hashed is an error, not a miss. A missing key gives the second argument,
  // or None.
  auto* e = Table(b).Find(k, HashIn(b.name, k));
  if (e) return e->v;
  return a.npos == 2 ? a.pos[1] : None();
}
Value DictClear(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  Mutable(b, b.recv, "clear");
  Table(b).ClearAll();
  return None();
}
Value DictItems(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  std::vector<Value> out;
  // An entry with an unset key holds no pair, so the walks over entries in this file skip it. The
  // list returned is a snapshot, which later changes to the dict do not alter.
  for (auto& e : Table(b).entries) if (!e.k.unset()) out.push_back(MakeTuple({e.k, e.v}));
  return MakeList(std::move(out));
}
Value DictKeys(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  std::vector<Value> out;
  for (auto& e : Table(b).entries) if (!e.k.unset()) out.push_back(e.k);
  return MakeList(std::move(out));
}
Value DictValues(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  std::vector<Value> out;
  for (auto& e : Table(b).entries) if (!e.k.unset()) out.push_back(e.v);
  return MakeList(std::move(out));
}
Value DictPop(Thread&, Builtin& b, const CallArgs& a) {
  Value k, d;
  UnpackPositional(b.name, a, 1, 2, {&k, &d});
  uint64_t h = HashIn(b.name, k);
  Mutable(b, b.recv, "delete from");
  auto* e = Table(b).Find(k, h);
  if (!e) {
    // An unset d means that no default was given; a default of None is a set value and is
    // returned.
    if (d.unset()) FailIn(b, "missing key " + Repr(k));
    return d;
  }
  // e points into the table, so the value is copied out before Erase changes that table.
  Value v = e->v;
  Table(b).Erase(k, h);
  return v;
}
Value DictPopitem(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  Mutable(b, b.recv, "delete from");
  for (auto& e : Table(b).entries) {
    if (e.k.unset()) continue;
    // Takes the first live entry. Key and value are copied before the erase, and the method
    // returns right after it, so the loop does not go on over a changed table.
    Value k = e.k, v = e.v;
    Table(b).Erase(k, e.h);
    return MakeTuple({k, v});
  }
  FailIn(b, "empty dict");
}
Value DictSetdefault(Thread&, Builtin& b, const CallArgs& a) {
  Value k, d;
  UnpackPositional(b.name, a, 1, 2, {&k, &d});
  uint64_t h = HashIn(b.name, k);
  // A key that is present is answered before the mutability check, so setdefault also works on a
  // frozen dict when there is nothing to insert.
  if (auto* e = Table(b).Find(k, h)) return e->v;
  if (d.unset()) d = None();
  Mutable(b, b.recv, "insert into");
  Table(b).Insert(k, h, d);
  return d;
}

}  // namespace

// Adds pairs or a mapping and then the named arguments into a dict (dict() and dict.update).
void UpdateDict(const std::string& fn, const Value& d, const CallArgs& a) {
  if (a.npos > 1) Fail(fn + ": got " + std::to_string(a.npos) + " arguments, want at most 1");
  auto& t = As<Dict>(d)->t;
  if (a.npos == 1) {
    const Value& x = a.pos[0];
    if (x.kind() == Kind::kDict) {
      // The live entries are copied before inserting, so that d.update(d) does not walk the table
      // it is writing to. Their stored hashes are used again.
      std::vector<HashTable::Entry> add;
      for (auto& e : As<Dict>(x)->t.entries) if (!e.k.unset()) add.push_back(e);
      for (auto& e : add) t.Insert(e.k, e.h, e.v);
    } else if (x.kind() == Kind::kHost && As<HostValue>(x)->IsMapping()) {
      // Pairs from a host object bring no hash, so the keys are hashed here, and one that cannot
      // be hashed fails under fn's name.
      for (auto& [k, v] : As<HostValue>(x)->Items()) t.Insert(k, HashIn(fn, k), v);
    } else {
      // Counts elements from 0 for the messages: for [(1, 2), (3,)] the error names element #1
      // with length 1. By then the pairs before it are already in the table.
      size_t i = 0;
      std::vector<Value> items = Elements(fn, x);
      for (auto& item : items) {
        std::vector<Value> kv;
        if (!Iterate(item, [&](const Value& v) { kv.push_back(v); })) {
          Fail(fn + ": dictionary update sequence element #" + std::to_string(i) + " is not iterable (" + TypeNameOf(item) + ")");
        }
        if (kv.size() != 2) {
          Fail(fn + ": dictionary update sequence element #" + std::to_string(i) + " has length " + std::to_string(kv.size()) + ", want 2");
        }
        t.Insert(kv[0], HashIn(fn, kv[0]), kv[1]);
        ++i;
      }
    }
  }
  if (a.nkw > 1) {  // a name given twice, once through **
    std::vector<std::string_view> names;
    for (size_t k = 0; k < a.nkw; ++k) names.push_back(StrOf(a.kw[2 * k]));
    // Sorting brings equal names together, so comparing neighbours finds a repeat. This runs
    // before the first named argument is inserted.
    std::sort(names.begin(), names.end());
    auto dup = std::adjacent_find(names.begin(), names.end());
    if (dup != names.end()) Fail(fn + ": duplicate keyword arg: " + QuoteString(*dup));
  }
  for (size_t k = 0; k < a.nkw; ++k) t.Insert(a.kw[2 * k], HashIn(fn, a.kw[2 * k]), a.kw[2 * k + 1]);
}

namespace {

Value DictUpdate(Thread&, Builtin& b, const CallArgs& a) {
  // UpdateDict itself does not check the dict, so the check has to come before the call.
  Mutable(b, b.recv, "insert into");
  UpdateDict(b.name, b.recv, a);
  return None();
}

// ---------------------------------------------------------------- sets

// The receiver may not change while it is walked or once frozen, even by an element it has.
Value SetAdd(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  Mutable(b, b.recv, "insert into");
  // A set stores just the key and its hash; the value stays unset.
  Table(b).Insert(x, HashIn(b.name, x), Value());
  return None();
}
// union and update: any number of iterables.
std::vector<Value> SetArgElements(const Builtin& b, const CallArgs& a, size_t i) {
  // The argument is copied out in full, so s.update(s) does not insert into the set while walking
  // it.
  std::vector<Value> out;
  if (!Iterate(a.pos[i], [&](const Value& v) { out.push_back(v); })) {
    FailIn(b, "argument #" + std::to_string(i + 1) + " is not iterable: " + TypeNameOf(a.pos[i]));
  }
  return out;
}
Value SetUpdate(Thread&, Builtin& b, const CallArgs& a) {
  if (a.nkw) FailIn(b, "does not accept keyword arguments");
  for (size_t i = 0; i < a.npos; ++i) {
    for (auto& v : SetArgElements(b, a, i)) {
      // Checked before each insertion, when the walk over the argument is already over; a walk
      // over the receiver itself would otherwise still be under way.
      Mutable(b, b.recv, "insert into");
      Table(b).Insert(v, HashIn(b.name, v), Value());
    }
  }
  return None();
}
Value SetUnion(Thread&, Builtin& b, const CallArgs& a) {
  if (a.nkw) FailIn(b, "does not accept keyword arguments");
  Value out = MakeSet();
  auto& t = As<Dict>(out)->t;
  // Starts from a copy of the receiver, using its stored hashes. The receiver is not written to,
  // so a frozen set can be used here.
  for (auto& e : Table(b).entries) if (!e.k.unset()) t.Insert(e.k, e.h, Value());
  for (size_t i = 0; i < a.npos; ++i) {
    for (auto& v : SetArgElements(b, a, i)) t.Insert(v, HashIn(b.name, v), Value());
  }
  return out;
}
Value SetClear(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  Mutable(b, b.recv, "clear");
  Table(b).ClearAll();
  return None();
}
Value SetDiscard(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  Mutable(b, b.recv, "delete from");
  uint64_t h = HashIn(b.name, x);
  // Whether the element was there is ignored, which is the difference from remove.
  Table(b).Erase(x, h);
  return None();
}
Value SetRemove(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  Mutable(b, b.recv, "delete from");
  uint64_t h = HashIn(b.name, x);
  // Erase tells whether it found the key, so a separate lookup is not needed.
  if (!Table(b).Erase(x, h)) FailIn(b, "missing key " + Repr(x));
  return None();
}
Value SetPop(Thread&, Builtin& b, const CallArgs& a) {
  UnpackPositional(b.name, a, 0, 0, {});
  Mutable(b, b.recv, "pop from");
  for (auto& e : Table(b).entries) {
    if (e.k.unset()) continue;
    // The key is copied before the erase, as e refers into the table, and the loop is left at
    // once. The element taken is the first live one.
    Value k = e.k;
    Table(b).Erase(k, e.h);
    return k;
  }
  FailIn(b, "empty set");
}

// Folds the operator over the arguments from left to right, starting from a copy of the receiver:
// {1, 2, 3}.difference([1], [2]) goes from {2, 3} to {3}. With no arguments the result equals the
// receiver.
Value SetFromIterables(Builtin& b, const CallArgs& a, uint8_t op) {
  Value acc = MakeSet();
  {
    auto& t = As<Dict>(acc)->t;
    for (auto& e : Table(b).entries) if (!e.k.unset()) t.Insert(e.k, e.h, Value());
  }
  if (a.nkw) FailIn(b, "unexpected keyword arguments");
  for (size_t i = 0; i < a.npos; ++i) {
    // An argument may be any iterable, so it is first gathered into a set, giving the operator a
    // set on either side. Duplicates collapse in this step.
    Value other = MakeSet();
    auto& t = As<Dict>(other)->t;
    for (auto& v : Elements(b.name, a.pos[i])) t.Insert(v, HashIn(b.name, v), Value());
    acc = Binary(op, acc, other);
  }
  return acc;
}
Value SetIntersection(Thread&, Builtin& b, const CallArgs& a) { return SetFromIterables(b, a, AMP); }
Value SetDifference(Thread&, Builtin& b, const CallArgs& a) { return SetFromIterables(b, a, MINUS); }
Value SetSymmetricDifference(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  // Wraps the one argument as a call of its own; x is a local that outlives the call.
  return SetFromIterables(b, CallArgs{&x, 1, nullptr, 0}, CIRCUMFLEX);
}
Value SetSubsetImpl(Builtin& b, const CallArgs& a, bool subset) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  Value other = MakeSet();
  auto& o = As<Dict>(other)->t;
  for (auto& v : Elements(b.name, x)) o.Insert(v, HashIn(b.name, v), Value());
  // One test serves both directions: issubset looks for the receiver's elements in the argument,
  // issuperset for the argument's in the receiver. An empty smaller side gives True.
  auto& small = subset ? Table(b) : o;
  auto& big = subset ? o : Table(b);
  for (auto& e : small.entries) if (!e.k.unset() && !big.Find(e.k, e.h)) return False();
  return True();
}
// The in-place forms: the receiver becomes the result of the operator with the arguments.
Value SetUpdateWith(Builtin& b, const CallArgs& a, uint8_t op, const char* what) {
  if (op == CIRCUMFLEX) UnpackPositional(b.name, a, 1, 1, {});
  // The result is complete before the receiver is touched, so an argument that cannot be iterated
  // or hashed leaves the receiver as it was.
  Value r = SetFromIterables(b, a, op);
  Mutable(b, b.recv, what);
  // Replaces the receiver's table as a whole, while the set object and references to it stay the
  // same.
  Table(b) = As<Dict>(r)->t;
  return None();
}
Value SetDifferenceUpdate(Thread&, Builtin& b, const CallArgs& a) { return SetUpdateWith(b, a, MINUS, "delete from"); }
Value SetIntersectionUpdate(Thread&, Builtin& b, const CallArgs& a) { return SetUpdateWith(b, a, AMP, "delete from"); }
Value SetSymmetricDifferenceUpdate(Thread&, Builtin& b, const CallArgs& a) { return SetUpdateWith(b, a, CIRCUMFLEX, "insert into"); }
Value SetIssubset(Thread&, Builtin& b, const CallArgs& a) { return SetSubsetImpl(b, a, true); }
Value SetIssuperset(Thread&, Builtin& b, const CallArgs& a) { return SetSubsetImpl(b, a, false); }
Value SetIsdisjoint(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  // Stops at the first shared element. Elements that cannot be hashed raise an error when they are
  // reached.
  for (auto& v : Elements(b.name, x)) if (Table(b).Find(v, HashIn(b.name, v))) return False();
  return True();
}

// The method tables are kept in alphabetical order: AttrNames returns the names as they stand
// here, and among equally near names a spelling hint picks the first.
const std::vector<MethodDef> kStringMethods = {
    {"capitalize", StrCapitalize}, {"codepoint_ords", StrCodepointOrds}, {"codepoints", StrCodepoints},
    {"count", StrCount}, {"elem_ords", StrElemOrds}, {"elems", StrElems}, {"endswith", StrEndswith},
    {"find", StrFind}, {"format", StrFormat}, {"index", StrIndex}, {"isalnum", StrIsalnum},
    {"isalpha", StrIsalpha}, {"isdigit", StrIsdigit}, {"islower", StrIslower}, {"isspace", StrIsspace},
    {"istitle", StrIstitle}, {"isupper", StrIsupper}, {"join", StrJoin}, {"lower", StrLower},
    {"lstrip", StrLstrip}, {"partition", StrPartition}, {"removeprefix", StrRemoveprefix},
    {"removesuffix", StrRemovesuffix}, {"replace", StrReplace}, {"rfind", StrRfind}, {"rindex", StrRindex},
    {"rpartition", StrRpartition}, {"rsplit", StrRsplit}, {"rstrip", StrRstrip}, {"split", StrSplit},
    {"splitlines", StrSplitlines}, {"startswith", StrStartswith}, {"strip", StrStrip}, {"title", StrTitle},
    {"upper", StrUpper},
};
const std::vector<MethodDef> kBytesMethods = {{"elems", BytesElems}};
const std::vector<MethodDef> kListMethods = {
    {"append", ListAppend}, {"clear", ListClear}, {"extend", ListExtend}, {"index", ListIndex},
    {"insert", ListInsert}, {"pop", ListPop}, {"remove", ListRemove},
};
const std::vector<MethodDef> kDictMethods = {
    {"clear", DictClear}, {"get", DictGetM}, {"items", DictItems}, {"keys", DictKeys}, {"pop", DictPop},
    {"popitem", DictPopitem}, {"setdefault", DictSetdefault}, {"update", DictUpdate}, {"values", DictValues},
};
const std::vector<MethodDef> kSetMethods = {
    {"add", SetAdd}, {"clear", SetClear}, {"difference", SetDifference}, {"difference_update", SetDifferenceUpdate},
    {"discard", SetDiscard}, {"intersection", SetIntersection}, {"intersection_update", SetIntersectionUpdate},
    {"isdisjoint", SetIsdisjoint}, {"issubset", SetIssubset}, {"issuperset", SetIssuperset}, {"pop", SetPop},
    {"remove", SetRemove}, {"symmetric_difference", SetSymmetricDifference},
    {"symmetric_difference_update", SetSymmetricDifferenceUpdate}, {"union", SetUnion}, {"update", SetUpdate},
};
const std::vector<MethodDef> kNoMethods;

}  // namespace

// Kinds without methods get an empty table, so callers can loop over the result without a special
// case.
const std::vector<MethodDef>& MethodsOf(Kind k) {
  switch (k) {
    case Kind::kString: return kStringMethods;
    case Kind::kBytes: return kBytesMethods;
    case Kind::kList: return kListMethods;
    case Kind::kDict: return kDictMethods;
    case Kind::kSet: return kSetMethods;
    default: return kNoMethods;
  }
}

std::vector<std::string> AttrNames(const Value& x) {
  std::vector<std::string> out;
  if (x.unset()) return out;
  if (x.kind() == Kind::kModule) {
    for (auto& m : As<ModuleValue>(x)->members) out.push_back(m.first);
    return out;
  }
  if (x.kind() == Kind::kHost) {
    out = As<HostValue>(x)->AttrNames();
    // A host object gives its names in an order of its own; sorting makes the listing, and the
    // choice between equally near hints, independent of it.
    std::sort(out.begin(), out.end());
    return out;
  }
  for (auto& m : MethodsOf(x.kind())) out.push_back(m.name);
  return out;
}

// An unset result means that there is no such attribute; it is up to the caller whether that is an
// error. Modules and host objects answer for themselves, while other kinds go through their method
// table and get a builtin bound to x.
Value GetAttrOrUnset(Thread& th, const Value& x, std::string_view name) {
  // The empty name has to leave here, since the loop below reads name[0].
  if (x.unset() || name.empty()) return Value();
  Kind k = x.kind();
  if (k == Kind::kModule) {
    const Value* v = As<ModuleValue>(x)->Get(name);
    return v ? *v : Value();
  }
  if (k == Kind::kHost) return As<HostValue>(x)->Attr(th, name);
  for (auto& m : MethodsOf(k)) {
    // Comparing the first letter rules out most entries without comparing whole names.
    if (m.name[0] != name[0] || name != m.name) continue;
    if (!th.spare_method.unset()) {
      // Uses the thread's spare builtin object again instead of allocating a new one; it is moved
      // out, as it now belongs to this lookup's result.
      Value v = std::move(th.spare_method);
      auto* b = As<Builtin>(v);
      // A function appears once across the tables, so an equal fn implies an equal name and the
      // string need not be assigned again. The receiver is set in either case.
      if (b->fn != m.fn) {
        b->name = m.name;
        b->fn = m.fn;
      }
      b->recv = x;
      return v;
    }
    Value v = MakeBuiltin(m.name, m.fn, x);
    v.obj()->flags |= kBoundMethod;
    return v;
  }
  return Value();
}

// The lookup of GetAttrOrUnset with a miss made into an error. The names are gathered for a hint
// only on that path: "abc".uper fails with "did you mean .upper?", one edit away and under the
// limit of 2.
Value GetAttr(Thread& th, const Value& x, std::string_view name) {
  Value v = GetAttrOrUnset(th, x, name);
  if (!v.unset()) return v;
  std::string msg = TypeNameOf(x) + " has no ." + std::string(name) + " field or method";
  std::string near = Nearest(name, AttrNames(x));
  if (!near.empty()) msg += " (did you mean ." + near + "?)";
  Fail(msg);
}

}  // namespace quorbex::starlark
