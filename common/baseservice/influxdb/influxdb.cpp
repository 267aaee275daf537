/*
 * Turns metric points into line protocol and delivers them in batches over HTTP from one
 * background thread per writer. WritePoint formats a point and queues its line under mu_; run()
 * takes due retries and waiting lines under that lock, then releases it and posts each batch
 * through send(). A batch that fails goes to failed(), which either counts its points as dropped
 * or puts it back in the retry queue for a later round. Flush and Close only raise requests that
 * run() answers. Init, TSLog and UnInit wrap one process-wide writer guarded by g_mu.
 */
#include "common/baseservice/influxdb/influxdb.h"

#include <charconv>
#include <cmath>

#include "common/base/flags.h"
#include "common/base/log.h"

namespace quorbex::influxdb {
namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

std::string& g_http = flags::String("influxdbHttp", "", "influxdb http addr, e.g. http://127.0.0.1:8086");
std::string& g_auth = flags::String("influxdbAuth", "", "influxdb Auth");
std::string& g_org = flags::String("influxdbOrg", "game", "influxdb Org");
std::string& g_bucket = flags::String("influxdbBucket", "game", "influxdb Bucket");

std::mutex g_mu;
std::shared_ptr<Writer> g_writer;

// Escapes the characters that end a name in line protocol; a line end would end the point.
void escape(std::string& out, std::string_view s, std::string_view special) {
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    if (special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

// Returns false for a value line protocol cannot carry. By then nothing has been appended to
// `out`, so the caller can discard the field.
bool append_field(std::string& out, const FieldValue& v) {
  char buf[64];
  switch (v.index()) {
    case 0: {
      out.push_back('"');
      for (char c : std::get<0>(v)) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return true;
    }
    case 1: {
      // to_chars writes no terminator, hence the append up to r.ptr. The longest 64-bit integer
      // takes 20 characters, well inside buf.
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<1>(v));
      out.append(buf, r.ptr);
      // The suffix keeps the kind: 12 goes out as "12i", and without it InfluxDB would store a
      // float.
      out.push_back('i');
      return true;
    }
    case 2: {
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<2>(v));
      out.append(buf, r.ptr);
      out.push_back('u');
      return true;
    }
    case 3: {
      double d = std::get<3>(v);
      if (!std::isfinite(d)) return false;
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return true;
    }
    default:
      out += std::get<4>(v) ? "true" : "false";
      return true;
  }
}

std::string query_escape(std::string_view s) { return http::QueryEscape(s); }

}  // namespace

std::string LineOf(const Point& p) {
  if (p.measurement.empty()) return {};
  std::string line;
  escape(line, p.measurement, ", ");
  for (const auto& [k, v] : p.tags) {  // a std::map: keys in order, as InfluxDB prefers
    if (k.empty() || v.empty()) continue;
    line.push_back(',');
    escape(line, k, ",= ");
    line.push_back('=');
    escape(line, v, ",= ");
  }
  bool any = false;
  for (const auto& [k, v] : p.fields) {
    if (k.empty()) continue;
    // Built apart from the line, so that a refused value leaves no stray separator or key behind.
    std::string f;
    escape(f, k, ",= ");
    f.push_back('=');
    if (!append_field(f, v)) continue;
    // A space ends the measurement and tags before the first field written; later fields follow a
    // comma.
    line.push_back(any ? ',' : ' ');
    line += f;
    any = true;
  }
  if (!any) return {};
  line.push_back(' ');
  line += std::to_string(p.time_ns);
  line.push_back('\n');
  return line;
}

