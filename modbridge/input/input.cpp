/*
 * Edits the pending read and write requests of an Input, each a tree from ID to key to one record
 * of options. A builder keeps just the Input and the two names and looks its record up again on
 * each call, so it acts on whichever request is pending at that moment. The request, the ID's
 * record and the builder's own key must exist beforehand; Link alone adds records, for the other
 * keys it is given.
 */
#include "modbridge/input/input.h"

#include "modbridge/utils/linktag.h"

namespace quorbex::modbridge {
namespace {

std::string Where(const std::string& id, const std::string& key) {
  return " of id \"" + id + "\" key \"" + key + "\"";
}

const Input& Owner(const std::shared_ptr<Input>& in) {
  if (!in) throw InputError("modbridge: builder without an Input");
  return *in;
}

// The pending per-ID record of a request, or null when the request or the ID is missing.
template <class Requ>
auto* PendingKey(const Ref<Requ>& requ, const std::string& id) {
  using Key = typename decltype(requ->IDKey)::mapped_type::element_type;
  // The casts give every return the same pointer type, which the deduced return type requires. A
  // null record stored under the ID also comes back as null.
  if (!requ) return static_cast<Key*>(nullptr);
  auto it = requ->IDKey.find(id);
  return it == requ->IDKey.end() ? static_cast<Key*>(nullptr) : it->second.get();
}

// The per-key record, made empty when it is missing (or null).
template <class Key>
auto& Ensure(Key& k, const std::string& key) {
  // Indexing inserts a null reference for a new key, so one test covers both the missing and the
  // null case.
  auto& sub = k.KeySub[key];
  if (!sub) sub = std::make_shared<typename std::decay_t<decltype(sub)>::element_type>();
  return *sub;
}

// Accepts a null k so that it can wrap PendingKey directly: a gap at any level ends as one null
// for the caller to test.
template <class Key>
auto* Find(Key* k, const std::string& key) {
  using Sub = typename decltype(k->KeySub)::mapped_type::element_type;
  if (!k) return static_cast<Sub*>(nullptr);
  auto it = k->KeySub.find(key);
  return it == k->KeySub.end() ? static_cast<Sub*>(nullptr) : it->second.get();
}

// False for an empty list or one that names just own, in which case GetOpt::Link needs no pending
// write.
bool AnyOther(const std::vector<std::string>& keys, const std::string& own) {
  for (const auto& k : keys)
    if (k != own) return true;
  return false;
}

}  // namespace

GetRequSub& GetOpt::Pending() const {
  GetRequSub* sub = Find(PendingKey(InputGet(Owner(input_)), id_), key_);
  if (!sub) throw InputError("modbridge: no pending read" + Where(id_, key_));
  return *sub;
}

GetOpt& GetOpt::Max(uint32_t num, int64_t v) {
  GetRequSub& s = Pending();
  s.MaxNum = num;
  s.MaxVal = v;
  return *this;
}

GetOpt& GetOpt::Min(uint32_t num, int64_t v) {
  GetRequSub& s = Pending();
  s.MinNum = num;
  s.MinVal = v;
  return *this;
}

GetOpt& GetOpt::Range(int32_t v) {
  Pending().Range = v;
  return *this;
}

GetOpt& GetOpt::Search(const std::string& v) {
  Pending().Search = v;
  return *this;
}

GetOpt& GetOpt::Random(uint32_t v) {
  Pending().Random = v;
  return *this;
}

GetOpt& GetOpt::Sum() {
  Pending().Sum = true;
  return *this;
}

GetOpt& GetOpt::Len() {
  Pending().Len = true;
  return *this;
}

GetOpt& GetOpt::Unique() {
  Pending().Unique = true;
  return *this;
}

GetOpt& GetOpt::Group() {
  Pending().Group = true;
  return *this;
}

GetOpt& GetOpt::Link(const std::vector<std::string>& slaveKeys) {
  GetRequSub& own = Pending();
  // Cannot be null, since Pending() has just found this key's record under the same ID.
  GetRequKey* get_key = PendingKey(InputGet(*input_), id_);
  // Every record the slaves need is checked before anything changes.
  PutRequKey* put_key = nullptr;
  if (AnyOther(slaveKeys, key_)) {
    put_key = PendingKey(InputPut(*input_), id_);
    if (!put_key) throw InputError("modbridge: no pending write of id \"" + id_ + "\"");
  }
  const std::string tag = NewBase62UUID();
  own.LinkMaster = tag;
  for (const auto& k : slaveKeys) {
    // The master may be listed among its slaves and is passed over. For key "a" and slaves "a",
    // "b", only "b" gets the tag as LinkSlave. Any key that gets past this line made AnyOther
    // true, so put_key is set.
    if (k == key_) continue;
    Ensure(*get_key, k).LinkSlave = tag;
    Ensure(*put_key, k);
  }
  return *this;
}

PutRequSub& PutOpt::Pending() const {
  PutRequSub* sub = Find(PendingKey(InputPut(Owner(input_)), id_), key_);
  if (!sub) throw InputError("modbridge: no pending write" + Where(id_, key_));
  return *sub;
}

PutOpt& PutOpt::Clear() {
  Pending().Clear = true;
  return *this;
}

PutOpt& PutOpt::List(int32_t val) {
  PutRequSub& s = Pending();
  s.ListVal = val;
  s.List = true;
  return *this;
}

PutOpt& PutOpt::Link(const std::vector<std::string>& slaveKeys) {
  PutRequSub& own = Pending();
  // The slaves go into the same request that Pending() has just searched, so no further check is
  // needed before the tag is drawn.
  PutRequKey* put_key = PendingKey(InputPut(*input_), id_);
  const std::string tag = NewBase62UUID();
  own.LinkMaster = tag;
  for (const auto& k : slaveKeys) {
    if (k != key_) Ensure(*put_key, k).LinkSlave = tag;
  }
  return *this;
}

void SetPutSubVals(Input& in, const std::string& id, const std::string& key,
                   const std::vector<std::string>& pairs, const std::function<void()>& on_empty_subkey) {
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (pairs[i].empty()) {
      if (on_empty_subkey) on_empty_subkey();
      throw InputError("modbridge: empty sub-key in PutSubVal");
    }
    // Looked up inside the loop, so an empty list of pairs succeeds even without a pending write,
    // and an empty sub-key is reported ahead of a missing record.
    PutRequSub* sub = Find(PendingKey(InputPut(in), id), key);
    if (!sub) throw InputError("modbridge: PutSubVal without a pending write" + Where(id, key));
    // With pairs "a", "1", "b", the first pass sets a to 1 and the second, at i = 2, raises the
    // error because index 3 does not exist.
    if (i + 1 >= pairs.size())
      throw InputError("modbridge: PutSubVal sub-key \"" + pairs[i] + "\" without a value");
    sub->SubVal.insert_or_assign(pairs[i], pairs[i + 1]);
  }
}

}  // namespace quorbex::modbridge
