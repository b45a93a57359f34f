// JsonWriter: an exact, ordered, streaming JSON writer appending to one std::string.
//
// Members come out in the order they are written; commas are placed automatically. Strings
// are escaped the way the cloud side expects: '"' and '\\' with a backslash, \n \r \t by name,
// other control characters, "<", ">", "&", U+2028 and U+2029 as \uXXXX (lower-case hex), and
// every byte that is not part of valid UTF-8 as \ufffd. Numbers are exact: 64-bit integers in
// full, doubles in the shortest form that reads back to the same value (plain decimal unless
// the magnitude is below 1e-6 or at least 1e21).
//
// A value that cannot be written (a non-finite double, raw text that is not JSON) writes null
// in its place so the output stays well-formed, and turns status() into an error whose details
// begin with "json: " (the first such error is kept). Callers check status() once at the end.
//
// Types sent to the cloud implement `void ToJson(JsonWriter&) const` and are written with
// Value(v) or Member(key, v).
//
// Reset() empties the output but keeps its capacity, so a reused writer allocates nothing per
// message once warmed up. The buffer runs ahead of the output (writes check for room once per
// token, not once per byte); str() trims it, so call str() when the message is complete.
//
// Thread safety: none; one writer per thread.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sv {

class JsonWriter;

template <typename T>
concept JsonWritable = requires(const T& v, JsonWriter& w) {
  v.ToJson(w);
};

class JsonWriter {
 public:
  JsonWriter() = default;
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  // The moved-from writer is empty and usable (its buffer length must not outlive its buffer).
  JsonWriter(JsonWriter&& other) noexcept { *this = std::move(other); }
  JsonWriter& operator=(JsonWriter&& other) noexcept;

  // Structure. REQUIRES: Begin/End calls nest properly; a Key is followed by one value.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  // Values.
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  void Double(double v);
  // A complete JSON value copied byte for byte; empty writes null. Text that is not one JSON
  // value writes null and sets the error.
  void Raw(std::string_view json);
  // `data` as a padded standard Base64 string.
  void Bytes(std::string_view data);
  // Any nlohmann value; object keys come out sorted.
  void Json(const nlohmann::json& value);
  template <JsonWritable T>
  void Value(const T& v) {
    v.ToJson(*this);
  }

  // Key + value.
  void Member(std::string_view key, std::string_view v) {
    Key(key);
    String(v);
  }
  void Member(std::string_view key, const std::string& v) {
    Key(key);
    String(v);
  }
  void Member(std::string_view key, const char* v) {
    Key(key);
    String(v ? v : "");
  }
  void Member(std::string_view key, bool v) {
    Key(key);
    Bool(v);
  }
  void Member(std::string_view key, double v) {
    Key(key);
    Double(v);
  }
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) void Member(std::string_view key,
                                                                         T v) {
    Key(key);
    if constexpr (std::is_signed_v<T>) {
      Int(static_cast<int64_t>(v));
    } else {
      Uint(static_cast<uint64_t>(v));
    }
  }
  template <JsonWritable T>
  void Member(std::string_view key, const T& v) {
    Key(key);
    v.ToJson(*this);
  }
  void RawMember(std::string_view key, std::string_view json) {
    Key(key);
    Raw(json);
  }
  void BytesMember(std::string_view key, std::string_view data) {
    Key(key);
    Bytes(data);
  }
  void JsonMember(std::string_view key, const nlohmann::json& value) {
    Key(key);
    Json(value);
  }

  // Members left out when empty, zero or false, as "omitempty" members are.
  void StringOmitEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) Member(key, v);
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void IntOmitZero(std::string_view key, T v) {
    if (v != 0) Member(key, v);
  }
  void DoubleOmitZero(std::string_view key, double v) {
    if (v != 0) Member(key, v);
  }
  void BoolOmitFalse(std::string_view key, bool v) {
    if (v) Member(key, v);
  }
  void RawOmitEmpty(std::string_view key, std::string_view json) {
    if (!json.empty()) RawMember(key, json);
  }
  void BytesOmitEmpty(std::string_view key, std::string_view data) {
    if (!data.empty()) BytesMember(key, data);
  }
  template <typename T>
  void OptionalMember(std::string_view key, const std::optional<T>& v) {
    if (v.has_value()) Member(key, *v);
  }

  // An array of `items`, each written by `each(writer, item)`.
  template <typename Range, typename F>
  void Array(const Range& items, F&& each) {
    BeginArray();
    for (const auto& item : items) each(*this, item);
    EndArray();
  }
  template <typename T>
  void StringArray(const T& items) {
    BeginArray();
    for (const auto& s : items) String(s);
    EndArray();
  }
  // An object of a map's entries with the keys in byte order (the order of a sorted map;
  // unordered maps are sorted first); each value written by `each(writer, value)`.
  template <typename Map, typename F>
  void SortedMap(const Map& map, F&& each) {
    BeginObject();
    if constexpr (IsStdMap<Map>::value) {
      for (const auto& [k, v] : map) {
        Key(k);
        each(*this, v);
      }
    } else {
      std::vector<const typename Map::value_type*> entries;
      entries.reserve(map.size());
      for (const auto& e : map) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->first) < std::string_view(b->first);
      });
      for (const auto* e : entries) {
        Key(e->first);
        each(*this, e->second);
      }
    }
    EndObject();
  }
  template <typename Map>
  void StringMap(const Map& map) {
    SortedMap(map, [](JsonWriter& w, const auto& v) { w.String(v); });
  }

  // Appends a newline after the value (messages end with one).
  void Newline() { Put('\n'); }

  // Ok, or an error "json_encode_error" whose details are the first "json: ..." text.
  Status status() const;
  // The first encoding error's text, empty when none.
  const std::string& error_text() const { return error_; }
  // The output so far; valid until the next write.
  const std::string& str() const {
    out_.resize(len_);
    return out_;
  }
  std::string Take();
  // Empties the output and the state, keeping the buffer's capacity.
  void Reset();

 private:
  template <typename M>
  struct IsStdMap : std::false_type {};
  template <typename K, typename V, typename C, typename A>
  struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

  static constexpr int kMaxJsonDepth = 1000;

  // Room for `n` more bytes at the end of the output; returns where they go. Commit() them.
  char* Space(size_t n) {
    if (out_.size() - len_ < n) Grow(n);
    return out_.data() + len_;
  }
  void Commit(size_t n) { len_ += n; }
  void Put(char c) {
    *Space(1) = c;
    ++len_;
  }
  void Put(std::string_view s) {
    std::memcpy(Space(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void Grow(size_t n);
  // Whether a comma goes before the next value (and notes that a value follows).
  bool NeedsComma() {
    if (after_key_) {
      after_key_ = false;
      return false;
    }
    if (open_.empty()) return false;
    const bool comma = has_element_;
    has_element_ = true;
    return comma;
  }
  void BeforeValue() {
    if (NeedsComma()) Put(',');
  }
  void Open(char bracket);
  void Close(char bracket);
  void WriteJson(const nlohmann::json& value, int depth);
  void Fail(std::string text);
  void WriteEscaped(std::string_view s);

  // out_[0, len_) is the output; the rest is room written ahead (str() trims it).
  mutable std::string out_;
  size_t len_ = 0;
  std::string error_;
  // The open containers: for each, whether its enclosing container already held an element.
  std::vector<bool> open_;
  bool has_element_ = false;  // of the innermost open container
  bool after_key_ = false;
};

}  // namespace sv
