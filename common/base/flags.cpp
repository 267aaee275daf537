#include "common/base/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>

namespace quorbex::flags {
namespace {

enum class Kind { str, integer, boolean };

struct Flag {
  Kind kind;
  std::string usage;
  std::string def_text;
  std::string s;
  int64_t i = 0;
  bool b = false;
};

struct Registry {
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags;
  std::set<std::string, std::less<>> given;
};

Registry& reg() {
  static Registry r;
  return r;
}

Flag& add(std::string_view name, Kind kind, std::string_view usage) {
  auto& r = reg();
  auto it = r.flags.find(name);
  if (it != r.flags.end()) {
    // Registering twice is a programming error; keep the first registration's storage so that
    // every holder of the reference sees the same value.
    std::fprintf(stderr, "flag redefined: %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->kind = kind;
  f->usage = std::string(usage);
  auto& ref = *f;
  r.flags.emplace(std::string(name), std::move(f));
  return ref;
}

bool parse_int(std::string_view text, int64_t& out) {
  std::string s(text);
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

bool parse_bool(std::string_view s, bool& out) {
  static const char* t[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* f[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto* x : t)
    if (s == x) return out = true, true;
  for (auto* x : f)
    if (s == x) return out = false, true;
  return false;
}

bool set_value(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::str: f.s = std::string(value); return true;
    case Kind::integer: return parse_int(value, f.i);
    case Kind::boolean: return parse_bool(value, f.b);
  }
  return false;
}

}  // namespace

std::string& String(std::string_view name, std::string def, std::string_view usage) {
  auto& f = add(name, Kind::str, usage);
  f.def_text = def;
  f.s = std::move(def);
  return f.s;
}

int64_t& Int(std::string_view name, int64_t def, std::string_view usage) {
  auto& f = add(name, Kind::integer, usage);
  f.def_text = std::to_string(def);
  f.i = def;
  return f.i;
}

bool& Bool(std::string_view name, bool def, std::string_view usage) {
  auto& f = add(name, Kind::boolean, usage);
  f.def_text = def ? "true" : "false";
  f.b = def;
  return f.b;
}

ParseResult TryParse(const std::vector<std::string>& args) {
  ParseResult res;
  auto& r = reg();
  r.given.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      res.ok = false;
      res.error = "bad flag syntax: " + std::string(a);
      return res;
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = r.flags.find(name);
    if (it == r.flags.end()) {
      if (name == "h" || name == "help") {
        res.ok = false;
        res.help = true;
        return res;
      }
      res.ok = false;
      res.error = "flag provided but not defined: -" + std::string(name);
      return res;
    }
    Flag& f = *it->second;
    if (f.kind == Kind::boolean && !has_value) {
      f.b = true;
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          res.ok = false;
          res.error = "flag needs an argument: -" + std::string(name);
          return res;
        }
        value = args[++i];
      }
      if (!set_value(f, value)) {
        res.ok = false;
        res.error = "invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) +
                    ": parse error";
        return res;
      }
    }
    r.given.insert(std::string(name));
  }
  for (; i < args.size(); ++i) res.rest.push_back(args[i]);
  return res;
}

std::vector<std::string> Parse(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto res = TryParse(args);
  if (!res.ok) {
    std::string prog = argc > 0 ? argv[0] : "program";
    if (!res.error.empty()) std::fprintf(stderr, "%s\n", res.error.c_str());
    std::fputs(Usage(prog).c_str(), stderr);
    std::exit(res.help ? 0 : 2);
  }
  return res.rest;
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (auto& [name, f] : reg().flags) {
    out += "  -" + name;
    if (f->kind == Kind::str) out += " string";
    if (f->kind == Kind::integer) out += " int";
    out += "\n    \t" + f->usage;
    bool zero = f->def_text.empty() || f->def_text == "0" || f->def_text == "false";
    if (!zero) {
      out += f->kind == Kind::str ? " (default \"" + f->def_text + "\")" : " (default " + f->def_text + ")";
    }
    out += "\n";
  }
  return out;
}

bool Given(std::string_view name) { return reg().given.count(name) != 0; }

}  // namespace quorbex::flags
