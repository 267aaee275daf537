#pragma once
// The plain-text log of the login and guest programs: one line on standard error per call, the
// local date and time ("2024/01/31 23:59:59"), a blank, then the values separated by blanks.
//
//   plog::Println("Reg2etcd", name, addr);
//   plog::Fatal("bad serviceAddr");          // ends the process with status 1
//
// Never pass a key, token or password: every value is written as it is.
#include <concepts>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/base/error.h"

namespace quorbex::admitto::plog {

// "2024/01/31 23:59:59" for a Unix time, in local time.
std::string DateTime(std::time_t t);

// Where lines go (standard error by default); tests capture them. A line passed to the sink
// ends with "\n".
void SetSink(std::function<void(std::string_view)> sink);
// What Fatal does after writing (std::exit(1) by default); tests throw instead.
void SetFatalHook(std::function<void()> hook);

namespace detail {
inline void add(std::string& s, std::string_view v) { s.append(v); }
inline void add(std::string& s, const char* v) { s.append(v); }
inline void add(std::string& s, const std::string& v) { s.append(v); }
inline void add(std::string& s, const Error& e) { s.append(e ? e.text() : "<nil>"); }
template <class T>
  requires std::is_arithmetic_v<T>
void add(std::string& s, T v) {
  s.append(std::to_string(v));
}
void write(std::string line, bool fatal);
}  // namespace detail

template <class... A>
void Println(const A&... a) {
  std::string line;
  ((line.empty() ? void() : line.push_back(' '), detail::add(line, a)), ...);
  detail::write(std::move(line), false);
}

template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  std::string line;
  ((line.empty() ? void() : line.push_back(' '), detail::add(line, a)), ...);
  detail::write(std::move(line), true);
  std::abort();  // not reached unless the fatal hook returns
}

}  // namespace quorbex::admitto::plog
