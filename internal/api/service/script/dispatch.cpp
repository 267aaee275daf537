#include "internal/api/service/script/dispatch.h"

#include <algorithm>

#include <cstdio>
#include <thread>
#include <utility>

namespace quorbex::api::script {

const Error& ErrNotSupportScriptType() {
  static const Error e("not support script type");
  return e;
}
const Error& ErrGetScriptFail() {
  static const Error e("GetScriptFail");
  return e;
}
const Error& ErrNotFoundModule() {
  static const Error e("not found module");
  return e;
}

namespace {

// The place of an instance type in Dispatch::lowest_.
size_t LowIndex(ScriptType t) {
  switch (t) {
    case ScriptType::scriptLua: return 1;
    case ScriptType::scriptStarlark: return 2;
    default: return 0;
  }
}

// Each thread keeps one shard for its whole life; threads are dealt shards in turn.
unsigned ThisThreadShard(unsigned shards) {
  static std::atomic<unsigned> next{0};
  thread_local unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

const char* NewLine(ScriptType t) {
  switch (t) {
    case ScriptType::scriptJS: return "will new jsData,now inuseNum:";
    case ScriptType::scriptLua: return "will new luaData,now inuseNum:";
    default: return "will new starlarkData,now inuseNum:";
  }
}

}  // namespace

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Return();
    d_ = std::exchange(o.d_, nullptr);
    type_ = std::exchange(o.type_, ScriptType::scriptNone);
    inst_ = std::move(o.inst_);
    fn_ = std::exchange(o.fn_, nullptr);
    entry_ = std::exchange(o.entry_, nullptr);
    bundle_ = std::exchange(o.bundle_, nullptr);
    shard_ = o.shard_;
  }
  return *this;
}

MainResult Lease::main(const std::shared_ptr<modbridge::Input>& input, bool haveRet) {
  if (!d_) return {codec::Value(), Error("script already given back")};
  if (entry_) return entry_->Call(input, haveRet);
  return inst_->Main(*fn_, input, haveRet);
}

void Lease::Return() {
  Dispatch* d = std::exchange(d_, nullptr);
  if (!d) return;
  fn_ = nullptr;
  bundle_ = nullptr;
  if (entry_) {
    entry_ = nullptr;
    d->putNative(shard_);
  } else {
    d->putInstance(std::move(inst_));
  }
  type_ = ScriptType::scriptNone;
}

Dispatch::Dispatch() : Dispatch(Options{}) {}

Dispatch::Dispatch(Options o) : opt_(std::move(o)) {
  auto none = std::make_shared<InstalledBundle>();
  none->publicKeys = std::make_shared<const global::PublicKeyTable>();
  bundle_ = std::move(none);
  jsUnuse_.reserve(256);
  luaUnuse_.reserve(256);
  starlarkUnuse_.reserve(256);
}

Dispatch::~Dispatch() = default;

