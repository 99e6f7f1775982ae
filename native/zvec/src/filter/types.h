// zvec::filter — shared vocabulary of the scalar-column layer: column types, error values and
// the borrowed value form used to write a cell.
//
// Thread-safety: plain value types, no shared state.
// Ownership: ValueRef borrows whatever it points at for the duration of one call only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zvec::filter {

// Every scalar column type the store keeps in memory. Vector columns live elsewhere.
enum class ColumnType : uint8_t {
  String = 0,
  Bool = 1,
  Int32 = 2,
  Int64 = 3,
  Float32 = 4,
  Float64 = 5,
  ArrayString = 6,
  ArrayInt64 = 7,
  ArrayDouble = 8,
};

[[nodiscard]] constexpr bool isArray(ColumnType t) {
  return t == ColumnType::ArrayString || t == ColumnType::ArrayInt64 ||
         t == ColumnType::ArrayDouble;
}
[[nodiscard]] std::string_view typeName(ColumnType t);

enum class Errc : uint8_t {
  InvalidArgument,  // malformed filter text, unknown column, wrong literal type
  TypeMismatch,     // a value of the wrong type written to a column
  NotFound,         // a file or column that does not exist
  IoError,          // the operating system refused a read, write, fsync or rename
  Corruption,       // a file whose layout, version or checksum is wrong
};

struct Error {
  Errc code;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Errc code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// One cell value to write. monostate means SQL null.
using ValueRef = std::variant<std::monostate, std::string_view, bool, int32_t, int64_t, float,
                              double, std::span<const std::string_view>, std::span<const int64_t>,
                              std::span<const double>>;

// Splits an array-of-string payload as it crosses the C interface (each text followed by a
// NUL) into views over `packed`. A final text without its NUL is kept as well.
[[nodiscard]] std::vector<std::string_view> splitPackedStrings(std::string_view packed);

}  // namespace zvec::filter
