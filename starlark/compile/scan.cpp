// The scanner: tokens, indentation, string and number literals.
#include <cstring>
#include <string>
#include <vector>

#include "starlark/compile/syntax.h"

namespace quorbex::starlark::compile {

// Turns source text into a flat list of tokens in which block structure appears as Indent and
// Outdent tokens. Scan builds a Scanner and calls Run, which handles line starts, blanks and
// newlines itself and asks Next for each other token; Next passes literals on to String and
// Number. These methods share a byte offset, a line and column position and a bracket depth, which
// must move together. Bad input throws a CompileError, so no partial list is returned.
const char* TokName(Tok t) {
  // Indexed by the enum value, so the entries must stay in the same order as Tok. A token added to
  // one and not the other shifts the names after it.
  static const char* const names[] = {
      "end of file", "newline", "indent", "outdent", "identifier", "int literal", "float literal",
      "string literal", "bytes literal", "+", "-", "*", "/", "//", "%", "&", "|", "^", "~", "<<",
      ">>", ".", ",", "=", ";", ":", "(", ")", "[", "]", "{", "}", "<", ">", ">=", "<=", "==",
      "!=", "+=", "-=", "*=", "/=", "//=", "%=", "&=", "|=", "^=", "<<=", ">>=", "**", "and",
      "break", "continue", "def", "elif", "else", "for", "if", "in", "lambda", "load", "not",
      "not in", "or", "pass", "return", "while"};
  return names[static_cast<int>(t)];
}

namespace {

struct Keyword {
  std::string_view name;
  Tok tok;
};
// "not" and "in" come out as two separate tokens here; the scanner itself never yields NotIn.
const Keyword kKeywords[] = {
    {"and", Tok::And}, {"break", Tok::Break}, {"continue", Tok::Continue}, {"def", Tok::Def},
    {"elif", Tok::Elif}, {"else", Tok::Else}, {"for", Tok::For}, {"if", Tok::If},
    {"in", Tok::In}, {"lambda", Tok::Lambda}, {"load", Tok::Load}, {"not", Tok::Not},
    {"or", Tok::Or}, {"pass", Tok::Pass}, {"return", Tok::Return}, {"while", Tok::While}};
// Reserved words of the language definition that are not keywords of its grammar.
const std::string_view kReserved[] = {"as", "assert", "async", "await", "class", "del", "except",
                                 "finally", "from", "global", "import", "is", "nonlocal",
                                 "raise", "try", "with", "yield"};

// Makes one pass over the source, with one or two bytes of lookahead for most choices. Start a new
// Scanner for each source, since Run begins from the initial field values.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : src_(s) {}

