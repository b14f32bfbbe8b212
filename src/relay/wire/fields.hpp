// Typed reads of named fields over the MessagePack reader, shared by the relay envelope codec and
// the recording format: a field is a name and a member pointer, a schema is a tuple of fields,
// and one reader fills members of any of the supported types. A failed read leaves a
// `FieldFault` (what was wanted, what was found, or which value was out of range) from which each
// format writes its own error text; nothing here allocates or formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "relay/wire/msgpack.hpp"

namespace depthscope::wire {

// Why the last typed read failed.
struct FieldFault {
  // Read: the value is missing, of another kind or invalid (`error`, `found`, `expected`).
  // OutOfRange: an integer that does not fit (`value`, `type` is "i32", "i64" or "u64", or
  // empty for a range the format sets itself). Rejected: a value the format does not accept,
  // the reason in `expected`.
  enum class Why : std::uint8_t { Read, OutOfRange, Rejected };
  Why why = Why::Read;
  ReadError error = ReadError::None;
  Kind found = Kind::End;
  std::string_view expected;  // "a string", "a number", "an integer", "a value"; or the reason
  Integer value;
  std::string_view type;
};

// Reads one value of a given type, or records why not (see fault()). Every read consumes
// exactly the value it reads, or nothing when it fails.
class FieldReader {
 public:
  explicit FieldReader(Reader& reader) noexcept : r_(reader) {}

  Reader& reader() noexcept { return r_; }
  const FieldFault& fault() const noexcept { return fault_; }

  bool read(std::string& out) {
    const auto v = r_.read_str();
    if (!v) return wrong(v, "a string");
    out.assign(v.value);
    return true;
  }
  // A view into the input.
  bool read(std::string_view& out) {
    const auto v = r_.read_str();
    if (!v) return wrong(v, "a string");
    out = v.value;
    return true;
  }
  bool read(std::optional<std::string>& out) {
    const auto v = r_.read_str();
    if (!v) return wrong(v, "a string");
    out.emplace(v.value);
    return true;
  }
  // Any integer or float, as f64.
  bool read(double& out) {
    const auto v = r_.read_number();
    if (!v) return wrong(v, "a number");
    out = v.value;
    return true;
  }
  bool read(std::int64_t& out) {
    const auto v = r_.read_int();
    if (!v) return wrong(v, "an integer");
    if (!v.value.fits_i64()) return out_of_range(v.value, "i64");
    out = v.value.as_i64();
    return true;
  }
  bool read(std::int32_t& out) {
    const auto v = r_.read_int();
    if (!v) return wrong(v, "an integer");
    const std::int64_t s = v.value.as_i64();
    if (!v.value.fits_i64() || s < std::numeric_limits<std::int32_t>::min() ||
        s > std::numeric_limits<std::int32_t>::max()) {
      return out_of_range(v.value, "i32");
    }
    out = static_cast<std::int32_t>(s);
    return true;
  }
  bool read(std::uint64_t& out) {
    const auto v = r_.read_int();
    if (!v) return wrong(v, "an integer");
    if (v.value.negative) return out_of_range(v.value, "u64");
    out = v.value.magnitude;
    return true;
  }
  // An integer within [low, high], for codes the format defines.
  bool read_code(std::int64_t low, std::int64_t high, std::int64_t& out) {
    std::int64_t v = 0;
    if (!read(v)) return false;
    if (v < low || v > high) {
      return out_of_range(Integer{v < 0, v < 0 ? 0 : static_cast<std::uint64_t>(v), v}, {});
    }
    out = v;
    return true;
  }
  // Skips one whole value.
  bool skip() {
    const ReadError e = r_.skip();
    if (e == ReadError::None) return true;
    return read_failed(e, r_.peek(), "a value");
  }
  // Fails the field for a reason of the format's own (a value it does not accept).
  bool reject(std::string_view why) {
    fault_ = FieldFault{};
    fault_.why = FieldFault::Why::Rejected;
    fault_.expected = why;
    return false;
  }

 private:
  template <typename T>
  bool wrong(const Read<T>& v, std::string_view expected) {
    return read_failed(v.error, v.found, expected);
  }
  bool read_failed(ReadError error, Kind found, std::string_view expected) {
    fault_ = FieldFault{};
    fault_.error = error;
    fault_.found = found;
    fault_.expected = expected;
    return false;
  }
  bool out_of_range(const Integer& v, std::string_view type) {
    fault_ = FieldFault{};
    fault_.why = FieldFault::Why::OutOfRange;
    fault_.found = Kind::Int;
    fault_.value = v;
    fault_.type = type;
    return false;
  }

