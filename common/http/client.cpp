#include "common/http/client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

namespace quorbex::http {
namespace {

std::once_flag g_curl_once;

struct Transfer {
  const ClientRequest* req;
  const ClientOptions* opts;
  std::string body;
  uint64_t received = 0;
  bool too_large = false;
  bool stopped = false;
};

size_t on_write(char* ptr, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  t->received += len;
  if (t->req->on_data) {
    if (t->req->should_stop && t->req->should_stop()) {
      t->stopped = true;
      return 0;
    }
    if (!t->req->on_data(std::string_view(ptr, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (t->received > t->opts->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(ptr, len);
  return len;
}

int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->req->should_stop && t->req->should_stop()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::take() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::give(void* h) {
  std::lock_guard<std::mutex> g(mu_);
  idle_.push_back(h);
}

ClientResult Client::perform(const ClientRequest& req) {
  ClientResult out;
  CURL* h = static_cast<CURL*>(take());
  if (!h) {
    out.err = Error("curl_easy_init failed");
    return out;
  }
  curl_easy_reset(h);
  Transfer t{&req, &opts_, {}, 0, false, false};
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 10L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 5L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.should_stop) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  const std::string& m = req.method;
  bool with_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || with_body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (with_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* hdrs = nullptr;
  // No "Expect: 100-continue" round trip: our peers answer at once.
  hdrs = curl_slist_append(hdrs, "Expect:");
  if (with_body && req.headers.find("Content-Type") == req.headers.end())
    hdrs = curl_slist_append(hdrs, "Content-Type:");
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(hdrs);
  if (rc != CURLE_OK) {
    if (t.too_large)
      out.err = Error("http: response body larger than " + std::to_string(opts_.max_body) + " bytes");
    else if (t.stopped)
      out.err = Error("aborted");
    else {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // Callers retry while a peer refuses; curl's own text does not always say so.
      long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno == ECONNREFUSED && text.find("refused") == std::string::npos) text += ": connection refused";
      out.err = Error(text);
    }
    // A handle whose transfer failed may hold a broken connection; drop it.
    curl_easy_cleanup(h);
    return out;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  give(h);
  return out;
}

ClientResult HTTPRequest(Client& cli, std::string_view method, const std::string& url, std::string_view body,
                         std::chrono::milliseconds timeout, const std::map<std::string, std::string>* headers) {
  ClientRequest r;
  r.method = std::string(method);
  r.url = url;
  r.body = std::string(body);
  r.timeout = timeout;
  if (headers) r.headers = *headers;
  return cli.perform(r);
}

std::string QueryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace quorbex::http