  // Each turn of the loop either deals with a line start or adds one token. Indentation counts
  // only outside brackets, so a bracketed expression may span lines at any column.
  std::vector<Token> Run() {
    std::vector<Token> out;
    // A rough guess of one token per four bytes, to save regrowth: 100 bytes reserve 41 slots.
    out.reserve(src_.size() / 4 + 16);
    // The bottom entry 0 is never popped, because no column is below it. This keeps back() valid
    // in the loops below.
    indents_.push_back(0);
    bool line_start = true;
    while (true) {
      if (line_start && depth_ == 0) {
        // Measure the indentation of the next line that holds a token.
        int col = 0;
        size_t j = i_;
        while (j < src_.size() && (src_[j] == ' ' || src_[j] == '\t')) {
          // A tab moves to the next multiple of 8: after 3 spaces it gives (3 / 8 + 1) * 8 = 8,
          // and after 8 spaces it gives 16.
          col = src_[j] == '\t' ? (col / 8 + 1) * 8 : col + 1;
          ++j;
        }
        if (j >= src_.size()) break;
        // Blank and comment-only lines yield no tokens and leave the indentation stack alone, so a
        // comment at column 0 does not close a block.
        if (src_[j] == '\n' || src_[j] == '\r' || src_[j] == '#') {
          Advance(j - i_);
          SkipComment();
          // Steps over the '\r' of a "\r\n" pair so that NewLine consumes the '\n' and the pair
          // counts as one line.
          if (i_ + 1 < src_.size() && src_[i_] == '\r' && src_[i_ + 1] == '\n') ++i_;
          if (i_ < src_.size()) NewLine();
          continue;
        }
        // A line holding only a continuation has no indentation of its own. Clearing line_start
        // lets the loop below join it to the next line without an Indent or Outdent.
        if (src_[j] == '\\' && j + 1 < src_.size() && src_[j + 1] == '\n') {
          Advance(j - i_);
          line_start = false;
          continue;
        }
        Advance(j - i_);
        if (col > indents_.back()) {
          indents_.push_back(col);
          out.push_back(Token{Tok::Indent, pos_, "", ""});
        } else {
          // One Outdent per closed block. With the stack at 0, 4, 8, column 4 yields one; column 2
          // yields two, stops at 0 and fails the check below.
          while (col < indents_.back()) {
            indents_.pop_back();
            out.push_back(Token{Tok::Outdent, pos_, "", ""});
          }
          if (col != indents_.back()) Fail(pos_, "unindent does not match any outer indentation level");
        }
        line_start = false;
      }
      // Skip blanks, comments and line continuations inside a line.
      while (i_ < src_.size()) {
        char c = src_[i_];
        if (c == ' ' || c == '\t' || c == '\r') {
          Advance(1);
        } else if (c == '\\' && i_ + 1 < src_.size() && src_[i_ + 1] == '\n') {
          Advance(1);
          NewLine();
        } else if (c == '\\' && i_ + 2 < src_.size() && src_[i_ + 1] == '\r' && src_[i_ + 2] == '\n') {
          Advance(2);
          NewLine();
        } else if (c == '#') {
          SkipComment();
        } else if (c == '\n' && depth_ > 0) {
          // Inside brackets a newline is only a blank, so the '\n' test after this loop is reached
          // at depth 0 alone.
          NewLine();
        } else {
          break;
        }
      }
      if (i_ >= src_.size()) break;
      char c = src_[i_];
      if (c == '\n') {
        out.push_back(Token{Tok::Newline, pos_, "", ""});
        NewLine();
        line_start = true;
        continue;
      }
      out.push_back(Next());
    }
    // A last line without a line break still gets its Newline, and open blocks are then closed.
    // "if x:\n  y" thus ends in Newline, Outdent, Eof, while empty input yields Eof alone.
    Pos end = pos_;
    if (depth_ == 0 && !out.empty() && out.back().kind != Tok::Newline && out.back().kind != Tok::Outdent &&
        out.back().kind != Tok::Indent)
      out.push_back(Token{Tok::Newline, end, "", ""});
    while (indents_.size() > 1) {
      indents_.pop_back();
      out.push_back(Token{Tok::Outdent, end, "", ""});
    }
    out.push_back(Token{Tok::Eof, end, "", ""});
    return out;
  }

 private:
  [[noreturn]] void Fail(Pos p, std::string msg) { throw CompileError{p, std::move(msg)}; }

  // The byte at i_ must be the line break; it is skipped without a check.
  void NewLine() {
    ++i_;
    ++pos_.line;
    pos_.col = 1;
  }
  // Advances n bytes of one line; columns count characters, not bytes.
  void Advance(size_t n) {
    for (size_t k = 0; k < n && i_ < src_.size(); ++k) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
      // moves the column by one. Line breaks must go through NewLine, as the line number is not
      // touched here.
      if ((static_cast<unsigned char>(src_[i_]) & 0xC0) != 0x80) ++pos_.col;
      ++i_;
    }
  }
  void SkipComment() {
    if (i_ < src_.size() && src_[i_] == '#')
      while (i_ < src_.size() && src_[i_] != '\n') Advance(1);
  }
  // Near the end of the source the compared piece is shorter than s, so the result is false and no
  // byte past the end is read.
  bool At(const char* s) const { return src_.compare(i_, std::strlen(s), s) == 0; }