void Dispatch::diag(const std::string& line) {
  if (opt_.diag) {
    opt_.diag(line);
  } else {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

std::vector<std::unique_ptr<Instance>>* Dispatch::listFor(ScriptType t) {
  switch (t) {
    case ScriptType::scriptJS: return &jsUnuse_;
    case ScriptType::scriptLua: return &luaUnuse_;
    case ScriptType::scriptStarlark: return &starlarkUnuse_;
    default: return nullptr;
  }
}

Result<Lease> Dispatch::getScript(const std::string& moduleName) {
  // The type is read again under the lock that guards the path it picks; an install in between
  // sends the request round once more.
  for (;;) {
    bool retry = false;
    ScriptType t = type_.load(std::memory_order_acquire);
    Result<Lease> r = t == ScriptType::scriptNative ? getNative(moduleName, retry) : getFromPool(moduleName, retry);
    if (!retry) return r;
  }
}

Result<Lease> Dispatch::getNative(const std::string& moduleName, bool& retry) {
  unsigned s = ThisThreadShard(kShards);
  const NativeEntry* entry = nullptr;
  const InstalledBundle* bundle = nullptr;
  {
    std::lock_guard<std::mutex> g(shards_[s].m);
    if (type_.load(std::memory_order_relaxed) != ScriptType::scriptNative) {
      retry = true;
      return ErrNotSupportScriptType();
    }
    bundle = bundle_.get();
    entry = bundle->native ? bundle->native->Find(moduleName) : nullptr;
    if (!entry) return ErrNotFoundModule();
    ++shards_[s].inuse;
  }
  Lease l;
  l.d_ = this;
  l.type_ = ScriptType::scriptNative;
  l.entry_ = entry;
  l.bundle_ = bundle;
  l.shard_ = s;
  return l;
}

void Dispatch::putNative(unsigned shard) {
  std::lock_guard<std::mutex> g(shards_[shard].m);
  --shards_[shard].inuse;
}

Dispatch::Take Dispatch::take(ScriptType want, ScriptType& t, std::unique_ptr<Instance>& out,
                              const InstalledBundle** from) {
  std::unique_lock<std::mutex> g(mainMutex_);
  for (;;) {
    t = type_.load(std::memory_order_relaxed);
    if (want != ScriptType::scriptNone && t != want) return Take::none;
    if (t == ScriptType::scriptNative) return Take::native;
    auto* list = listFor(t);
    if (!list) return Take::none;
    if (!list->empty()) {
      out = std::move(list->back());
      list->pop_back();
      size_t& low = lowest_[LowIndex(t)];
      low = std::min(low, list->size());
      ++instInuse_;
      if (from) *from = bundle_.get();
      return Take::ok;
    }
    // The count includes the builds already under way: each of them is a request about to hold an
    // instance, as it would be had the builds run one after another.
    diag(std::string(NewLine(t)) + " " + std::to_string(instInuse_ + building_));
    std::shared_ptr<const InstalledBundle> bundle = bundle_;
    const uint64_t generation = generation_;
    ++building_;
    g.unlock();
    std::unique_ptr<Instance> built;
    try {
      if (bundle->build) {
        auto r = bundle->build();
        if (r.ok()) built = std::move(r.value());
      }
    } catch (...) {
      built = nullptr;
    }
    g.lock();
    --building_;
    if (generation == generation_) {
      if (!built) return Take::failed;
      out = std::move(built);
      ++instInuse_;
      if (from) *from = bundle_.get();
      return Take::ok;
    }
    // An install came in meanwhile: the instance is of the bundle it replaced. It closes, with the
    // last hold on that bundle's builder and program, outside the lock; then the request starts
    // again on what is installed now.
    g.unlock();
    built.reset();
    bundle.reset();
    g.lock();
  }
}

Result<Lease> Dispatch::getFromPool(const std::string& moduleName, bool& retry) {
  ScriptType t;
  std::unique_ptr<Instance> inst;
  const InstalledBundle* bundle = nullptr;
  switch (take(ScriptType::scriptNone, t, inst, &bundle)) {
    case Take::ok: break;
    case Take::native: retry = true; return ErrNotSupportScriptType();
    case Take::none: return ErrNotSupportScriptType();
    case Take::failed: return ErrGetScriptFail();
  }
  // The instance is ours alone now; its lookup needs no lock.
  Lease l;
  l.d_ = this;
  l.type_ = t;
  l.inst_ = std::move(inst);
  l.bundle_ = bundle;
  // From here the lease gives the instance back on every way out, a raised lookup included.
  Result<MainFunc*> fn = l.inst_->GetMain(moduleName);
  if (!fn.ok()) return fn.error();
  l.fn_ = fn.value();
  return l;
}

Result<Lease> Dispatch::Relend(Lease from, const std::string& moduleName) {
  if (from.d_ != this || !from.inst_) {
    from.Return();
    return getScript(moduleName);
  }
  // Still lent, so no install came in: the instance belongs to what is installed.
  Lease l = std::move(from);
  Result<MainFunc*> fn = l.inst_->GetMain(moduleName);
  if (!fn.ok()) return fn.error();
  l.fn_ = fn.value();
  return l;
}

std::unique_ptr<Instance> Dispatch::getInstance(ScriptType want) {
  if (listFor(want) == nullptr) return nullptr;
  ScriptType t;
  std::unique_ptr<Instance> inst;
  if (take(want, t, inst) != Take::ok) return nullptr;
  return inst;
}

void Dispatch::putInstance(std::unique_ptr<Instance> inst) {
  if (!inst) return;
  bool spent = inst->Spent();
  {
    std::lock_guard<std::mutex> g(mainMutex_);
    // An instance is never lent across an install, so it always belongs to the installed type.
    if (!spent) {
      if (auto* list = listFor(type_.load(std::memory_order_relaxed))) list->push_back(std::move(inst));
    }
    --instInuse_;
  }
  // A spent instance is closed here, outside the lock (closing may wait for its thread).
}

size_t Dispatch::TrimIdle(ScriptType t, size_t keep) {
  std::vector<std::unique_ptr<Instance>> idle;
  {
    std::lock_guard<std::mutex> g(mainMutex_);
    auto* list = listFor(t);
    if (!list || type_.load(std::memory_order_relaxed) != t) return 0;
    size_t& low = lowest_[LowIndex(t)];
    size_t n = std::min(low, list->size() > keep ? list->size() - keep : 0);
    // The bottom of the stack was given back first and lent last.
    for (size_t i = 0; i < n; ++i) idle.push_back(std::move((*list)[i]));
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n));
    low = list->size();
  }
  return idle.size();
}

