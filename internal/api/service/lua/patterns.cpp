/*
 * Replaces the string library's find, match, gmatch, gsub and rep with versions that respect the
 * state's time and memory bounds. Each pattern function builds a Matcher over the subject and
 * pattern, calls Try at successive start positions, and then reads the captures that the
 * successful try left in the Matcher. Matching is recursive backtracking, and Step counts the work
 * so that the clock is checked even within one long call. Subject and pattern are held by pointer,
 * so their Lua strings must stay on the stack or in upvalues while a Matcher is in use.
 */
#include "internal/api/service/lua/patterns.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/api/service/fiber/iofiber.h"
#include "internal/api/service/lua/state.h"

namespace quorbex::api::lua {

namespace {

constexpr int kMaxCaptures = 32;     // as many as the interpreter's own matcher keeps
// Real capture lengths are zero or more, so negative values can mark a capture still open and one
// that records only a position.
constexpr ptrdiff_t kUnfinished = -1;
constexpr ptrdiff_t kPosition = -2;
constexpr unsigned kStepsPerClock = 1024;

// The ctype functions accept only unsigned char values and EOF, so bytes above 127 must be
// converted first.
inline int U(char c) { return static_cast<unsigned char>(c); }

// One character class letter (%a, %d, ... and their upper-case complements); any other letter
// stands for itself.
bool ClassMatch(int c, int cl) {
  bool r;
  switch (std::tolower(cl)) {
    case 'a': r = std::isalpha(c); break;
    case 'c': r = std::iscntrl(c); break;
    case 'd': r = std::isdigit(c); break;
    case 'l': r = std::islower(c); break;
    case 'p': r = std::ispunct(c); break;
    case 's': r = std::isspace(c); break;
    case 'u': r = std::isupper(c); break;
    case 'w': r = std::isalnum(c); break;
    case 'x': r = std::isxdigit(c); break;
    case 'z': r = c == 0; break;
    // Returns before the upper-case inversion below, so an escaped character such as %. is
    // compared exactly.
    default: return cl == c;
  }
  // For %D, tolower selects the digit test and the result is inverted: '7' gives false, 'x' gives
  // true.
  return std::isupper(cl) ? !r : r;
}

class Matcher {
 public:
  Matcher(lua_State* L, const char* s, size_t ls, const char* p, size_t lp)
      : L_(L), src_(s), src_end_(s + ls), pat_end_(p + lp) {}

  // Where a match of p at s ends, or nullptr. Captures start afresh.
  const char* Try(const char* s, const char* p) {
    // A successful match keeps level_ and cap_ for PushCaptures to read, so the next Try on the
    // same Matcher, as in Gsub, must clear them.
    level_ = 0;
    depth_ = 0;
    return Match(s, p);
  }

  // Pushes capture i of the match [s, e) (the whole match when the pattern has none and i is 0).
  void PushCapture(int i, const char* s, const char* e) {
    if (i >= level_) {
      if (i != 0) luaL_error(L_, "invalid capture index");
      lua_pushlstring(L_, s, static_cast<size_t>(e - s));
      return;
    }
    ptrdiff_t l = cap_[i].len;
    // A pattern such as "(a" can match to its end with the capture still open; the error comes
    // only when that capture is pushed.
    if (l == kUnfinished) luaL_error(L_, "unfinished capture");
    if (l == kPosition) lua_pushinteger(L_, cap_[i].init - src_ + 1);
    else lua_pushlstring(L_, cap_[i].init, static_cast<size_t>(l));
  }

  // Pushes every capture (or the whole match when there are none and s is set); their number.
  int PushCaptures(const char* s, const char* e) {
    // FindAux passes null pointers for find, which has already pushed the match's bounds and wants
    // no whole-match string.
    int n = (level_ == 0 && s) ? 1 : level_;
    luaL_checkstack(L_, n, "too many captures");
    for (int i = 0; i < n; ++i) PushCapture(i, s, e);
    return n;
  }

  const char* src() const { return src_; }
  const char* src_end() const { return src_end_; }

