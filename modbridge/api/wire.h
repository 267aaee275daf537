#pragma once
// The protocol-buffer binary form of the records, specialised per record at compile time from
// its field declarations: each record gets its own sizer, backwards writer and reader, with the
// field kinds and numbers resolved by the compiler (no tables, no reflection at run time).
//
// Map entries are written in key order. The writer fills the buffer from its end, so that every
// nested record and entry is written before its length prefix and no size is computed twice.
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "modbridge/api/api.h"

namespace quorbex::modbridge::wire {

enum WireType : int { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

template <class T>
struct MapOf : std::false_type {};
template <class V>
struct MapOf<std::map<std::string, V>> : std::true_type {
  using Value = V;
};
template <class T>
inline constexpr bool kIsMap = MapOf<T>::value;
// A map whose values are records (nullable references).
template <class T>
struct RecordMapOf : std::false_type {};
template <class R>
struct RecordMapOf<std::map<std::string, std::shared_ptr<R>>> : std::true_type {};
template <class T>
inline constexpr bool kIsRecordMap = RecordMapOf<T>::value;
template <class T>
inline constexpr bool kIsScalar = std::is_integral_v<T>;  // bool and the integer widths
template <class T>
inline constexpr bool kIsStringList = std::is_same_v<T, std::vector<std::string>>;

template <class T>
constexpr int WireTypeOf() {
  return kIsScalar<T> ? kVarint : kLen;
}

// Integers are plain varints: signed values are sign-extended to 64 bits, never zigzagged.
template <class T>
constexpr uint64_t VarintValue(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

constexpr size_t VarintSize(uint64_t v) {
  return (static_cast<size_t>(64 - std::countl_zero(v | 1)) + 6) / 7;
}
constexpr size_t KeySize(int number) { return VarintSize(static_cast<uint64_t>(number) << 3); }
inline size_t LenFieldSize(size_t key_size, size_t len) { return key_size + VarintSize(len) + len; }

template <size_t N, class F, size_t... I>
constexpr void ForEachReverse(const auto& fields, F&& f, std::index_sequence<I...>) {
  (f(std::get<N - 1 - I>(fields)), ...);
}

// ---- sizer -------------------------------------------------------------------------------------

template <class R>
size_t SizeOf(const R& m);

template <class V>
size_t EntryValueSize(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return LenFieldSize(1, v.size());
  } else if constexpr (kIsScalar<V>) {
    return 1 + VarintSize(VarintValue(v));
  } else {
    return v ? LenFieldSize(1, SizeOf(*v)) : 0;  // a null record value is left out
  }
}

template <class R>
size_t SizeOf(const R& m) {
  size_t n = 0;
  codec::for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    const M& v = m.*f.ptr;
    const size_t ks = KeySize(f.number);
    if constexpr (std::is_same_v<M, std::string>) {
      if (!v.empty()) n += LenFieldSize(ks, v.size());
    } else if constexpr (kIsStringList<M>) {
      for (const auto& s : v) n += LenFieldSize(ks, s.size());
    } else if constexpr (kIsScalar<M>) {
      if (v != 0) n += ks + VarintSize(VarintValue(v));
    } else {
      static_assert(kIsMap<M>);
      for (const auto& [key, val] : v)
        n += LenFieldSize(ks, LenFieldSize(1, key.size()) + EntryValueSize(val));
    }
  });
  return n;
}

// ---- writer ------------------------------------------------------------------------------------

// Writes downwards from the end of [begin, end). Every write is checked against the buffer's start,
// so a short buffer can never be overrun.
class BackWriter {
 public:
  BackWriter(char* begin, char* end) : begin_(begin), p_(end) {}
  char* pos() const { return p_; }
  void Varint(uint64_t v) {
    if (v < 0x80) {
      *Room(1) = static_cast<char>(v);
      return;
    }
    char* q = Room(VarintSize(v));
    while (v >= 0x80) {
      *q++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *q = static_cast<char>(v);
  }
  void Key(int number, int wire_type) {
    Varint((static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type));
  }
  void Raw(const std::string& s) {
    char* q = Room(s.size());
    if (!s.empty()) std::memcpy(q, s.data(), s.size());
  }
  // A length-delimited field whose content has just been written down to pos().
  void Close(char* content_end, int number) {
    Varint(static_cast<uint64_t>(content_end - p_));
    Key(number, kLen);
  }
  void Text(int number, const std::string& s) {
    Raw(s);
    Varint(s.size());
    Key(number, kLen);
  }

 private:
  char* Room(size_t n) {
    if (static_cast<size_t>(p_ - begin_) < n) throw std::length_error("modbridge: marshal buffer too short");
    p_ -= n;
    return p_;
  }
  char* begin_;
  char* p_;
};

template <class R>
void WriteBack(const R& m, BackWriter& w);

template <class V>
void WriteEntryValue(const V& v, BackWriter& w) {
  if constexpr (std::is_same_v<V, std::string>) {
    w.Text(2, v);
  } else if constexpr (kIsScalar<V>) {
    w.Varint(VarintValue(v));
    w.Key(2, kVarint);
  } else if (v) {
    char* end = w.pos();
    WriteBack(*v, w);
    w.Close(end, 2);
  }
}

template <class R>
void WriteBack(const R& m, BackWriter& w) {
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(R::kFields)>>;
  ForEachReverse<n>(
      R::kFields,
      [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        const M& v = m.*f.ptr;
        if constexpr (std::is_same_v<M, std::string>) {
          if (!v.empty()) w.Text(f.number, v);
        } else if constexpr (kIsStringList<M>) {
          for (auto it = v.rbegin(); it != v.rend(); ++it) w.Text(f.number, *it);
        } else if constexpr (kIsScalar<M>) {
          if (v != 0) {
            w.Varint(VarintValue(v));
            w.Key(f.number, kVarint);
          }
        } else {
          for (auto it = v.rbegin(); it != v.rend(); ++it) {
            char* end = w.pos();
            WriteEntryValue(it->second, w);
            w.Text(1, it->first);
            w.Close(end, f.number);
          }
        }
      },
      std::make_index_sequence<n>{});
}

// ---- reader ------------------------------------------------------------------------------------

struct Reader {
  const uint8_t* d;
  size_t end;  // reads never pass this position
  size_t i;

