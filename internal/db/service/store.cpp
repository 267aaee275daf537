#include "internal/db/service/store.h"

#include <map>
#include <unordered_map>

#include "internal/db/service/names.h"
#include "internal/db/service/readopts.h"
#include "pagestore/pagestore.h"

namespace quorbex::service {

namespace {

class FileStore : public Store {
 public:
  explicit FileStore(std::unique_ptr<pagestore::DB> db) : db_(std::move(db)) {}
  ~FileStore() override { Close(); }

  Error CreateKeyBucket(std::string_view key) override {
    return db_->Update([&](pagestore::Tx& tx) -> Error {
      auto r = tx.CreateBucketIfNotExists(key);
      return r ? Error() : r.error();
    });
  }

  Error LoadPair(std::string_view key, std::string_view id, Pair& p) override {
    return db_->View([&](pagestore::Tx& tx) -> Error {
      pagestore::Bucket* kb = tx.Bucket(key);
      pagestore::Bucket* ib = kb ? kb->Child(id) : nullptr;
      if (!ib) return {};
      p.vv.clear();
      p.index = 0;
      p.list.clear();
      Error e = ib->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
        if (!v) return {};
        if (k == kPutIndex) {
          p.index = ParseIndex(*v);
        } else if (k == kPutList) {
          p.list.assign(*v);
        } else {
          p.vv.emplace_hint(p.vv.end(), std::string(k), std::string(*v));
        }
        return {};
      });
      if (e) return e;
      p.exists = true;
      return {};
    });
  }

  Error Commit(std::vector<CommitData>& batch) override {
    return db_->Update([&](pagestore::Tx& tx) -> Error {
      std::unordered_map<std::string_view, pagestore::Bucket*> keybk;
      std::map<std::pair<std::string_view, std::string_view>, pagestore::Bucket*> idbk;
      for (CommitData& c : batch) {
        pagestore::Bucket*& kb = keybk[c.key];
        if (!kb) {
          // The first lock of the key name made the bucket; a missing one is made again rather
          // than losing the change.
          auto r = tx.CreateBucketIfNotExists(c.key);
          if (!r) return r.error();
          kb = *r;
        }
        pagestore::Bucket*& ib = idbk[{c.key, c.id}];
        if (!ib) {
          ib = kb->Child(c.id);
          if (!ib) {
            // Made for a `new` change, and also for a pair whose bucket went missing under it. A
            // `new` change whose bucket exists is applied to that bucket and keeps its counters.
            auto r = kb->CreateBucket(c.id);
            if (!r) return r.error();
            ib = *r;
            if (Error e = ib->Put(kPutList, kFirstListKey)) return e;
          }
        }
        if (c.clear) {
          std::vector<std::string> gone;
          Error e = ib->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
            if (v && !IsReservedSub(k)) gone.emplace_back(k);
            return {};
          });
          if (e) return e;
          for (const auto& k : gone) {
            if (Error de = ib->Delete(k)) return de;
          }
        }
        for (const auto& [k, v] : c.vv) {
          Error e = v.empty() ? ib->Delete(k) : ib->Put(k, v);
          if (e) return e;
        }
      }
      return {};
    });
  }

  Error Close() override {
    if (!db_) return {};
    Error e = db_->Close();
    db_.reset();
    return e;
  }

 private:
  std::unique_ptr<pagestore::DB> db_;
};

}  // namespace

std::unique_ptr<Store> WrapStore(std::unique_ptr<pagestore::DB> db) {
  return std::make_unique<FileStore>(std::move(db));
}

}  // namespace quorbex::service