  Reader& r_;
  FieldFault fault_;
};

// One field of a schema: its name on the wire and the member it fills.
template <typename Owner, typename Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;
  std::string_view name;
  Member Owner::*member;
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) noexcept {
  return {name, member};
}

// The name of a schema entry: a Field, or a bare name (a schema may be an array of names when
// only the names matter).
constexpr std::string_view name_of(std::string_view name) noexcept { return name; }
template <typename Owner, typename Member>
constexpr std::string_view name_of(const Field<Owner, Member>& f) noexcept {
  return f.name;
}

// Fields are required unless their member is optional.
template <typename F>
inline constexpr bool kOptionalField = false;
template <typename Owner, typename T>
inline constexpr bool kOptionalField<Field<Owner, std::optional<T>>> = true;

// Number of fields of a schema (a tuple of Field, or an array of names).
template <const auto& Fields>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>;

namespace detail {

template <const auto& Fields>
using Entry = std::remove_cvref_t<decltype(Fields)>;

template <const auto& Fields, std::size_t... I>
constexpr std::uint32_t required_mask(std::index_sequence<I...>) noexcept {
  return ((kOptionalField<std::tuple_element_t<I, Entry<Fields>>> ? 0u : std::uint32_t{1} << I) |
          ... | 0u);
}

template <const auto& Fields, std::size_t... I>
constexpr std::string_view field_name(std::size_t i, std::index_sequence<I...>) noexcept {
  std::string_view name;
  (void)((i == I ? (name = name_of(std::get<I>(Fields)), true) : false) || ...);
  return name;
}

template <const auto& Fields, std::size_t... I>
inline std::size_t find_field(std::string_view key, std::index_sequence<I...>) noexcept {
  std::size_t found = sizeof...(I);
  (void)((key.size() == name_of(std::get<I>(Fields)).size() &&
                  std::memcmp(key.data(), name_of(std::get<I>(Fields)).data(),
                              name_of(std::get<I>(Fields)).size()) == 0
              ? (found = I, true)
              : false) ||
         ...);
  return found;
}

template <const auto& Fields, typename Object, typename R, std::size_t... I>
inline bool read_field(Object& object, std::size_t i, R& reader, std::index_sequence<I...>) {
  bool ok = true;
  (void)((i == I ? (ok = reader.read(object.*(std::get<I>(Fields).member)), true) : false) || ...);
  return ok;
}

template <const auto& Fields, typename Object, typename Visit, std::size_t... I>
inline void for_each_field(Object& object, Visit& visit, std::index_sequence<I...>) {
  (visit(name_of(std::get<I>(Fields)), object.*(std::get<I>(Fields).member)), ...);
}

}  // namespace detail

// One bit per required field, in field order.
template <const auto& Fields>
constexpr std::uint32_t required_mask() noexcept {
  static_assert(kFieldCount<Fields> <= 30, "a field mask has 30 bits");
  return detail::required_mask<Fields>(std::make_index_sequence<kFieldCount<Fields>>{});
}

// The name of field `i` (i < kFieldCount<Fields>).
template <const auto& Fields>
constexpr std::string_view field_name(std::size_t i) noexcept {
  return detail::field_name<Fields>(i, std::make_index_sequence<kFieldCount<Fields>>{});
}

// Index of the field named `key`, or kFieldCount<Fields>. Unrolled at compile time so that
// every comparison has a constant length and compiles to a few inline loads, not a memcmp call.
template <const auto& Fields>
inline std::size_t find_field(std::string_view key) noexcept {
  return detail::find_field<Fields>(key, std::make_index_sequence<kFieldCount<Fields>>{});
}

// Reads field `i` (i < kFieldCount<Fields>) of `object` with `reader.read(member)`; the
// reader may be FieldReader or a format's own reader that adds types of its own.
template <const auto& Fields, typename Object, typename R>
inline bool read_field(Object& object, std::size_t i, R& reader) {
  return detail::read_field<Fields>(object, i, reader,
                                    std::make_index_sequence<kFieldCount<Fields>>{});
}

// Calls `visit(name, member)` for each field of `object`, in field order.
template <const auto& Fields, typename Object, typename Visit>
inline void for_each_field(Object& object, Visit&& visit) {
  detail::for_each_field<Fields>(object, visit, std::make_index_sequence<kFieldCount<Fields>>{});
}

}  // namespace depthscope::wire
