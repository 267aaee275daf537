/*
 * Wraps a real file so that a chosen write, sync or truncate fails, and tracks which changes a
 * sync has made durable. Each of these calls first asks fault(), then goes to the real file, and
 * on success joins the shared pending list; a sync replays that list into the durable image and
 * empties it. Reads and size queries go straight to the real file, so the running store sees its
 * own unsynced writes. Handles from one opener share one state, but those opened read-only neither
 * count calls nor record changes.
 */
#include "pagestore/faultfile.h"

#include <fcntl.h>

namespace quorbex::pagestore {

namespace {

// A write past the end zero-fills the gap: 4 bytes at offset 10 on a 6-byte image give 14 bytes,
// with 6 to 9 zero.
void apply_change(std::string& img, const FaultState::Pending& p) {
  if (p.truncate) {
    img.resize(p.off, '\0');
    return;
  }
  if (img.size() < p.off + p.data.size()) img.resize(p.off + p.data.size(), '\0');
  img.replace(p.off, p.data.size(), p.data);
}

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> real, std::shared_ptr<FaultState> st, bool track)
      : real_(std::move(real)), st_(std::move(st)), track_(track) {}

  Error WriteAt(const void* data, size_t n, uint64_t off) override {
    if (fault('w')) {
      // The cap at n keeps the prefix inside the caller's buffer. The prefix is recorded as
      // pending too, so DurableImage() can let the torn write survive.
      size_t k = std::min(n, st_->short_write);
      if (k) {
        real_->WriteAt(data, k, off);
        record(FaultState::Pending{false, off, std::string(static_cast<const char*>(data), k)});
      }
      return Error("injected write failure");
    }
    if (Error e = real_->WriteAt(data, n, off)) return e;
    record(FaultState::Pending{false, off, std::string(static_cast<const char*>(data), n)});
    return {};
  }
  // WriteRunAt stays the base one: piece by piece, so a run can be cut between its pages.
  Result<size_t> ReadAt(void* data, size_t n, uint64_t off) override { return real_->ReadAt(data, n, off); }
  Error DataSync() override { return sync(); }
  Error Sync() override { return sync(); }
  Error Truncate(uint64_t size) override {
    if (fault('t')) return Error("injected truncate failure");
    if (Error e = real_->Truncate(size)) return e;
    record(FaultState::Pending{true, size, {}});
    return {};
  }
  Result<uint64_t> Size() override { return real_->Size(); }
  Error Close() override { return real_->Close(); }
  int Fd() const override { return real_->Fd(); }
  const std::string& Name() const override { return real_->Name(); }

 private:
  // With fail_at 2, calls 0 and 1 pass and call 2 sets failed, which stays set. Under syncs_only,
  // writes and truncates take no number but still fail once a sync has failed.
  bool fault(char kind) {
    if (!track_) return false;
    st_->kinds.push_back(kind);
    bool is_sync = kind == 's';
    if (st_->syncs_only && !is_sync) return st_->failed;
    int64_t n = st_->calls++;
    if (st_->failed || (st_->fail_at >= 0 && n >= st_->fail_at)) {
      st_->failed = true;
      return true;
    }
    return false;
  }
  void record(FaultState::Pending p) {
    if (track_) st_->pending.push_back(std::move(p));
  }
  Error sync() {
    if (fault('s')) return Error("injected sync failure");
    if (st_->real_sync) {
      if (Error e = real_->DataSync()) return e;
    }
    if (track_) {
      // Order matters here: a truncate and a write that overlap give another image when swapped.
      for (auto& p : st_->pending) apply_change(st_->durable, p);
      st_->pending.clear();
    }
    return {};
  }

  std::unique_ptr<File> real_;
  std::shared_ptr<FaultState> st_;
  bool track_;
};

}  // namespace

std::string FaultState::DurableImage(const std::vector<bool>& keep) const {
  std::string img = durable;
  // Changes are judged one by one, so a later one can survive an earlier one that is lost. Indexes
  // past the end of keep count as lost.
  for (size_t i = 0; i < pending.size(); i++)
    if (i < keep.size() && keep[i]) apply_change(img, pending[i]);
  return img;
}

OpenFileFunc FaultOpener(std::shared_ptr<FaultState> state) {
  return [state](const std::string& path, int flags, mode_t mode) -> Result<std::unique_ptr<File>> {
    auto f = OpenOsFile(path, flags, mode);
    if (!f.ok()) return f.error();
    // Only the store's own handle is watched; the read-only handle of a backup copy is not.
    bool track = (flags & O_ACCMODE) != O_RDONLY;
    // Content found before the first numbered call counts as durable; without this, the image of
    // an existing file would start empty.
    if (track && state->durable.empty() && state->calls == 0) {
      auto sz = f.value()->Size();
      if (sz.ok() && sz.value() > 0) {
        state->durable.resize(sz.value());
        f.value()->ReadAt(state->durable.data(), sz.value(), 0);
      }
    }
    return std::unique_ptr<File>(new FaultFile(std::move(f.value()), state, track));
  };
}

}  // namespace quorbex::pagestore
