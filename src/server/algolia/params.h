// server::algolia params — reading one Algolia search (its parameters, filter string, facet
// filters and facet names) and turning it into the query-DSL body the search executor runs.
//
// A search is read from a JSON object, the "search object": a query or browse body, or one
// request of a multiple-queries call. A parameter is a member of that object or, failing that, a
// key of its URL-encoded "params" member.
//
// Thread-safety: pure functions. Ownership: values and texts live in the arena passed in or
// refer to the search object, which must outlive them. Every function may throw std::bad_alloc
// when the arena is exhausted.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"

namespace kvl::server::algolia {

namespace json = api::jsonutil;

// The parameter `name`: a string member as it is, another member as its compact JSON text; else
// the percent-decoded value of the first "name=value" piece of the string member "params" (keys
// compared as sent); else nothing.
[[nodiscard]] std::optional<std::string_view> paramStr(std::pmr::memory_resource& arena,
                                                       const json::Value& search,
                                                       std::string_view name);
// An integer member as it is, else the base-10 integer of paramStr; `dflt` when absent or not an
// integer.
[[nodiscard]] int64_t paramInt(std::pmr::memory_resource& arena, const json::Value& search,
                               std::string_view name, int64_t dflt);

// The attributes of the searched index that hold analysed text. A string compared with one of
// them (a facet filter, a facet) means the whole stored value, which the engine answers as the
// attribute's ".keyword" form; the analysed words would let "actor:Keanu" match "Keanu Reeves"
// and count a facet per word. Values compare as stored, letter case included.
struct TextAttrs {
  std::span<const std::string_view> names;

  // `attr`, or `attr` + ".keyword" when it is one of the text attributes.
  [[nodiscard]] std::string_view wholeValue(std::pmr::memory_resource& arena,
                                            std::string_view attr) const;
};

// {"term": {field: value}}.
[[nodiscard]] json::Value termQuery(std::pmr::memory_resource& arena, std::string_view field,
                                    json::Value value);

// One filter clause as a DSL clause: numeric comparisons (">=", "<=", "!=", ">", "<", "="), the
// numeric range "attr:low TO high", and facet matches "attr:value" / "attr:\"value\"" /
// "attr:-value" (negated), which compare whole values of text attributes. Nothing for a clause it
// cannot read.
[[nodiscard]] std::optional<json::Value> filterClause(std::pmr::memory_resource& arena,
                                                      std::string_view clause,
                                                      const TextAttrs& text = {});

// Appends the clauses of a "filters" text (conjunctions joined by AND only). False, with `out`
// in an unspecified state, when any part is refused: OR, parentheses, a leading "NOT ", or a
// clause filterClause cannot read.
[[nodiscard]] bool appendFilters(std::pmr::memory_resource& arena, std::string_view text,
                                 std::pmr::vector<json::Value>& out,
                                 const TextAttrs& text_attrs = {});

// The list-form filters: "facetFilters" (facet matches and numeric comparisons), "numericFilters"
// (numeric comparisons and ranges only) and "tagFilters" (tags of the "_tags" attribute, "-" for
// a tag that must be absent).
enum class ListFilter : uint8_t { facet, numeric, tag };

// Appends the clauses of such a parameter's JSON text: string items are ANDed, an array item is
// an OR group (of strings); a single filter may also come bare or as a JSON string, and an
// empty array adds nothing. The refusal, naming the item, of an item that cannot be read (a
// filter dropped would widen the search); nothing when every item was read.
[[nodiscard]] std::optional<std::string_view> appendListFilters(std::pmr::memory_resource& arena,
                                                                ListFilter kind,
                                                                std::string_view text,
                                                                std::pmr::vector<json::Value>& out,
                                                                const TextAttrs& text_attrs = {});

// The facet names of a "facets" text: a JSON string, the strings of a JSON array, or the whole
// text when it is no JSON. "*" is dropped.
[[nodiscard]] std::pmr::vector<std::string_view> facetNames(std::pmr::memory_resource& arena,
                                                            std::string_view text);

// The attribute names of a settings object's "searchableAttributes"; an item "modifier(attr)"
// gives "attr". Empty when the settings have no usable list.
[[nodiscard]] std::pmr::vector<std::string_view> searchableFields(std::pmr::memory_resource& arena,
                                                                  const json::Value& settings);

// One requested facet: its name in the answer and the field that counts its values.
struct Facet {
  std::string_view name;
  std::string_view field;
};

// One search as read from its search object.
struct SearchParams {
  std::string_view query;      // "" when absent
  int64_t hits_per_page = 20;  // at least 1
  int64_t page = 0;            // at least 0
  // Filter string clauses, then those of facetFilters, numericFilters and tagFilters.
  std::pmr::vector<json::Value> filters;
  std::pmr::vector<Facet> facets;
  int64_t max_values_per_facet = 100;
  // "restrictSearchableAttributes": the text is searched only in those of the searched fields.
  std::optional<std::pmr::vector<std::string_view>> restrict_to;
  // "attributesToRetrieve": the attributes a hit shows ("*" for all, "-name" to leave one out).
  std::optional<std::pmr::vector<std::string_view>> retrieve;
  std::string_view params;  // the search object's string "params", "" when absent
};

// Reads the search object; the refusal (a 400 message naming the parameter) of a filter it
// cannot read whole or of a parameter that would change the answer but is not served (geo
// search, offset/length paging, advancedSyntax, similarQuery).
[[nodiscard]] std::expected<SearchParams, std::string_view> readSearch(
    std::pmr::memory_resource& arena, const json::Value& search, const TextAttrs& text = {});

// The searched fields narrowed by "restrictSearchableAttributes" (in the order of `fields`).
[[nodiscard]] std::pmr::vector<std::string_view> restrictFields(
    std::pmr::memory_resource& arena, const SearchParams& p,
    const std::pmr::vector<std::string_view>& fields);

// Whether a hit shows the attribute `name` under "attributesToRetrieve".
[[nodiscard]] bool retrieved(const SearchParams& p, std::string_view name);

// page × hitsPerPage, saturating at the largest 64-bit value.
[[nodiscard]] int64_t pageStart(int64_t page, int64_t hits_per_page);
// The number of pages nbHits fill, without overflow.
[[nodiscard]] int64_t pageCount(int64_t nb_hits, int64_t hits_per_page);

// The DSL body handed to the executor: "query" (a bool of the multi_match over `fields` and the
// filter clauses, or match_all), "from", "size", "track_total_hits" and, with facets, "aggs".
// `match_none` when the query text is to be searched in no field at all (every searchable
// attribute was restricted away): nothing matches then.
[[nodiscard]] json::Value searchBody(std::pmr::memory_resource& arena, const SearchParams& p,
                                     const std::pmr::vector<std::string_view>& fields,
                                     bool match_none = false);

}  // namespace kvl::server::algolia