 private:
  struct Capture {
    const char* init;
    ptrdiff_t len;
  };

  void Step() {
    // Reading the clock on each step would be costly, so it happens once in 1024. Try does not
    // reset the count, so many short tries in one search still reach the check.
    if (++steps_ % kStepsPerClock == 0) {
      CheckClock(L_);
      api::fiber::YieldIfDue();  // a long match on an I/O thread's fiber shares that thread too
    }
  }

  // The end of the single-character class at p.
  const char* ClassEnd(const char* p) {
    char c = *p++;
    if (c == '%') {
      if (p >= pat_end_) luaL_error(L_, "malformed pattern (ends with '%%')");
      return p + 1;
    }
    if (c == '[') {
      if (p < pat_end_ && *p == '^') ++p;
      do {  // the first character, even a ']', belongs to the set
        if (p >= pat_end_) luaL_error(L_, "malformed pattern (missing ']')");
        char d = *p++;
        // Skips the escaped character, so the ']' in "[%]]" does not close the set.
        if (d == '%' && p < pat_end_) ++p;
      } while (p >= pat_end_ || *p != ']');
      return p + 1;
    }
    return p;
  }

  // c against the set [p, ec] where p is at '[' and ec at its ']'.
  static bool SetMatch(int c, const char* p, const char* ec) {
    bool in = true;
    if (p[1] == '^') {
      in = false;
      ++p;
    }
    while (++p < ec) {
      if (*p == '%') {
        ++p;
        if (ClassMatch(c, U(*p))) return in;
      } else if (p[1] == '-' && p + 2 < ec) {
        // For "a-c" p moves to 'c' and p[-2] is 'a', so 'b' is inside. In "[a-]" the range would
        // need the closing bracket as its upper end, so the hyphen is an ordinary member.
        p += 2;
        if (U(p[-2]) <= c && c <= U(*p)) return in;
      } else if (U(*p) == c) {
        return in;
      }
    }
    return !in;
  }

  static bool Single(int c, const char* p, const char* ep) {
    switch (*p) {
      case '.': return true;
      case '%': return ClassMatch(c, U(p[1]));
      case '[': return SetMatch(c, p, ep - 1);
      default: return U(*p) == c;
    }
  }

  // The end of the subject matches no class, not even '.', so callers may ask at src_end_ without
  // reading past it.
  bool SingleAt(const char* s, const char* p, const char* ep) const {
    return s < src_end_ && Single(U(*s), p, ep);
  }

  // Here p is at the two delimiters after "%b". For "()" on "(a(b)c)d" the depth goes 1, 2, 1, 0
  // and the result points at 'd'.
  const char* Balance(const char* s, const char* p) {
    if (p + 1 >= pat_end_) luaL_error(L_, "unbalanced pattern");
    if (s >= src_end_ || *s != *p) return nullptr;
    char open = p[0], close = p[1];
    int depth = 1;
    while (++s < src_end_) {
      Step();
      // The closing delimiter is tested first, so a pair of equal delimiters, as in %b'', ends at
      // the next one and does not nest.
      if (*s == close) {
        if (--depth == 0) return s + 1;
      } else if (*s == open) {
        ++depth;
      }
    }
    return nullptr;
  }

  // Takes the longest run first, then gives back one character at a time until the rest of the
  // pattern fits. For "a*a" on "aaa" the run is 3, the rest fails there, and a run of 2 succeeds.
  const char* MaxExpand(const char* s, const char* p, const char* ep) {
    ptrdiff_t i = 0;
    while (SingleAt(s + i, p, ep)) {
      // The run is counted without calling Match, so it has to count its own steps.
      Step();
      ++i;
    }
    for (; i >= 0; --i) {
      if (const char* r = Match(s + i, ep + 1)) return r;
    }
    return nullptr;
  }

  // Tries the rest of the pattern before taking each further character, which gives the shortest
  // run that works. The steps are counted inside Match.
  const char* MinExpand(const char* s, const char* p, const char* ep) {
    for (;;) {
      if (const char* r = Match(s, ep + 1)) return r;
      if (!SingleAt(s, p, ep)) return nullptr;
      ++s;
    }
  }