  Error Varint(uint64_t& out) {
    if (i < end && d[i] < 0x80) {  // keys and short lengths take one byte
      out = d[i++];
      return {};
    }
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return api_errors::IntOverflow();
      if (i >= end) return api_errors::UnexpectedEOF();
      const uint8_t b = d[i++];
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    out = v;
    return {};
  }
  // A length prefix; on success item_end is where the item ends, within the input.
  Error Length(size_t& item_end) {
    uint64_t raw = 0;
    if (Error e = Varint(raw)) return e;
    const auto n = static_cast<int64_t>(raw);
    if (n < 0) return api_errors::InvalidLength();
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - i)
      return api_errors::InvalidLength();
    if (i + static_cast<uint64_t>(n) > end) return api_errors::UnexpectedEOF();
    item_end = i + static_cast<size_t>(n);
    return {};
  }
  Error Text(std::string& out) {
    size_t e = 0;
    if (Error err = Length(e)) return err;
    out.assign(reinterpret_cast<const char*>(d + i), e - i);
    i = e;
    return {};
  }
};

// Skips one unknown field (groups included) at the start of [d, d + len); span is its length.
Error SkipApi(const uint8_t* d, size_t len, size_t& span);

// Skips the field that starts at r.i, staying inside r's bounds.
inline Error SkipField(Reader& r) {
  size_t span = 0;
  if (Error e = SkipApi(r.d + r.i, r.end - r.i, span)) return e;
  if (span > r.end - r.i) return api_errors::UnexpectedEOF();
  r.i += span;
  return {};
}

Error EndGroupError(std::string_view record);
Error IllegalTagError(std::string_view record, int32_t field_number, int wire_type);
Error WrongWireTypeError(int wire_type, std::string_view field);

template <class R>
Error ReadInto(R& m, const uint8_t* d, size_t len);

template <class V>
Error ReadEntryValue(Reader& r, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    return r.Text(out);
  } else if constexpr (kIsScalar<V>) {
    uint64_t v = 0;
    if (Error e = r.Varint(v)) return e;
    out = static_cast<V>(v);
    return {};
  } else {
    size_t e = 0;
    if (Error err = r.Length(e)) return err;
    auto rec = std::make_shared<typename V::element_type>();
    if (Error err = ReadInto(*rec, r.d + r.i, e - r.i)) return err;
    out = std::move(rec);
    r.i = e;
    return {};
  }
}

// One map entry: field 1 is the key and field 2 the value, whatever their wire types; other fields
// are skipped. A missing key or value stays at its zero value (null for a record).
template <class V>
Error ReadEntry(Reader& r, std::map<std::string, V>& map) {
  size_t entry_end = 0;
  if (Error e = r.Length(entry_end)) return e;
  Reader er{r.d, entry_end, r.i};
  std::string key;
  V value{};
  while (er.i < entry_end) {
    const size_t pre = er.i;
    uint64_t wire = 0;
    if (Error e = er.Varint(wire)) return e;
    const auto num = static_cast<int32_t>(wire >> 3);
    if (num == 1) {
      if (Error e = er.Text(key)) return e;
    } else if (num == 2) {
      if (Error e = ReadEntryValue(er, value)) return e;
    } else {
      er.i = pre;
      if (Error e = SkipField(er)) return e;
    }
  }
  // Entries usually come in key order (ours are written so): the end is then the right hint.
  map.insert_or_assign(map.end(), std::move(key), std::move(value));
  r.i = entry_end;
  return {};
}

