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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "store/zvec.h"

namespace kvl::index::docvalues {

namespace json = kvl::api::jsonutil;

// A document may spell a dotted path through nested objects ({"log": {"level": "warn"}}), with
// member names that hold dots ({"log.level": "warn"}), or any mix ({"a": {"b.c": 1}}); every
// reader below takes them all for the same path, and gathers from all of them when one document
// uses several. Documents without such names cost nothing more: an object says whether it has
// one (json::Object::hasDottedKey).

// The value at a dotted path through objects (arrays are never entered); the value found may be
// JSON null. Where a document holds several, the first in document order.
[[nodiscard]] std::optional<json::Value> lookupPath(const json::Value& root, std::string_view path);

// The values at a dotted path, read as every reader of documents reads them (encoding,
// queries, sorts, aggregations). Where the path runs through a list of objects it goes on in
// each of them: {"items":[{"price":1},{"price":3}]} holds 1 and 3 at items.price; and where the
// document spells it more than one way it reads each: {"a.b":1,"a":{"b":2}} holds 1 and 2 at
// a.b. Values so gathered come as one list (lists among them flattened, nulls left out), a
// single one found directly as itself, none as nothing. Lists are built in `mr`, and only
// when values are gathered.
[[nodiscard]] std::optional<json::Value> valueAt(std::pmr::memory_resource& mr,
                                                 const json::Value& root, std::string_view path);

// The value a field reads: valueAt its path; a sub-field (title.keyword) reads its parent's
// value when that is not an object. No other path reads its parent's value: {"a":"x"} holds
// nothing at a.b.
[[nodiscard]] std::optional<json::Value> resolveValue(std::pmr::memory_resource& mr,
                                                      const json::Value& root,
                                                      const mapping::FieldDef& f);

// The value a query, a sort or an aggregation reads at `path` of an index whose fields are
// `table` (may be null): as resolveValue for a mapped field; for a path the mapping does not
// know, valueAt, or, for a path ending in ".keyword", the text or list at its parent (the
// keyword sub-field the clients' dynamic mapping gives a text).
[[nodiscard]] std::optional<json::Value> readPath(std::pmr::memory_resource& mr,
                                                  const mapping::FieldTable* table,
                                                  const json::Value& root, std::string_view path);

// readPath without what a keyword's column never holds of it: values longer than its
// ignore_above (compared as the column would store them, numbers and booleans as their text)
// stay in the source only, so aggregations and sorts, like queries, do not see them. A single
// such value reads as nothing; a list loses those elements (nothing when none is left).
[[nodiscard]] std::optional<json::Value> readKeptPath(std::pmr::memory_resource& mr,
                                                      const mapping::FieldTable* table,
                                                      const json::Value& root,
                                                      std::string_view path);

// Member names holding dots that lead to some of a set of field paths. Such a member
// ({"log.level": ...}, {"log": {"level.x": ...}}, {"items": [{"a.b": ...}]}) gives its path a
// value only for readers that take member names holding dots for the objects they spell, as
// the ones above do; readers that walked nested objects alone found nothing there. Immutable
// once built; safe to share between threads.
class DottedReach {
 public:
  explicit DottedReach(std::span<const std::string_view> paths);

  // Whether `doc` holds a member whose name holds a "." and which, after the names of the
  // objects above it (lists are looked through), is one of the paths or an object on the way
  // to one. Objects without such names (json::Object::hasDottedKey) cost a look at their
  // containers only.
  [[nodiscard]] bool in(const json::Value& doc) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
  };
  bool walk(const json::Value& v, std::string& at) const;

  // Every path and every path leading to one, cut at its dots.
  boost::unordered_flat_set<std::string, Hash, std::equal_to<>> leads_;
};

// Whether the JSON text `text` may hold a member name with a "." in it: false only when no
// member name of it does (a name written with \u escapes counts as holding one), so a document
// without any passes by DottedReach unparsed. Reads the text once; parses nothing.
[[nodiscard]] bool mayHoldDottedName(std::string_view text) noexcept;

// A small arena for the lists valueAt gathers while one value is read: on the stack, spilling
// to the heap past it, released with the reader's frame.
class PathScratch {
 public:
  PathScratch() = default;
  PathScratch(const PathScratch&) = delete;
  PathScratch& operator=(const PathScratch&) = delete;
  std::pmr::memory_resource& mr() noexcept { return mr_; }

 private:
  alignas(std::max_align_t) std::byte buf_[512];
  std::pmr::monotonic_buffer_resource mr_{buf_, sizeof buf_};
};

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

// The integer an integer field takes from a value: integers; floats and texts holding a number,
// truncated toward zero ("1500.5" and 1500.5 give 1500), inside the signed 64-bit range;
// nothing for anything else.
[[nodiscard]] std::optional<int64_t> integerOf(const json::Value& v);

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

// Why a document cannot be indexed under its mapping, as a text for the client naming the field
// and the value; nothing when it can. A value its field's column cannot hold would be stored
// and then found by nothing, so every value a columned field reads (resolveValue) is held to
// the field's type: a vector must be an array of exactly `dims` finite numbers; a field whose
// column holds one value (every columned field but the "array": true ones) must not be given a
// list of values (empty lists, lists of nulls and lists of objects are no values and pass);
// and each value must be one the column takes: text and keyword fields take texts, numbers and
// booleans; integer fields numbers and number texts within their range (see integerOf);
// float and double fields numbers and number texts; boolean fields true, false, "true" and
// "false"; date fields ISO-8601 texts and epoch milliseconds. An object is no value of any of
// them. Fields marked "ignore_malformed" keep such values in the source with a null column,
// as buildDoc does.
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
