#include "common/baseservice/updatefile/updatefile.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/base/flags.h"
#include "common/base/log.h"

namespace quorbex::updatefile {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 30s;

std::string& g_addr = flags::String("updatefile", "https://127.0.0.1:8080/", "updatefile addr");
std::string& g_pwd = flags::String("updatepwd", "", "");

std::mutex g_print_mu;
std::function<void(std::string_view)>& printer() {
  static std::function<void(std::string_view)> p;
  return p;
}

}  // namespace

std::string& UpdatefileFlag() { return g_addr; }
std::string& UpdatepwdFlag() { return g_pwd; }

void SetPrinter(std::function<void(std::string_view)> print) {
  std::lock_guard<std::mutex> g(g_print_mu);
  printer() = std::move(print);
}

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::shared_ptr<http::Client> SharedClient() {
  static auto cli = std::make_shared<http::Client>(http::ClientOptions{.connect_timeout = kTimeout});
  return cli;
}

std::shared_ptr<Updatefile> NewUpdatefile(const std::string& name) {
  return std::make_shared<Updatefile>(g_addr, name, g_pwd, SharedClient());
}

Updatefile::Updatefile(std::string addr, std::string name, std::string pwd, std::shared_ptr<http::Client> cli)
    : Addr(std::move(addr)), Name(std::move(name)), pwd_(std::move(pwd)), cli_(std::move(cli)) {}

std::string Updatefile::url(const std::string* md5) const {
  // The password is escaped, so any text the operator chose reaches the server unchanged.
  std::string u = Addr + Name + "?pwd=" + http::QueryEscape(pwd_);
  if (md5) u += "&md5=" + http::QueryEscape(*md5);
  return u;
}

std::string Updatefile::Redact(std::string_view text) const {
  std::string out(text);
  if (!pwd_.empty()) {
    for (const std::string& secret : {http::QueryEscape(pwd_), pwd_}) {
      for (size_t at; (at = out.find(secret)) != std::string::npos;) out.replace(at, secret.size(), "");
    }
  }
  static const std::regex query_pwd("pwd=[^&\\s\"']*");
  return std::regex_replace(out, query_pwd, "pwd=");
}

void Updatefile::print(const std::string& line) const {
  std::string safe = Redact(line);
  std::lock_guard<std::mutex> g(g_print_mu);
  if (printer()) {
    printer()(safe);
    return;
  }
  safe.push_back('\n');
  (void)!::write(1, safe.data(), safe.size());
}

std::pair<bool, int> Updatefile::IsDifferent() {
  std::lock_guard<std::mutex> g(mu_);
  auto r = http::HTTPRequest(*cli_, "GET", url(&md5_), "", kTimeout);
  if (r.err) {
    print("IsDifferent err: " + r.err.text());
    return {false, 0};
  }
  if (r.status < 300) {
    md5_ = Md5Hex(r.body);
    bytes_ = std::make_shared<const std::string>(std::move(r.body));
    return {true, static_cast<int>(r.status - 200)};
  }
  // A refused password or a missing file is not "unchanged": say so.
  if (r.status >= 400) print("IsDifferent status err: " + std::to_string(r.status));
  return {false, 0};
}

std::shared_ptr<const std::string> Updatefile::GetBytes() {
  std::lock_guard<std::mutex> g(mu_);
  if (!bytes_) bytes_ = std::make_shared<const std::string>();
  return bytes_;
}

std::string Updatefile::Md5() {
  std::lock_guard<std::mutex> g(mu_);
  return md5_;
}

void Updatefile::AssumeMd5(std::string md5) {
  std::lock_guard<std::mutex> g(mu_);
  if (md5_.empty()) md5_ = std::move(md5);
}

std::optional<UpdateFileData> Updatefile::Trace(const std::string& md5) {
  auto r = http::HTTPRequest(*cli_, "TRACE", url(&md5), "", kTimeout);
  if (r.err) {
    print("Trace err: " + r.err.text());
    return std::nullopt;
  }
  if (r.status != 200) {
    print("Trace status err: " + r.body);
    return std::nullopt;
  }
  try {
    auto j = nlohmann::json::parse(r.body);
    if (!j.is_object()) throw std::invalid_argument("json: cannot unmarshal into UpdateFileData");
    UpdateFileData d;
    // Keys match without regard to case, as the server's JSON encoder may spell them either way.
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string k = it.key();
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == "md5")
        d.Md5 = it->get<std::string>();
      else if (k == "get")
        d.Get = it->get<int64_t>();
      else if (k == "put")
        d.Put = it->get<int64_t>();
    }
    return d;
  } catch (const std::exception& e) {
    print(std::string("Trace Unmarshal err: ") + e.what());
    return std::nullopt;
  }
}

Error Updatefile::Put() {
  auto r = http::HTTPRequest(*cli_, "PUT", url(nullptr), "", kTimeout);
  if (r.err) return Error(Redact(r.err.text()));
  if (r.status == 200) return Error{};
  return Error(Redact("Put status " + std::to_string(r.status) + ": " + r.body));
}

bool Updatefile::CheckConnect(std::chrono::milliseconds retry) {
  log::info().str("url", Addr + Name).msg("api WAIT updatefile...");
  for (;;) {
    auto r = http::HTTPRequest(*cli_, "TRACE", url(nullptr), "", kTimeout);
    if (r.err) {
      if (r.err.text().find("refused") != std::string::npos) {
        std::this_thread::sleep_for(retry);
        continue;
      }
      print(r.err.text());
      return false;
    }
    return r.status != 401;
  }
}

}  // namespace quorbex::updatefile
