// search::dsl::TermsLookup — the values of one terms query as hash sets, so that the
// per-document check costs one lookup per value the document holds instead of one
// comparison per listed value.
//
// Every set answers exactly what comparing the listed values one by one answers (the rules
// of the per-document evaluator): terms of text fields as the field's analysis normalises them,
// numbers by value whatever their JSON form, booleans, and dates as epoch milliseconds.
// Values whose meaning depends on the request's "now" are kept aside and compared one by
// one, since the lookup is built before that instant is known.
//
// Thread-safety: built once by the parser, then only read, by any number of threads.
// Ownership: everything lives in the arena handed to `buildTermsLookup`; nothing is freed
// on its own.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "search/dsl.h"

namespace kvl::search::dsl {

template <class T>
using ArenaSet = boost::unordered_flat_set<T, boost::hash<T>, std::equal_to<T>,
                                           std::pmr::polymorphic_allocator<T>>;

struct TermsLookup {
  explicit TermsLookup(std::pmr::memory_resource* mr)
      : words(mr), texts(mr), strings(mr), ints(mr), floats(mr), date_ms(mr), date_now(mr) {}

  // For text fields: every string value as the default text analysis normalises a single
  // term (index::mapping::normalizeTerm), compared with the terms a field of that analysis
  // indexes; `texts` keeps the values as written for fields analysed otherwise.
  ArenaSet<std::string_view> words;
  List<std::string_view> texts;

  // For other fields: strings that do not read as numbers, as they are.
  ArenaSet<std::string_view> strings;
  // Numbers, and strings that read as numbers, compared by exact value: integers, and whole
  // doubles inside the 64-bit range, as integers (so 2^53 + 1 never meets the double 2^53);
  // every other double as itself (lookupKey).
  ArenaSet<std::int64_t> ints;
  ArenaSet<double> floats;

  // Boolean fields: true, or "true"; false, or "false".
  bool has_true = false;
  bool has_false = false;

  // Date fields: values that do not depend on "now", as epoch milliseconds; the others.
  ArenaSet<std::int64_t> date_ms;
  List<json::Value> date_now;
};

// The lookup of `values`, in `arena`. Throws std::bad_alloc when the arena refuses.
[[nodiscard]] const TermsLookup* buildTermsLookup(std::pmr::memory_resource& arena,
                                                  const List<json::Value>& values);

// A double as the sets hold it: negative zero equals zero.
[[nodiscard]] inline double lookupKey(double d) noexcept {
  return d == 0 ? 0.0 : d;
}

// The integer a double is exactly, when it is a whole number inside the 64-bit range.
[[nodiscard]] inline std::optional<std::int64_t> exactInt(double d) noexcept {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d))
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace kvl::search::dsl
