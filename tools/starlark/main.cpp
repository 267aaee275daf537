// starlark: compiles, runs and disassembles Starlark programs.
//
//   starlark compile [FLAGS] IN.star OUT.sky   compiles source into a compiled program
//   starlark run [FLAGS] FILE                  runs a compiled program (.sky, or a file that starts
//                                              with "!sky") or source (.star, or any other) and prints
//                                              repr(result) (and the after_freeze line), the
//                                              traceback, or "decode error: TEXT"
//   starlark dis [FLAGS] FILE                  prints the instructions of every function
//   starlark -h                                this text
//
// FLAGS are the dialect options, all off by default: -set, -while, -toplevelcontrol,
// -globalreassign (the last three together), -loadbindsglobally, -recursion. A source file
// run or disassembled also takes the options its first lines name ("# skyc: -recursion").
// Compile errors are printed as FILE:LINE:COL: MESSAGE on standard error. Exit status 0 on
// success, 1 for a compile, decode or run failure, 2 for a usage or file error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "starlark/compile/compile.h"
#include "starlark/program.h"
#include "starlark/runner.h"

namespace {

using quorbex::starlark::CompileOptions;

const char kUsage[] =
    "usage: starlark compile [FLAGS] IN.star OUT.sky\n"
    "       starlark run [FLAGS] FILE\n"
    "       starlark dis [FLAGS] FILE\n"
    "flags (dialect options, all off by default):\n"
    "  -set                allow the name set\n"
    "  -while              allow while loops\n"
    "  -toplevelcontrol    allow if/for/while outside functions\n"
    "  -globalreassign     allow binding a top-level name twice (with -while and -toplevelcontrol)\n"
    "  -loadbindsglobally  load statements bind globals\n"
    "  -recursion          allow recursive calls (recorded in the compiled file)\n";

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  *out = buf.str();
  return true;
}

std::string BaseName(const std::string& p) {
  size_t k = p.find_last_of('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A .star file is source and a .sky file compiled (decoded, so a damaged one gives its decode
// error); any other name is compiled when it starts with the magic number.
bool IsCompiled(const std::string& path, const std::string& data) {
  if (EndsWith(path, ".star")) return false;
  if (EndsWith(path, ".sky")) return true;
  return data.compare(0, 4, "!sky") == 0;
}

// Compiles source for run and dis; prints the error and returns false on failure.
bool CompileSource(const std::string& path, const std::string& src, CompileOptions opts, bool from_source,
                   std::string* out) {
  opts.filename = BaseName(path);
  if (from_source) opts = quorbex::starlark::OptionsFromSource(src, opts);
  auto r = quorbex::starlark::CompileStarlark(src, opts);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return false;
  }
  *out = std::move(r.value());
  return true;
}

std::string ConstantText(const quorbex::starlark::Constant& c) {
  switch (c.tag) {
    case 0: return "\"" + c.text + "\"";
    case 1: return "b\"" + c.text + "\"";
    case 2: return std::to_string(c.i);
    case 3: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", c.f);
      return buf;
    }
    default: return c.text;
  }
}

// What an instruction's argument refers to (the decoder checked every index).
std::string Operand(const quorbex::starlark::Funcode& f, uint8_t op, uint64_t v) {
  using namespace quorbex::starlark;
  const Program& p = *f.prog;
  switch (op) {
    case CONSTANT: return ConstantText(p.constants[v]);
    case ATTR: case SETFIELD: case PREDECLARED: case UNIVERSAL: return p.names[v];
    case GLOBAL: case SETGLOBAL: return p.globals[v].name;
    case LOCAL: case SETLOCAL: case LOCALCELL: case SETLOCALCELL: return f.locals[v].name;
    case FREE: case FREECELL: return f.freevars[v].name;
    case MAKEFUNC: return p.functions[v]->id.name;
    case CALL: case CALL_VAR: case CALL_KW: case CALL_VAR_KW:
      return std::to_string(v >> 8) + " positional, " + std::to_string(v & 0xFF) + " named";
    default: return "";
  }
}