// o_ is declared before http_ in the class, so it is already filled when http_ reads the timeout
// from it.
Writer::Writer(WriterOptions o) : o_(std::move(o)), http_(http::ClientOptions{.connect_timeout = o_.http_timeout}) {
  std::string base = o_.url;
  if (base.empty() || base.back() != '/') base.push_back('/');
  write_url_ = base + "api/v2/write?org=" + query_escape(o_.org) + "&bucket=" + query_escape(o_.bucket) +
               "&precision=ns";
  // With a size of 0 the batching loop in run() would never take a line off the queue and would
  // spin while holding mu_.
  if (o_.batch_size == 0) o_.batch_size = 1;
  // Started last, because run() uses the members prepared above at once.
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() { Close(); }

// The line is built before the lock is taken, so callers hold mu_ only for the queue work. An
// unwritable point, a closing writer and a full queue all count as one dropped point. The thread
// is woken early only for a full batch; fewer lines wait for the interval.
void Writer::WritePoint(Point p) {
  std::string line = LineOf(p);
  std::lock_guard<std::mutex> g(mu_);
  if (line.empty() || closing_ || lines_.size() >= o_.queue_limit) {
    ++stats_.dropped_points;
    return;
  }
  lines_.push_back(std::move(line));
  if (lines_.size() >= o_.batch_size) cv_.notify_all();
}

void Writer::Flush() {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return;
  // Each call takes its own ticket. A round that began earlier finishes with a lower number, so it
  // cannot release this caller before its points were tried.
  uint64_t ticket = ++flush_asked_;
  cv_.notify_all();
  idle_cv_.wait(lk, [&] { return flush_done_ >= ticket || closed_; });
}

void Writer::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only the first call sets the deadline; calling again does not extend it.
    if (!closing_) give_up_ = Clock::now() + o_.close_timeout;
    closing_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, so a call from the sender thread only leaves the request to
  // close.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Writer::Stats Writer::stats() {
  std::lock_guard<std::mutex> g(mu_);
  return stats_;
}

std::optional<Clock::time_point> Writer::close_deadline() {
  std::lock_guard<std::mutex> g(mu_);
  if (!closing_) return std::nullopt;
  return give_up_;
}

bool Writer::send(Batch& b, bool& retryable, std::chrono::milliseconds timeout) {
  std::map<std::string, std::string> headers{{"Content-Type", "text/plain; charset=utf-8"}};
  if (!o_.token.empty()) headers["Authorization"] = "Token " + o_.token;
  auto r = http::HTTPRequest(http_, "POST", write_url_, b.body, timeout, &headers);
  if (!r.err && r.status >= 200 && r.status < 300) return true;
  // No answer, 429 and 5xx may pass with time. Any other status would refuse the same body again.
  retryable = r.err || r.status == 429 || r.status >= 500;
  // The token is in a header, never in the URL or the answer: safe to log both.
  log::error().str("url", write_url_).num("status", r.status).err(r.err ? r.err.text() : r.body).msg("influxdb write");
  return false;
}

void Writer::failed(Batch b, bool retryable, bool final_round) {
  auto now = Clock::now();
  std::lock_guard<std::mutex> g(mu_);
  ++stats_.failed_requests;
  if (b.attempts == 0) b.first_failure = now;
  ++b.attempts;
  // With max_retries at 5 the sixth failure drops the batch: one first try and five retries.
  if (!retryable || final_round || b.attempts > o_.max_retries || now - b.first_failure > o_.max_retry_time) {
    stats_.dropped_points += b.points;
    return;
  }
  auto wait = o_.retry_interval;
  // The wait doubles per failure: 5 s after the first, then 10, 20, 40 and 80 s with the defaults.
  // Stopping at the maximum also keeps the doubling from overflowing.
  for (int i = 1; i < b.attempts && wait < o_.max_retry_interval; ++i) wait *= 2;
  if (wait > o_.max_retry_interval) wait = o_.max_retry_interval;
  b.next_try = now + wait;
  retry_points_ += b.points;
  retries_.push_back(std::move(b));
  // Evicts the oldest batches until the total fits. With full batches of 5000 and a limit of
  // 50000, the eleventh pushes out the first. A batch larger than the limit evicts itself too.
  while (retry_points_ > o_.retry_buffer_limit && !retries_.empty()) {
    retry_points_ -= retries_.front().points;
    stats_.dropped_points += retries_.front().points;
    retries_.pop_front();
  }
}