template <class M>
Error ReadField(Reader& r, M& v, int wire_type, std::string_view name) {
  if (wire_type != WireTypeOf<M>()) return WrongWireTypeError(wire_type, name);
  if constexpr (std::is_same_v<M, std::string>) {
    return r.Text(v);
  } else if constexpr (kIsStringList<M>) {
    v.emplace_back();
    return r.Text(v.back());
  } else if constexpr (std::is_same_v<M, bool>) {
    uint64_t x = 0;
    if (Error e = r.Varint(x)) return e;
    v = x != 0;
    return {};
  } else if constexpr (kIsScalar<M>) {
    uint64_t x = 0;
    if (Error e = r.Varint(x)) return e;
    v = static_cast<M>(x);  // 32-bit fields keep the low 32 bits
    return {};
  } else {
    return ReadEntry(r, v);
  }
}

template <class R>
Error ReadInto(R& m, const uint8_t* d, size_t len) {
  Reader r{d, len, 0};
  while (r.i < len) {
    const size_t pre = r.i;
    uint64_t wire = 0;
    if (Error e = r.Varint(wire)) return e;
    const auto num = static_cast<int32_t>(wire >> 3);
    const int wire_type = static_cast<int>(wire & 7);
    if (wire_type == kEndGroup) return EndGroupError(R::kName);
    if (num <= 0) return IllegalTagError(R::kName, num, wire_type);
    bool known = false;
    Error err;
    std::apply(
        [&](const auto&... f) {
          ((!known && num == f.number ? (known = true, err = ReadField(r, m.*f.ptr, wire_type, f.key), 0)
                                      : 0),
           ...);
        },
        R::kFields);
    if (!known) {
      r.i = pre;
      err = SkipField(r);
    }
    if (err) return err;
  }
  return {};
}

// ---- generic paths: merge, clone, equality, text ------------------------------------------------

template <class R>
Ref<R> CloneRef(const Ref<R>& m);

template <class R>
void DeepenRefs(R& m) {
  codec::for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (kIsRecordMap<M>) {
      for (auto& [k, v] : m.*f.ptr) v = CloneRef(v);
    }
  });
}

template <class R>
Ref<R> CloneRef(const Ref<R>& m) {
  if (!m) return nullptr;
  auto c = std::make_shared<R>(*m);
  DeepenRefs(*c);
  return c;
}

template <class R>
void Merge(R& dst, const R& src) {
  codec::for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    M& d = dst.*f.ptr;
    const M& s = src.*f.ptr;
    if constexpr (std::is_same_v<M, std::string>) {
      if (!s.empty()) d = s;
    } else if constexpr (kIsStringList<M>) {
      d.insert(d.end(), s.begin(), s.end());
    } else if constexpr (kIsScalar<M>) {
      if (s != 0) d = s;
    } else {
      for (const auto& [k, v] : s) {
        if constexpr (kIsRecordMap<M>) {
          d.insert_or_assign(k, CloneRef(v));
        } else {
          d.insert_or_assign(k, v);
        }
      }
    }
  });
}

template <class R>
bool Equal(const R& a, const R& b) {
  bool eq = true;
  codec::for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (!eq) return;
    const M& x = a.*f.ptr;
    const M& y = b.*f.ptr;
    if constexpr (kIsRecordMap<M>) {
      eq =
          x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
            if (p.first != q.first || !p.second != !q.second) return false;
            return !p.second || Equal(*p.second, *q.second);
          });
    } else {
      eq = x == y;
    }
  });
  return eq;
}

void QuoteText(std::string& out, const std::string& s);

template <class R>
void WriteText(std::string& out, const R& m);

template <class V>
void WriteTextValue(std::string& out, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    QuoteText(out, v);
  } else if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsScalar<V>) {
    out += std::to_string(v);
  } else {
    out += '<';
    WriteText(out, *v);
    out += '>';
  }
}

// The compact text form: "name:value " per written field, nested records in < >, map entries in key
// order as <key:... value:... >, the value left out for a null record.
template <class R>
void WriteText(std::string& out, const R& m) {
  codec::for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    const M& v = m.*f.ptr;
    auto name = [&] {
      out += f.key;
      out += ':';
    };
    if constexpr (std::is_same_v<M, std::string>) {
      if (!v.empty()) {
        name();
        WriteTextValue(out, v);
        out += ' ';
      }
    } else if constexpr (kIsStringList<M>) {
      for (const auto& s : v) {
        name();
        WriteTextValue(out, s);
        out += ' ';
      }
    } else if constexpr (kIsScalar<M>) {
      if (v != 0) {
        name();
        WriteTextValue(out, v);
        out += ' ';
      }
    } else {
      for (const auto& [k, val] : v) {
        name();
        out += "<key:";
        QuoteText(out, k);
        out += ' ';
        bool present = true;
        if constexpr (kIsRecordMap<M>) present = val != nullptr;
        if (present) {
          out += "value:";
          WriteTextValue(out, val);
          out += ' ';
        }
        out += "> ";
      }
    }
  });
}

}  // namespace quorbex::modbridge::wire
