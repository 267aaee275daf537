#pragma once
// The login program's accounts, in one store file:
//
//   root      "uid"       one bucket per user ID: "Info", "LoginTime", bucket "Token"
//                         ("Token": database token -> time text of its issue, at most two)
//             "platform"  one bucket per platform name: player ID on that platform -> user ID
//
// Each operation is one write transaction; an error leaves the store unchanged.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "pagestore/pagestore.h"

namespace quorbex::admitto::db {

// Settings: "mflie" (the store file) and "UIDPrefixPlayer" (put before every new user ID).
std::string& Mflie();
std::string& UIDPrefixPlayer();

inline constexpr std::string_view kUIDBucket = "uid";
inline constexpr std::string_view kPlatformBucket = "platform";
inline constexpr std::string_view kTokenBucket = "Token";
inline constexpr std::string_view kInfoKey = "Info";
inline constexpr std::string_view kLoginTimeKey = "LoginTime";

inline constexpr std::string_view kErrNoMainUID = "not found main uid";
inline constexpr std::string_view kErrNoUID = "not found uid";
inline constexpr std::string_view kErrNoTokenBucket = "not found token bucket";
inline constexpr std::string_view kErrNoToken = "not found token";
inline constexpr std::string_view kErrNoMainPlatform = "not found main platform";

// Local time as 2024-01-31T23:59:59.123+08:00 (UTC shows as +00:00).
std::string TimeText(std::chrono::system_clock::time_point t);

struct PlatformLogin {
  std::string uid;
  std::vector<std::string> keeps;  // the kept database tokens, the older first, the new one last
  std::string info;
};

class AccountStore {
 public:
  // `db` must outlive the store object.
  AccountStore(pagestore::DB* db, std::string uid_prefix) : db_(db), prefix_(std::move(uid_prefix)) {}

  // Creates the root buckets that are missing.
  Error CreateRoots();
  // Finds or creates the account of a platform player and issues a new database token; keeps
  // the newest stored token and the new one. A null `info` keeps the stored info.
  Result<PlatformLogin> DbGetUIDbyPUID(std::string_view platform, std::string_view pid, const std::string* info);
  // Checks a database token of a user and records the login; returns the user's info.
  Result<std::string> DbLoginRequ(std::string_view uid, std::string_view db_token);

  pagestore::DB* db() const { return db_; }

 private:
  pagestore::DB* db_;
  std::string prefix_;
};

// A database token that sorts after every token in `stored` (key order is issue order, so the
// newest stored token is always the last one), otherwise a fresh KSUID text.
std::string NewTokenAfter(const std::vector<std::string>& stored);

// The process's store: Init opens the file named by mflie (creating it), creates the root
// buckets and starts the loopback backup endpoint, writing its URL into mflie + ".bakurl".
// Failures are fatal lines ("pagestore.Open", "pagedb init db", "pagestore listen",
// "pagestore create .bakurl").
void Init();
AccountStore& Store();
// Stops the backup endpoint and closes the store file.
void Close();

}  // namespace quorbex::admitto::db