  // Opens a capture and matches the rest from inside it. On failure the level is taken back, so
  // the caller's next alternative doesn't see a stale capture.
  const char* StartCapture(const char* s, const char* p, ptrdiff_t what) {
    if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
    cap_[level_] = {s, what};
    ++level_;
    const char* r = Match(s, p);
    if (!r) --level_;
    return r;
  }

  // Closes the innermost open capture: in "((a)b)" the first ')' finds capture 2, the second
  // capture 1. If the rest fails the capture is reopened, because backtracking may close it
  // elsewhere.
  const char* EndCapture(const char* s, const char* p) {
    int l = level_ - 1;
    while (l >= 0 && cap_[l].len != kUnfinished) --l;
    if (l < 0) luaL_error(L_, "invalid pattern capture");
    cap_[l].len = s - cap_[l].init;
    const char* r = Match(s, p);
    if (!r) cap_[l].len = kUnfinished;
    return r;
  }

  const char* BackRef(const char* s, char d) {
    int l = d - '1';
    if (l < 0 || l >= level_ || cap_[l].len == kUnfinished) luaL_error(L_, "invalid capture index");
    size_t len = static_cast<size_t>(cap_[l].len);
    // A position capture's length of -2 turns into a huge size_t, so the length test fails and the
    // reference doesn't match.
    if (static_cast<size_t>(src_end_ - s) >= len && std::memcmp(cap_[l].init, s, len) == 0) return s + len;
    return nullptr;
  }