bool Dispatch::TryInstall(Installed& next) {
  // The new bundle is made before the locks are taken; only the swap happens under them.
  auto bundle = std::make_shared<InstalledBundle>();
  bundle->type = next.type;
  if (listFor(next.type)) bundle->build = next.build;
  else if (next.type == ScriptType::scriptNative) bundle->native = next.native;
  bundle->config = next.config;
  bundle->program = next.program;
  bundle->publicKeys = std::make_shared<const global::PublicKeyTable>(next.publicKeys);
  bundle->md5 = next.md5;
  std::vector<std::unique_ptr<Instance>> dropped;
  std::shared_ptr<const InstalledBundle> old;
  {
    std::unique_lock<std::mutex> g(mainMutex_);
    std::array<std::unique_lock<std::mutex>, kShards> locks;
    int64_t inuse = instInuse_;
    for (unsigned i = 0; i < kShards; ++i) {
      locks[i] = std::unique_lock<std::mutex>(shards_[i].m);
      inuse += shards_[i].inuse;
    }
    if (inuse != 0) return false;
    for (auto* list : {&jsUnuse_, &luaUnuse_, &starlarkUnuse_}) {
      for (auto& i : *list) dropped.push_back(std::move(i));
      list->clear();
    }
    ++generation_;
    if (auto* list = listFor(next.type)) {
      if (next.first) list->push_back(std::move(next.first));
    }
    old = std::exchange(bundle_, std::move(bundle));
    type_.store(next.type, std::memory_order_release);
  }
  // Old instances (Lua states, interpreter threads) and the old bundle close outside the locks.
  dropped.clear();
  old.reset();
  next = Installed{};
  return true;
}

void Dispatch::Install(Installed next) {
  while (!TryInstall(next)) std::this_thread::sleep_for(opt_.installPoll);
}

int64_t Dispatch::mainInuse() {
  std::unique_lock<std::mutex> g(mainMutex_);
  int64_t n = instInuse_;
  for (auto& s : shards_) {
    std::lock_guard<std::mutex> sg(s.m);
    n += s.inuse;
  }
  return n;
}

size_t Dispatch::FreeCount(ScriptType t) {
  std::lock_guard<std::mutex> g(mainMutex_);
  auto* list = listFor(t);
  return list ? list->size() : 0;
}

std::shared_ptr<const InstalledBundle> Dispatch::Current() {
  std::lock_guard<std::mutex> g(mainMutex_);
  return bundle_;
}

}  // namespace quorbex::api::script
