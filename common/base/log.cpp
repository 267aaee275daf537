#include "common/base/log.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quorbex::log {
namespace {

std::mutex g_mu;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}
std::function<void()>& fatal_hook() {
  static std::function<void()> h;
  return h;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
  }
  return "info";
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

Entry::Entry(Level level) : level_(level) {
  line_.reserve(128);
  line_ += "{\"l\":\"";
  line_ += level_name(level);
  line_ += '"';
}

Entry& Entry::str(std::string_view key, std::string_view value) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  append_json_string(line_, value);
  return *this;
}

Entry& Entry::num(std::string_view key, int64_t value) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  line_ += std::to_string(value);
  return *this;
}

Entry& Entry::unum(std::string_view key, uint64_t value) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  line_ += std::to_string(value);
  return *this;
}

Entry& Entry::dbl(std::string_view key, double value) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  line_.append(buf, r.ptr);
  return *this;
}

Entry& Entry::boolean(std::string_view key, bool value) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += value ? ":true" : ":false";
  return *this;
}

Entry& Entry::err(const Error& e) { return e ? str("e", e.text()) : *this; }
Entry& Entry::err(std::string_view text) { return str("e", text); }

Entry& Entry::raw(std::string_view key, std::string_view json) {
  line_ += ',';
  append_json_string(line_, key);
  line_ += ':';
  line_ += json;
  return *this;
}

void Entry::msg(std::string_view message) {
  line_ += ",\"t\":";
  line_ += std::to_string(static_cast<int64_t>(std::time(nullptr)));
  line_ += ",\"m\":";
  append_json_string(line_, message);
  line_ += "}\n";
  {
    std::lock_guard lk(g_mu);
    if (sink()) {
      sink()(line_);
    } else {
      write_all(2, line_);
    }
  }
  if (level_ == Level::fatal) {
    std::fflush(stdout);
    if (fatal_hook()) fatal_hook()();
    std::exit(1);
  }
}

void set_sink(std::function<void(std::string_view)> s) { sink() = std::move(s); }
void set_fatal_hook(std::function<void()> h) { fatal_hook() = std::move(h); }

}  // namespace quorbex::log