  // Returns the end of the match, or nullptr. Plain items advance in the loop; captures and
  // repetitions recurse, so that a failure returns to the point where another choice remains. The
  // guard lowers depth_ on each return, so it measures nesting and not the total number of calls.
  const char* Match(const char* s, const char* p) {
    struct Nest {
      int& d;
      ~Nest() { --d; }
    } nest{depth_};
    if (++depth_ > kMaxMatchDepth) luaL_error(L_, "pattern too complex");
    for (;;) {
      Step();
      if (p >= pat_end_) return s;
      switch (*p) {
        case '(':
          if (p + 1 < pat_end_ && p[1] == ')') return StartCapture(s, p + 2, kPosition);
          return StartCapture(s, p + 1, kUnfinished);
        case ')':
          return EndCapture(s, p + 1);
        case '$':
          // Only a '$' at the very end of the pattern is an anchor; elsewhere it falls through and
          // is compared as a character.
          if (p + 1 == pat_end_) return s == src_end_ ? s : nullptr;
          break;
        case '%':
          if (p + 1 >= pat_end_) break;  // ClassEnd reports it
          if (p[1] == 'b') {
            s = Balance(s, p + 2);
            if (!s) return nullptr;
            // Skips '%', 'b' and the two delimiters.
            p += 4;
            continue;
          }
          if (p[1] == 'f') {
            p += 2;
            if (p >= pat_end_ || *p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
            const char* ep = ClassEnd(p);
            // Both edges of the subject count as a zero byte. "%f[%w]" therefore matches before
            // the 'a' of "a b": the previous byte, 0, is outside the set and 'a' is inside.
            int prev = s == src_ ? 0 : U(s[-1]);
            int cur = s < src_end_ ? U(*s) : 0;
            if (SetMatch(prev, p, ep - 1) || !SetMatch(cur, p, ep - 1)) return nullptr;
            p = ep;
            continue;
          }
          if (std::isdigit(U(p[1]))) {
            s = BackRef(s, p[1]);
            if (!s) return nullptr;
            p += 2;
            continue;
          }
          break;
        default:
          break;
      }
      const char* ep = ClassEnd(p);
      bool m = SingleAt(s, p, ep);
      if (ep < pat_end_) {
        switch (*ep) {
          case '?':
            if (m) {
              // Tries with the character first; if the rest then fails, the loop goes on as though
              // the optional item were absent.
              if (const char* r = Match(s + 1, ep + 1)) return r;
            }
            p = ep + 1;
            continue;
          case '*': return MaxExpand(s, p, ep);
          // The first character is required and already checked, so the expansion starts after it
          // and may be empty.
          case '+': return m ? MaxExpand(s + 1, p, ep) : nullptr;
          case '-': return MinExpand(s, p, ep);
          default: break;
        }
      }
      if (!m) return nullptr;
      ++s;
      p = ep;
    }
  }

  lua_State* L_;
  const char* src_;
  const char* src_end_;
  const char* pat_end_;
  int level_ = 0;
  int depth_ = 0;
  unsigned steps_ = 0;
  Capture cap_[kMaxCaptures];
};

// A position argument as an offset from the start (negative ones count from the end).
ptrdiff_t RelativePos(lua_Integer pos, size_t len) {
  // With length 5, -1 becomes 5 and -5 becomes 1; -7 becomes -1 and is returned as 0.
  if (pos < 0) pos += static_cast<lua_Integer>(len) + 1;
  return pos >= 0 ? static_cast<ptrdiff_t>(pos) : 0;
}

bool HasSpecials(const char* p, size_t l) {
  for (size_t i = 0; i < l; ++i) {
    // strchr also finds the terminating zero of its list, so a zero byte in the pattern has to be
    // excluded by hand.
    if (std::strchr("^$*+?.([%-", p[i]) && p[i] != '\0') return true;
  }
  return false;
}

const char* PlainFind(const char* s, size_t ls, const char* p, size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  const void* r = memmem(s, ls, p, lp);
  return static_cast<const char*>(r);
}

int FindAux(lua_State* L, bool find) {
  size_t ls = 0, lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  // Turns the 1-based position into an offset and clamps it to 0..ls, so a start beyond the end
  // searches only the empty tail.
  ptrdiff_t init = RelativePos(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init < 0) init = 0;
  else if (static_cast<size_t>(init) > ls) init = static_cast<ptrdiff_t>(ls);
  // Without special characters, or with the plain flag, a direct search gives the bounds with no
  // Matcher. An empty pattern at the start yields 1, 0.
  if (find && (lua_toboolean(L, 4) || !HasSpecials(p, lp))) {
    if (const char* at = PlainFind(s + init, ls - static_cast<size_t>(init), p, lp)) {
      lua_pushinteger(L, at - s + 1);
      lua_pushinteger(L, at - s + static_cast<ptrdiff_t>(lp));
      return 2;
    }
    lua_pushnil(L);
    return 1;
  }
  bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  Matcher m(L, s, ls, p, lp);
  const char* s1 = s + init;
  // The test follows the try, so the position at the very end is tried as well and an empty match
  // can succeed there. An anchored pattern gets one try.
  do {
    if (const char* e = m.Try(s1, p)) {
      if (find) {
        lua_pushinteger(L, s1 - s + 1);
        lua_pushinteger(L, e - s);
        return m.PushCaptures(nullptr, nullptr) + 2;
      }
      return m.PushCaptures(s1, e);
    }
  } while (s1++ < m.src_end() && !anchor);
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindAux(L, true); }
int MatchFn(lua_State* L) { return FindAux(L, false); }

// Upvalues 1 and 2 keep the subject and pattern alive between calls; upvalue 3 is the offset of
// the next try. '^' isn't stripped here, so it is matched as an ordinary character.
int GmatchStep(lua_State* L) {
  size_t ls = 0, lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
  Matcher m(L, s, ls, p, lp);
  for (const char* src = s + lua_tointeger(L, lua_upvalueindex(3)); src <= m.src_end(); ++src) {
    if (const char* e = m.Try(src, p)) {
      lua_Integer next = e - s;
      // Without this an empty match would be found at the same place forever. After one at the end
      // the offset is past src_end, so the next call returns nothing and the loop stops.
      if (e == src) ++next;  // an empty match: the next try starts one further on
      lua_pushinteger(L, next);
      lua_replace(L, lua_upvalueindex(3));
      return m.PushCaptures(src, e);
    }
  }
  return 0;
}

// The checks turn number arguments into strings in place, so the closure captures strings.
int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, &GmatchStep, 3);
  return 1;
}

// The replacement text `repl` (argument 3) for the match [s, e).
void AddText(Matcher& m, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = b->L;
  size_t l = 0;
  const char* r = lua_tolstring(L, 3, &l);
  for (size_t i = 0; i < l; ++i) {
    if (r[i] != '%') {
      luaL_addchar(b, r[i]);
      continue;
    }
    ++i;
    char d = i < l ? r[i] : '\0';
    if (!std::isdigit(U(d))) {
      luaL_addchar(b, d);
    } else if (d == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else {
      // With no captures in the pattern, %1 asks for capture 0 and so yields the whole match;
      // higher digits raise an error.
      m.PushCapture(d - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

void AddValue(Matcher& m, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = b->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      AddText(m, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = m.PushCaptures(s, e);
      lua_call(L, n, 1);
      break;
    }
    default:  // a table
      // The first capture, or the whole match when there are none, is the lookup key.
      m.PushCapture(0, s, e);
      lua_gettable(L, 3);
      break;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: the match stays as it was
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int Gsub(lua_State* L) {
  size_t ls = 0, lp = 0;
  const char* src = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  int tr = lua_type(L, 3);
  // The default allows one match at each byte and one at the end, the most there can be: an empty
  // pattern on "abc" replaces 4 times.
  lua_Integer max = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  Matcher m(L, src, ls, p, lp);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  lua_Integer n = 0;
  while (n < max) {
    const char* e = m.Try(src, p);
    if (e) {
      ++n;
      AddValue(m, &b, src, e);
    }
    // A non-empty match moves src to its end. Otherwise one byte is copied through, which also
    // guarantees progress after an empty match; at the end of the subject the loop stops.
    if (e && e > src) {
      src = e;
    } else if (src < m.src_end()) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  // Copies whatever the loop left untouched, after the count limit or an anchored try.
  luaL_addlstring(&b, src, static_cast<size_t>(m.src_end() - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

// rep(s, n): one block of the result's size, filled by doubling, so that a result beyond the
// state's memory bound is refused before any work and a large one costs a few copies.
int Rep(lua_State* L) {
  size_t l = 0;
  const char* s = luaL_checklstring(L, 1, &l);
  lua_Integer n = luaL_checkinteger(L, 2);
  if (n <= 0 || l == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  // Dividing avoids overflow in the check itself, and the product below then fits.
  if (static_cast<uint64_t>(n) > (SIZE_MAX / 2) / l) return luaL_error(L, "resulting string too large");
  size_t total = l * static_cast<size_t>(n);
  // The block belongs to the collector, so it is released even if pushing the result raises an
  // error.
  char* out = static_cast<char*>(lua_newuserdata(L, total));
  std::memcpy(out, s, l);
  for (size_t have = l; have < total;) {
    // Copies no more than is already filled, so source and target don't overlap. With l = 3 and n
    // = 5 the filled size goes 3, 6, 12, 15.
    size_t k = have < total - have ? have : total - have;
    std::memcpy(out + have, out, k);
    have += k;
  }
  lua_pushlstring(L, out, total);
  return 1;
}

}  // namespace

// The string library must be open already, since its table is changed in place; whatever reaches
// these functions through that table gets the bounded ones.
void OpenBoundedStrings(lua_State* L) {
  lua_getglobal(L, LUA_STRLIBNAME);
  const luaL_Reg fns[] = {
      {"find", &Find}, {"match", &MatchFn}, {"gmatch", &Gmatch}, {"gsub", &Gsub}, {"rep", &Rep},
  };
  for (const luaL_Reg& f : fns) {
    lua_pushcfunction(L, f.func);
    lua_setfield(L, -2, f.name);
  }
  lua_getfield(L, -1, "gfind");  // the old name of gmatch, where the library still has it
  bool old = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (old) {
    lua_pushcfunction(L, &Gmatch);
    lua_setfield(L, -2, "gfind");
  }
  lua_pop(L, 1);
}

}  // namespace quorbex::api::lua
