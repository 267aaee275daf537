#pragma once
// The client of the update-file server: one handle per file name ("main", "main.json",
// "api.restart"), with GET (fetch changed content), TRACE (read the server's counters) and PUT
// (report a finished update). Requests block their thread for up to 30 seconds.
//
// URL: `updatefile` + name + "?pwd=" + the percent-encoded `updatepwd` [+ "&md5=" + md5].
// Failures are printed as readable lines on standard output, never with the password in them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "common/http/client.h"

namespace quorbex::updatefile {

// The settings `updatefile` (base address, ends in "/") and `updatepwd` (no default).
std::string& UpdatefileFlag();
std::string& UpdatepwdFlag();

// The TRACE answer.
struct UpdateFileData {
  std::string Md5;
  int64_t Get = 0;
  int64_t Put = 0;
};

class Updatefile {
 public:
  Updatefile(std::string addr, std::string name, std::string pwd, std::shared_ptr<http::Client> cli);

  // Fetches the content when the server's differs from the one held: (true, fetch order) with the
  // new content stored, else (false, 0).
  std::pair<bool, int> IsDifferent();
  // The content fetched last (empty before the first fetch); never changed once returned.
  std::shared_ptr<const std::string> GetBytes();
  std::string Md5();
  // Takes `md5` as the MD5 of content this node holds already (read from its own disk) without
  // fetching it: the next IsDifferent sends it. Nothing when the handle fetched content already.
  void AssumeMd5(std::string md5);
  // The server's counters for the file; nullopt (after a printed line) when there is no answer.
  std::optional<UpdateFileData> Trace(const std::string& md5);
  // Reports a finished update of the held content.
  Error Put();
  // Waits while the server refuses connections; true unless it answered 401.
  bool CheckConnect(std::chrono::milliseconds retry = std::chrono::seconds(1));

  const std::string Addr;
  const std::string Name;

  // The request URL (with the password: never print it; see Redact).
  std::string url(const std::string* md5) const;
  // `text` with the password removed.
  std::string Redact(std::string_view text) const;

 private:
  void print(const std::string& line) const;
  const std::string pwd_;
  const std::shared_ptr<http::Client> cli_;
  std::mutex mu_;  // held by IsDifferent for its whole request
  std::shared_ptr<const std::string> bytes_;
  std::string md5_;
};

// A handle for `name` from the settings, on the process-wide HTTP client (30 s time-outs,
// connections reused, certificates verified).
std::shared_ptr<Updatefile> NewUpdatefile(const std::string& name);
std::shared_ptr<http::Client> SharedClient();

// Where the printed lines go (standard output by default); for tests.
void SetPrinter(std::function<void(std::string_view)> print);

// MD5 of `data` as 32 lower-case hexadecimal characters.
std::string Md5Hex(std::string_view data);

}  // namespace quorbex::updatefile
