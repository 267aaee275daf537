#pragma once
// The two script failures that travel as raised errors up to the request handler, which turns them
// into its reply:
//   RaisedUserError  a script's own Throw(code, message): the UserError record (MD5 is filled in
//                    by the handler with the installed bundle's MD5);
//   RaisedGRPCErr    misuse of the data operations, a db node that failed, Sleep without ksuid or
//                    command: the GRPCERRMSG record (GitVer is filled in by the handler).
// Anything else raised during a run (modbridge::InputError among them) is an unexpected failure:
// the handler answers "CodePanic:" with a new error ID. Engines that run C interpreters catch these
// at their boundary and raise them again on the C++ side, so the handler sees the same types.
#include <exception>
#include <string>
#include <utility>

#include "common/base/records.h"

namespace quorbex::api::db {

class RaisedUserError : public std::exception {
 public:
  explicit RaisedUserError(base::UserError rec) : rec_(std::move(rec)) {}
  RaisedUserError(int64_t code, std::string msg) {
    rec_.Code = code;
    rec_.Error = std::move(msg);
  }
  const base::UserError& record() const { return rec_; }
  base::UserError& record() { return rec_; }
  const char* what() const noexcept override { return rec_.Error.c_str(); }

 private:
  base::UserError rec_;
};

class RaisedGRPCErr : public std::exception {
 public:
  explicit RaisedGRPCErr(std::string msg) { rec_.Error = std::move(msg); }
  explicit RaisedGRPCErr(base::GRPCERRMSG rec) : rec_(std::move(rec)) {}
  const base::GRPCERRMSG& record() const { return rec_; }
  base::GRPCERRMSG& record() { return rec_; }
  const char* what() const noexcept override { return rec_.Error.c_str(); }

 private:
  base::GRPCERRMSG rec_;
};

}  // namespace quorbex::api::db