void Dis(const quorbex::starlark::Funcode& f) {
  using namespace quorbex::starlark;
  std::printf("%s @%d:%d  params %u kwonly %u varargs %d kwargs %d  maxstack %u\n", f.id.name.c_str(), f.id.line,
              f.id.col, f.num_params, f.num_kwonly, f.has_varargs ? 1 : 0, f.has_kwargs ? 1 : 0, f.max_stack);
  std::printf("  locals:");
  for (const auto& l : f.locals) std::printf(" %s", l.name.c_str());
  std::printf("\n  cells:");
  for (uint32_t c : f.cells) std::printf(" %u", c);
  std::printf("\n  free:");
  for (const auto& l : f.freevars) std::printf(" %s", l.name.c_str());
  std::printf("\n");
  size_t row = 0;
  const std::string& code = f.code;
  for (size_t pc = 0; pc < code.size();) {
    uint8_t op = static_cast<uint8_t>(code[pc]);
    std::string pos;
    while (row < f.rows.size() && f.rows[row].pc < pc) ++row;
    if (row < f.rows.size() && f.rows[row].pc == pc)
      pos = std::to_string(f.rows[row].line) + ":" + std::to_string(f.rows[row].col);
    std::printf("  %4zu %-7s %s", pc, pos.c_str(), OpName(op));
    size_t at = pc + 1;
    if (op >= JMP) {
      uint64_t v = 0;
      int shift = 0;
      while (at < code.size()) {
        uint8_t b = static_cast<uint8_t>(code[at++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        shift += 7;
        if (!(b & 0x80)) break;
      }
      std::printf(" %llu", static_cast<unsigned long long>(v));
      std::string note = Operand(f, op, v);
      if (!note.empty()) std::printf("\t# %s", note.c_str());
    }
    std::printf("\n");
    pc = at;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string cmd = args[0];
  CompileOptions opts;
  std::vector<std::string> files;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-set") {
      opts.set = true;
    } else if (a == "-while") {
      opts.while_loops = true;
    } else if (a == "-toplevelcontrol") {
      opts.toplevel_control = true;
    } else if (a == "-globalreassign") {
      opts.global_reassign = opts.while_loops = opts.toplevel_control = true;
    } else if (a == "-loadbindsglobally") {
      opts.load_binds_globally = true;
    } else if (a == "-recursion") {
      opts.recursion = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "starlark: unknown flag %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  size_t want = cmd == "compile" ? 2 : 1;
  if ((cmd != "compile" && cmd != "run" && cmd != "dis") || files.size() != want) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string data;
  if (!ReadFile(files[0], &data)) {
    std::fprintf(stderr, "starlark: cannot read %s\n", files[0].c_str());
    return 2;
  }
  if (cmd == "compile") {
    std::string out;
    if (!CompileSource(files[0], data, opts, false, &out)) return 1;
    std::ofstream o(files[1], std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o) {
      std::fprintf(stderr, "starlark: cannot write %s\n", files[1].c_str());
      return 2;
    }
    return 0;
  }
  if (!IsCompiled(files[0], data)) {
    std::string compiled;
    if (!CompileSource(files[0], data, opts, true, &compiled)) return 1;
    data = std::move(compiled);
  }
  if (cmd == "run") {
    auto out = quorbex::starlark::RunCompiled(data);
    std::fwrite(out.text.data(), 1, out.text.size(), stdout);
    return out.status;
  }
  std::string err;
  auto prog = quorbex::starlark::Decode(data, &err);
  if (!prog) {
    std::printf("decode error: %s\n", err.c_str());
    return 1;
  }
  std::printf("file %s  recursion %d\n", prog->filename.c_str(), prog->recursion ? 1 : 0);
  std::printf("names:");
  for (const auto& n : prog->names) std::printf(" %s", n.c_str());
  std::printf("\nconstants:");
  for (const auto& c : prog->constants) std::printf(" %s", ConstantText(c).c_str());
  std::printf("\nglobals:");
  for (const auto& g : prog->globals) std::printf(" %s", g.name.c_str());
  std::printf("\n");
  Dis(prog->toplevel);
  for (const auto& f : prog->functions) Dis(*f);
  return 0;
}
