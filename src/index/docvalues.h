// index::docvalues — a JSON document into a vector-store document, and the value helpers the
// query side uses to read documents exactly the way the encoder does.
//
// buildDoc makes the store document of one write: the id as primary key, the source text,
// sequence number and version in the reserved columns, and one typed column value per
// columned field of the index's field table. A value that does not fit its field's kind is
// stored as a null column, never an error: the document stays searchable through its source.
//
// Thread-safety: pure functions; a FieldTable is read-only here.
// Ownership: lookups return handles into the caller's tree; temporary buffers of buildDoc
// come from the caller's arena; the returned DocBuilder owns the store document.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "store/zvec.h"

namespace kvl::index::docvalues {

namespace json = kvl::api::jsonutil;

// The value at a dotted path through nested objects (arrays are never entered); the value
// found may be JSON null.
[[nodiscard]] std::optional<json::Value> lookupPath(const json::Value& root, std::string_view path);

// The value a field reads: its path, or, when that is missing, a non-object value at the
// path's parent (so title.keyword reads title).
[[nodiscard]] std::optional<json::Value> resolveValue(const json::Value& root,
                                                      const mapping::FieldDef& f);

// Epoch milliseconds of a date value: integers as milliseconds, floats truncated toward zero,
// strings as ISO-8601 text; anything else gives nothing.
[[nodiscard]] std::optional<int64_t> dateToMillis(const json::Value& v);

// "YYYY-MM-DD", optionally followed by "T" or a blank and "hh:mm[:ss[.fff]]", then an
// optional zone "Z", "+hh[:mm]" or "-hh[:mm]". The day is checked against 31 only.
[[nodiscard]] std::optional<int64_t> parseIso8601Millis(std::string_view text);

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// Days since 1970-01-01 in the proleptic Gregorian calendar (negative before it); a day past
// the end of its month runs on into the next.
[[nodiscard]] int64_t daysFromCivil(const CivilDate& date);

// A number: integers converted, floats as they are, strings holding a finite floating-point
// number; anything else gives nothing.
[[nodiscard]] std::optional<double> coerceF64(const json::Value& v);

// FNV-1a 32-bit hash of a sparse feature name.
[[nodiscard]] constexpr uint32_t featureId(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The store type of a field's column; nothing for fields without a column (kind unknown).
[[nodiscard]] std::optional<store::FieldType> zvecTypeOfDef(const mapping::FieldDef& f);

// Why a document cannot be indexed under its mapping, as a text for the client; nothing when it
// can. Two things are held to the mapping, since a document stored without them could never be
// found by them: a vector field's value (when present and not null) must be an array of exactly
// `dims` finite numbers, and a field whose column holds one value (every columned field but
// the "array": true ones) must not be given a list of values (empty lists, lists of nulls and
// lists of objects are no values and pass). Every other value that does not fit its field is
// kept in the source with a null column, as buildDoc does.
[[nodiscard]] std::optional<std::string> documentProblem(const mapping::FieldTable& table,
                                                         const json::Value& doc);

struct DocInput {
  std::string_view id{};
  int64_t seq = 0;
  int64_t version = 0;
  std::string_view source{};            // the JSON text stored in "_source"
  const json::Value* parsed = nullptr;  // the same document parsed; required
};

// The store document of one write. Errors: OutOfMemory (also when the store cannot create a
// document) and what the store refuses while values are set, with the store's text; the
// document is destroyed then.
[[nodiscard]] std::expected<store::DocBuilder, store::Error> buildDoc(
    std::pmr::memory_resource& mr, const mapping::FieldTable& table, const DocInput& in);

}  // namespace kvl::index::docvalues