void Writer::run() {
  auto next_flush = Clock::now() + o_.flush_interval;
  for (;;) {
    std::vector<Batch> todo;
    bool final_round = false;
    uint64_t serving_flush = 0;
    {
      std::unique_lock<std::mutex> lk(mu_);
      auto due_retry = [&] {
        auto now = Clock::now();
        for (const auto& b : retries_)
          if (b.next_try <= now) return true;
        return false;
      };
      auto wake = next_flush;
      for (const auto& b : retries_) wake = std::min(wake, b.next_try);
      // The predicate leaves out the plain interval: that case ends by timeout and is recognised
      // below by comparing the time with next_flush.
      cv_.wait_until(lk, wake, [&] {
        return closing_ || flush_asked_ > flush_done_ || lines_.size() >= o_.batch_size || due_retry();
      });
      final_round = closing_;
      bool flush_now = final_round || flush_asked_ > flush_done_;
      // Read under the same lock that empties the queue, so every point queued before those Flush
      // calls belongs to this round.
      serving_flush = flush_asked_;
      auto now = Clock::now();
      // Retries first, in their order: the oldest points go out first.
      for (auto it = retries_.begin(); it != retries_.end();) {
        if (flush_now || it->next_try <= now) {
          retry_points_ -= it->points;
          todo.push_back(std::move(*it));
          it = retries_.erase(it);
        } else {
          ++it;
        }
      }
      bool interval = now >= next_flush;
      // With 12000 lines waiting and a batch size of 5000, a wake-up for size alone takes two full
      // batches and leaves 2000; a flush or the interval takes those as a third, smaller batch.
      while (!lines_.empty() && (flush_now || interval || lines_.size() >= o_.batch_size)) {
        Batch b;
        while (!lines_.empty() && b.points < o_.batch_size) {
          b.body += lines_.front();
          lines_.pop_front();
          ++b.points;
        }
        todo.push_back(std::move(b));
      }
      if (interval) next_flush = now + o_.flush_interval;
    }
    // mu_ is not held while sending, so WritePoint can go on queueing during a slow request.
    for (auto& b : todo) {
      // Close() may come while a round is under way: from then on every send, in this round or the
      // last, fits in what is left of the close timeout, so a stop is bounded whatever the server does.
      auto timeout = o_.http_timeout;
      auto give_up = close_deadline();
      if (give_up) {
        auto now = Clock::now();
        if (now >= *give_up) {
          std::lock_guard<std::mutex> g(mu_);
          stats_.dropped_points += b.points;
          continue;
        }
        // Rounded up, so that a remainder below one millisecond does not become a timeout of zero.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - now);
        timeout = std::min(timeout, left);
      }
      bool retryable = false;
      if (send(b, retryable, timeout)) {
        std::lock_guard<std::mutex> g(mu_);
        stats_.sent_points += b.points;
      } else {
        // Once closing has begun, a failed batch is dropped instead of being queued for a retry.
        failed(std::move(b), retryable, final_round || give_up.has_value());
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    // Published only after every batch of the round was tried, which is what Flush waits for.
    // Tried does not mean accepted: a failed batch may still be waiting for its retry.
    if (serving_flush > flush_done_) flush_done_ = serving_flush;
    idle_cv_.notify_all();
    if (final_round) {
      stats_.dropped_points += lines_.size() + retry_points_;
      lines_.clear();
      retries_.clear();
      closed_ = true;
      idle_cv_.notify_all();
      return;
    }
  }
}

std::string& InfluxdbHttpFlag() { return g_http; }

namespace {
WriterOptions SettingsOptions() {
  WriterOptions o;
  o.url = g_http;
  o.token = g_auth;
  o.org = g_org;
  o.bucket = g_bucket;
  return o;
}
}  // namespace

std::shared_ptr<Writer> WriterFromSettings() {
  if (g_http.empty()) return nullptr;
  return std::make_shared<Writer>(SettingsOptions());
}

void Writer::Log(const std::string& measurement, const Tags& tags, const Fields& fields) {
  // Wall-clock time, as the stamp is stored with the point; the deadlines in this class use the
  // steady clock.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  WritePoint(Point{measurement, tags, fields, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()});
}

void Init() {
  if (g_http.empty()) return;
  Init(SettingsOptions());
}

// The first writer stays until UnInit: a second call changes nothing and its options are ignored.
void Init(WriterOptions o) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_writer || o.url.empty()) return;
  g_writer = std::make_shared<Writer>(std::move(o));
}

// Hands out shared ownership, so a caller still logging keeps the writer alive while UnInit
// removes it.
std::shared_ptr<Writer> InfluxWriteAPI() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_writer;
}

void TSLog(const std::string& measurement, const Tags& tags, const Fields& fields) {
  if (auto w = InfluxWriteAPI()) w->Log(measurement, tags, fields);
}

void UnInit() {
  std::shared_ptr<Writer> w;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Taken out under the lock but closed outside it, so TSLog calls made meanwhile find no writer
    // and return instead of waiting for the last sends.
    w = std::move(g_writer);
  }
  if (w) w->Close();
}

}  // namespace quorbex::influxdb