  // Needs i_ on a byte that is not a blank, comment or newline, which Run ensures by skipping
  // those first.
  Token Next() {
    Token t;
    t.pos = pos_;
    char c = src_[i_];
    unsigned char uc = static_cast<unsigned char>(c);
    // String and bytes literals, with their prefixes.
    {
      size_t j = i_;
      bool raw = false, bytes = false;
      // Takes at most one r and one b, in either order and case. Nothing is consumed until a quote
      // follows, so "break" reads b and r here, finds 'e' and goes on to the identifier branch.
      while (j < src_.size() && j < i_ + 2) {
        char p = src_[j];
        if ((p == 'r' || p == 'R') && !raw) raw = true;
        else if ((p == 'b' || p == 'B') && !bytes) bytes = true;
        else break;
        ++j;
      }
      if (j < src_.size() && (src_[j] == '"' || src_[j] == '\'')) {
        Advance(j - i_);
        return String(t, raw, bytes);
      }
    }
    // Every byte from 0x80 up counts as a letter, so non-ASCII names pass whole without being
    // decoded.
    if (std::isalpha(uc) || c == '_' || uc >= 0x80) {
      size_t j = i_;
      while (j < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[j])) || src_[j] == '_' ||
                                 static_cast<unsigned char>(src_[j]) >= 0x80))
        ++j;
      t.text = std::string(src_.substr(i_, j - i_));
      Advance(j - i_);
      t.kind = Tok::Ident;
      // A cheap filter before the table searches: the longest words, such as "continue" and
      // "nonlocal", have 8 letters, and the first letters run from 'a' to 'y'. A new word outside
      // these bounds would not be found unless the test is widened.
      if (t.text.size() <= 8 && t.text[0] >= 'a' && t.text[0] <= 'y') {
        for (const auto& k : kKeywords)
          if (t.text == k.name) t.kind = k.tok;
        if (t.kind == Tok::Ident)
          for (std::string_view r : kReserved)
            if (t.text == r) Fail(t.pos, "keyword " + t.text + " is reserved");
      }
      return t;
    }
    // Must come before the punctuation, or ".5" would start with a Dot token.
    if (std::isdigit(uc) || (c == '.' && i_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[i_ + 1]))))
      return Number(t);
    // Punctuation: the longest match.
    auto next = [&](size_t k) { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; };
    auto op = [&](Tok k, size_t len) {
      t.kind = k;
      Advance(len);
      return t;
    };
    char c1 = next(1);
    switch (c) {
      case '+': return c1 == '=' ? op(Tok::PlusEq, 2) : op(Tok::Plus, 1);
      case '-': return c1 == '=' ? op(Tok::MinusEq, 2) : op(Tok::Minus, 1);
      case '*':
        if (c1 == '*') return op(Tok::StarStar, 2);
        return c1 == '=' ? op(Tok::StarEq, 2) : op(Tok::Star, 1);
      case '/':
        // Longer operators are tried first; otherwise "//=" would split into "//" and "=".
        if (c1 == '/') return next(2) == '=' ? op(Tok::SlashSlashEq, 3) : op(Tok::SlashSlash, 2);
        return c1 == '=' ? op(Tok::SlashEq, 2) : op(Tok::Slash, 1);
      case '%': return c1 == '=' ? op(Tok::PercentEq, 2) : op(Tok::Percent, 1);
      case '&': return c1 == '=' ? op(Tok::AmpEq, 2) : op(Tok::Amp, 1);
      case '|': return c1 == '=' ? op(Tok::PipeEq, 2) : op(Tok::Pipe, 1);
      case '^': return c1 == '=' ? op(Tok::CircumflexEq, 2) : op(Tok::Circumflex, 1);
      case '~': return op(Tok::Tilde, 1);
      case '<':
        if (c1 == '<') return next(2) == '=' ? op(Tok::LtLtEq, 3) : op(Tok::LtLt, 2);
        return c1 == '=' ? op(Tok::Le, 2) : op(Tok::Lt, 1);
      case '>':
        if (c1 == '>') return next(2) == '=' ? op(Tok::GtGtEq, 3) : op(Tok::GtGt, 2);
        return c1 == '=' ? op(Tok::Ge, 2) : op(Tok::Gt, 1);
      case '=': return c1 == '=' ? op(Tok::EqEq, 2) : op(Tok::Eq, 1);
      case '!':
        if (c1 == '=') return op(Tok::Neq, 2);
        break;
      case '.': return op(Tok::Dot, 1);
      case ',': return op(Tok::Comma, 1);
      case ';': return op(Tok::Semi, 1);
      case ':': return op(Tok::Colon, 1);
      // The three bracket kinds share one counter, which only tells Run whether newlines and
      // indentation matter.
      case '(': ++depth_; return op(Tok::LParen, 1);
      case '[': ++depth_; return op(Tok::LBrack, 1);
      case '{': ++depth_; return op(Tok::LBrace, 1);
      // The counter stops at 0 on a stray closer. A negative depth would never equal 0, and Run
      // would stop measuring indentation.
      case ')': if (depth_ > 0) --depth_; return op(Tok::RParen, 1);
      case ']': if (depth_ > 0) --depth_; return op(Tok::RBrack, 1);
      case '}': if (depth_ > 0) --depth_; return op(Tok::RBrace, 1);
      default: break;
    }
    // Bytes from 0x80 up were taken as identifiers above, so the hex form serves control
    // characters and 0x7f: byte 1 shows as \x01.
    std::string shown = uc >= 0x20 && uc < 0x7f ? std::string(1, c) : "\\x" + Hex2(uc);
    Fail(pos_, "unexpected input character '" + shown + "'");
  }

  static std::string Hex2(unsigned v) {
    const char* d = "0123456789abcdef";
    return std::string{d[(v >> 4) & 15], d[v & 15]};
  }

  // Expects a code point already checked by the caller. U+00E9 takes the second branch: 0xC0 | 3
  // and 0x80 | 0x29 give the bytes C3 A9.
  static void PutUtf8(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  // Decodes a literal from its opening quote to its closing one. t.pos still points at the prefix,
  // if there is one, and marks errors about the whole literal.
  Token String(Token t, bool raw, bool bytes) {
    char q = src_[i_];
    // An empty literal such as "" fails this test unless a third quote follows, and the loop then
    // closes it at once.
    bool triple = i_ + 2 < src_.size() && src_[i_ + 1] == q && src_[i_ + 2] == q;
    size_t start = i_;
    Advance(triple ? 3 : 1);
    std::string out;
    while (true) {
      if (i_ >= src_.size()) Fail(t.pos, "unexpected EOF in string");
      char c = src_[i_];
      if (c == q) {
        if (!triple) {
          Advance(1);
          break;
        }
        // In a triple-quoted literal one or two quotes in a row are plain text; the first run of
        // three ends it.
        if (At(std::string(3, q).c_str())) {
          Advance(3);
          break;
        }
        out += c;
        Advance(1);
        continue;
      }
      if (c == '\n') {
        if (!triple) Fail(t.pos, "unexpected newline in string");
        out += '\n';
        NewLine();
        continue;
      }
      // Drops the '\r' of a "\r\n" pair, so the decoded text holds '\n' whatever the line endings
      // of the source.
      if (c == '\r' && i_ + 1 < src_.size() && src_[i_ + 1] == '\n') {
        Advance(1);
        continue;
      }
      if (c != '\\') {
        out += c;
        Advance(1);
        continue;
      }
      // An escape.
      if (i_ + 1 >= src_.size()) Fail(t.pos, "unexpected EOF in string");
      char e = src_[i_ + 1];
      // Remembers the backslash, so escape errors point there and not at the start of the literal.
      Pos epos = pos_;
      // A raw literal keeps the backslash and the next character, yet the pair is still read
      // together: in r"\"" the middle quote does not end the string.
      if (raw) {
        if (e == '\n') {
          out += "\\\n";
          Advance(1);
          NewLine();
        } else {
          out += c;
          out += e;
          Advance(2);
        }
        continue;
      }
      Advance(1);
      // A case that breaks leaves its one letter to the Advance after the switch; a case that
      // continues has already consumed all its input.
      switch (e) {
        case '\n': NewLine(); continue;
        case '\r':
          Advance(1);
          if (i_ < src_.size() && src_[i_] == '\n') NewLine();
          continue;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          unsigned v = 0;
          size_t n = 0;
          // Reads one to three digits: \101 gives 65, or 'A', and \400 gives 256 and is rejected
          // below.
          while (n < 3 && i_ < src_.size() && src_[i_] >= '0' && src_[i_] <= '7') {
            v = v * 8 + (src_[i_] - '0');
            Advance(1);
            ++n;
          }
          if (v > 255) Fail(epos, "octal escape value > 255: " + std::to_string(v));
          if (!bytes && v > 127) Fail(epos, "non-ASCII octal escape \\" + std::to_string(v));
          out += static_cast<char>(v);
          continue;
        }
        case 'x': {
          Advance(1);
          unsigned v = 0;
          for (int n = 0; n < 2; ++n) {
            if (i_ >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[i_])))
              Fail(epos, "truncated escape sequence \\x");
            char h = src_[i_];
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            Advance(1);
          }
          // Text literals take only ASCII values here, since a lone byte above 127 is not valid
          // UTF-8. Bytes literals take the full range up to 255.
          if (!bytes && v > 127)
            Fail(epos, "non-ASCII hex escape \\x" + Hex2(v) + " (use \\u00" + Hex2(v) +
                           " for the UTF-8 encoding of U+00" + Hex2(v) + ")");
          out += static_cast<char>(v);
          continue;
        }
        case 'u': case 'U': {
          Advance(1);
          // Eight hex digits just fill the 32 bits of v, so the sum cannot overflow before the
          // range check.
          int digits = e == 'u' ? 4 : 8;
          uint32_t v = 0;
          for (int n = 0; n < digits; ++n) {
            if (i_ >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[i_])))
              Fail(epos, std::string("truncated escape sequence \\") + e);
            char h = src_[i_];
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            Advance(1);
          }
          // Surrogates and values above U+10FFFF have no UTF-8 form and must be stopped before
          // PutUtf8. In bytes literals too, this escape adds the encoded bytes.
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000))
            Fail(epos, std::string("invalid Unicode code point \\") + e);
          PutUtf8(out, v);
          continue;
        }
        default:
          Fail(epos, std::string("invalid escape sequence \\") + e);
      }
      Advance(1);
    }
    t.kind = bytes ? Tok::Bytes : Tok::String;
    t.text = std::move(out);
    t.raw = std::string(src_.substr(start, i_ - start));
    return t;
  }

  // Looks ahead with j and leaves i_ and pos_ alone until the extent of the literal is known. The
  // value is not computed; the token carries the spelling.
  Token Number(Token t) {
    size_t j = i_;
    auto digits = [&](auto pred) {
      while (j < src_.size() && pred(src_[j])) ++j;
    };
    bool is_float = false;
    // strchr also finds the terminating zero of its list, so a NUL byte after the 0 has to be
    // excluded separately.
    if (src_[j] == '0' && j + 1 < src_.size() && std::strchr("xXoObB", src_[j + 1]) && src_[j + 1] != 0) {
      char b = static_cast<char>(std::tolower(src_[j + 1]));
      j += 2;
      if (b == 'x') digits([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
      else if (b == 'o') digits([](char c) { return c >= '0' && c <= '7'; });
      else digits([](char c) { return c == '0' || c == '1'; });
    } else {
      digits([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
      if (j < src_.size() && src_[j] == '.') {
        is_float = true;
        ++j;
        digits([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
      }
      if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
        is_float = true;
        ++j;
        if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) ++j;
        // Marks where the exponent digits must begin; if j has not moved past it, as in "1e+", the
        // literal is rejected.
        size_t k = j;
        digits([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
        if (k == j) Fail(t.pos, "invalid float literal");
      }
    }
    // A number runs into a letter or digit: not a literal.
    if (j < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[j])) || src_[j] == '_')) {
      while (j < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[j])) || src_[j] == '_')) ++j;
      std::string lit(src_.substr(i_, j - i_));
      Advance(j - i_);
      Fail(t.pos, std::string(is_float ? "invalid float literal" : "invalid int literal") + ": " + lit);
    }
    t.raw = std::string(src_.substr(i_, j - i_));
    Advance(j - i_);
    t.kind = is_float ? Tok::Float : Tok::Int;
    t.text = t.raw;
    return t;
  }

  // Only a view: the caller's text must outlive the scan. Tokens hold their own string copies and
  // do not depend on it afterwards.
  std::string_view src_;
  size_t i_ = 0;
  Pos pos_{1, 1};
  int depth_ = 0;
  // Columns of the open blocks, strictly increasing from 0; each entry above the first owes one
  // Outdent.
  std::vector<int> indents_;
};

}  // namespace

std::vector<Token> Scan(std::string_view src) { return Scanner(src).Run(); }

}  // namespace quorbex::starlark::compile
