#pragma once
// The metrics writer: points in InfluxDB 2 line protocol, POSTed to `influxdbHttp` +
// "api/v2/write" (org, bucket, precision=ns; "Authorization: Token ..." when a token is set), in
// batches of up to 5000 points at least once a second, from a thread of its own. TSLog never
// blocks. A failed batch (no answer, 429, 5xx) is retried up to 5 times, 5 s after the first failure
// and then twice as long each time up to 125 s, for at most 180 s, with at most 50000 points kept
// for retries; other failures (a 4xx answer) drop the batch. Each request times out after 20 s.
//
//   auto w = influxdb::WriterFromSettings();                   // null when influxdbHttp is empty
//   if (w) w->Log("call", {{"cmd", "buy"}}, {{"ms", int64_t{12}}, {"ok", true}});
//   w->Close();                                                // flush and close
//
// (Init, TSLog and UnInit do the same with one process-wide writer.)
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/http/client.h"

namespace quorbex::influxdb {

// Texts, integers, floating-point numbers and booleans keep their kind; callers write any other
// value (a record, a map, a list) as its text form.
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
using Tags = std::map<std::string, std::string>;
using Fields = std::map<std::string, FieldValue>;

struct Point {
  std::string measurement;
  Tags tags;
  Fields fields;
  int64_t time_ns = 0;
};

// One line of line protocol with its end of line; empty for a point that cannot be written (no
// measurement, or no field left after dropping NaN and infinities). Tags with an empty key or value
// are left out, as InfluxDB refuses them.
std::string LineOf(const Point& p);

struct WriterOptions {
  std::string url;  // base URL; "/" is appended when missing
  std::string token;
  std::string org = "game";
  std::string bucket = "game";
  size_t batch_size = 5000;
  std::chrono::milliseconds flush_interval{1000};
  int max_retries = 5;
  std::chrono::milliseconds retry_interval{5000};
  std::chrono::milliseconds max_retry_interval{125000};
  std::chrono::milliseconds max_retry_time{180000};
  size_t retry_buffer_limit = 50000;  // points kept for retries; the oldest batches go first
  size_t queue_limit = 100000;        // points waiting for their first send; newer ones are dropped
  std::chrono::milliseconds http_timeout{20000};
  // Close() sends what is left for at most this long, then drops the rest, so a stop is bounded.
  std::chrono::milliseconds close_timeout{20000};
};

class Writer {
 public:
  explicit Writer(WriterOptions o);
  ~Writer();  // Close()
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Never blocks on the network.
  void WritePoint(Point p);
  // WritePoint of a point stamped now.
  void Log(const std::string& measurement, const Tags& tags, const Fields& fields);
  // Sends what is waiting now and waits for those sends (retries of older batches included once).
  void Flush();
  // Flush, then stop the sender thread. Points written afterwards are dropped.
  void Close();

  struct Stats {
    uint64_t sent_points = 0;
    uint64_t dropped_points = 0;
    uint64_t failed_requests = 0;
  };
  Stats stats();
  const std::string& write_url() const { return write_url_; }

 private:
  struct Batch {
    std::string body;
    size_t points = 0;
    int attempts = 0;
    std::chrono::steady_clock::time_point first_failure;
    std::chrono::steady_clock::time_point next_try;
  };
  void run();
  // Sends one batch; false when it should be retried.
  bool send(Batch& b, bool& retryable, std::chrono::milliseconds timeout);
  // After Close(): when sending stops, whichever round the sender is in.
  std::optional<std::chrono::steady_clock::time_point> close_deadline();
  void failed(Batch b, bool retryable, bool final_round);

  WriterOptions o_;
  std::string write_url_;
  http::Client http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> lines_;
  std::deque<Batch> retries_;
  size_t retry_points_ = 0;
  uint64_t flush_asked_ = 0;
  uint64_t flush_done_ = 0;
  bool closing_ = false;
  std::chrono::steady_clock::time_point give_up_;  // set with closing_
  bool closed_ = false;
  Stats stats_;
  std::thread thread_;
};

// The settings influxdbHttp, influxdbAuth, influxdbOrg, influxdbBucket.
std::string& InfluxdbHttpFlag();
// A writer of those settings (null while influxdbHttp is empty: metrics are off), for a program
// that owns its writer.
std::shared_ptr<Writer> WriterFromSettings();

// The process-wide writer (`InfluxWriteAPI`), absent while metrics are off.
void Init();
void Init(WriterOptions o);  // for tests and callers that do not use the settings
void TSLog(const std::string& measurement, const Tags& tags, const Fields& fields);
void UnInit();
std::shared_ptr<Writer> InfluxWriteAPI();

}  // namespace quorbex::influxdb
