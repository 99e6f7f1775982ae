// index::mapping — an index's mapping read into a field table, the column schema of its
// collection, and the text analysis of its text fields.
//
// A mapping (the "mappings" object of an index-creation body) becomes a FieldTable: the
// list of FieldDef records every other part of the server consults (encoding, filter
// translation, planning, per-document evaluation, aggregations, dialects). buildFieldSpecs
// turns a table into the collection's columns. applyAnalysis then fills each text field's
// analysis options from the index settings: the store's analyzer of the field's full-text
// index takes the tokenizer, the filters, the stopwords and the synonym rules; the rewriting
// functions (stripStopwords, expandTokens, expandedQueryString) give the keyword joining and
// expansions the analyzer lacks, on indexed and queried text alike.
//
// Thread-safety: a FieldTable is built (parseMappings, applyAnalysis, source-only marking)
// before any other thread sees it and is immutable afterwards; it may then be read from any
// number of threads without locks. The rewriting functions have no shared state.
//
// Ownership: a FieldTable owns its strings (ordinary C++ containers: it lives as long as the
// metadata snapshot that holds it). The rewriting functions return views of text allocated in
// the memory resource the caller passes (a request or indexing arena), or of their input when
// no rewrite applies; the result lives as long as both.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/jsonutil.h"
#include "store/zvec.h"

namespace kvl::index::mapping {

namespace json = kvl::api::jsonutil;

enum class Err : uint8_t {
  BadMapping,
};

// The kind of a mapped field (one byte; values are stable).
enum class OsType : uint8_t {
  text = 0,
  keyword = 1,
  long_ = 2,
  integer = 3,
  short_ = 4,
  byte = 5,
  float_ = 6,
  double_ = 7,
  boolean = 8,
  date = 9,
  knn_vector = 10,
  rank_features = 11,
  unknown = 12,
};

// Type name of a mapping to its kind (exact, case-sensitive); unknown names give `unknown`.
[[nodiscard]] OsType parseOsType(std::string_view type_name);

// A field whose "type" no mapping client would accept: a name that is neither a kind of this
// server nor a type other servers define (those become source-only fields here), or a value
// that is not a string.
struct UnknownType {
  std::string type;   // the name as written, or the JSON text of a value that is no string
  std::string field;  // the dotted path of the field (a sub-field's includes its parent's)
};
// The first such field of a mappings object ({"properties": ...}), in mapping order, looking
// through object and nested properties and multi-fields; nothing when every type is known.
// A mapping is refused for it where a client sends one; mappings already stored (and those a
// peer node or a snapshot hands over) are read as they are, the field kept in the source.
[[nodiscard]] std::optional<UnknownType> unknownFieldType(const json::Value& mappings);

// Whether fields of the kind take "array": true (keyword and number fields).
[[nodiscard]] bool arrayCapable(OsType t);
// Kinds whose column holds one exact value a term can equal: keyword, the numbers, boolean and
// date.
[[nodiscard]] bool holdsExactValue(OsType t);

// Distance of a vector field; numbered like store::Metric so it converts by value.
enum class SpaceType : uint8_t { cosinesimil = 0, l2 = 1, innerproduct = 2 };

// "cosinesimil" and "innerproduct" name themselves; no text or any other text is l2.
[[nodiscard]] SpaceType parseSpace(std::optional<std::string_view> space);
// The mapping's name of a space ("cosinesimil", "innerproduct", "l2"); parseSpace reads it back.
[[nodiscard]] std::string_view spaceName(SpaceType s) noexcept;

enum class FieldState : uint8_t {
  columned = 0,     // the field has a column
  source_only = 1,  // the field lives only in the stored source
};

// One synonym rule: terms are lowercase and trimmed, and may hold inner blanks.
struct SynRule {
  std::vector<std::string> from;
  std::vector<std::string> to;
  bool explicit_ = false;  // written with "=>"
};

// One mapped field.
struct FieldDef {
  std::string path;             // dotted path in the document
  std::string col;              // column name in the collection (colName of path)
  std::string method = "hnsw";  // vector index method: "hnsw", "ivf" or "flat"
  std::string quantize;         // "fp16", "int8", "int4", "rabitq"; empty = none
  std::string embed_model;
  std::string analyzer = "standard";
  bool analyzer_given = false;  // named by the mapping, so an index "default" does not replace it
  std::vector<std::string> copy_to;
  std::vector<SynRule> syns;
  std::string embed_source;  // member holding the text to embed; empty = no embedding
  std::optional<std::vector<std::string>> zfilters_override;
  std::optional<std::string> tok_extra;
  std::optional<std::string> tok_override;
  std::vector<std::string> stops;
  int32_t hnsw_ef_construction = 128;
  uint32_t dims = 0;
  int32_t hnsw_m = 24;
  int32_t ef_search = 0;  // 0 = not set
  bool join_tokens = false;
  bool reverse_tokens = false;
  uint8_t edge_max = 0;
  SpaceType space_type = SpaceType::l2;
  uint8_t shingle_max = 0;
  uint8_t edge_min = 0;
  uint8_t shingle_min = 0;
  bool is_array = false;
  bool embed_image = false;
  // A field of a parent's "fields" (title.keyword): it reads its parent's value.
  bool sub_field = false;
  // "ignore_malformed" of the field, else of the index ("index.mapping.ignore_malformed"):
  // a value the field cannot hold is kept in the source only instead of refusing the document.
  std::optional<bool> ignore_malformed;
  // "ignore_above" of a keyword field: a value of more characters stays in the source but is
  // not indexed (no column value), so exact queries, sorts and aggregations do not see it.
  std::optional<std::uint32_t> ignore_above;
  FieldState state = FieldState::columned;
  OsType os_type = OsType::unknown;
  std::string type_name;  // the mapping's "type" as written (unsigned_long, half_float, ...)
  std::string format;     // a date field's "format" as written; dates are read as ISO-8601
  // The analyzer of a text field's full-text index (see bindAnalyzers); nullptr until bound.
  // Shared for the process's lifetime, never freed.
  const store::TextAnalyzer* text_analyzer = nullptr;
  // Set when an earlier field of the table has the same column name (the same path reached
  // twice, as a dotted member name and through nesting): that earlier field owns the column,
  // and this one neither adds a column nor writes one.
  bool dup_col = false;

  // The field has a column of its own in the collection.
  bool hasColumn() const {
    return state == FieldState::columned && os_type != OsType::unknown && !dup_col;
  }
};

class MappedPaths;

// The fields of a mapping in mapping order (depth first, each field followed by its
// sub-fields).
struct FieldTable {
  std::vector<FieldDef> fields;
  // Set when some object of the mapping keeps new fields out ("dynamic" false, "runtime" or
  // "strict"): the paths of the mapping, which tell the values no query may find (those the
  // mapping does not name, under such an object; they stay in the stored source). Borrowed from
  // the metadata snapshot that holds this table.
  const MappedPaths* kept_out = nullptr;

  // The first field whose path equals `path` byte for byte; nullptr when none does.
  [[nodiscard]] const FieldDef* byPath(std::string_view path) const;
};

// Column names the collection reserves for the stored document.
inline constexpr std::string_view kSourceCol = "_source";
inline constexpr std::string_view kSeqCol = "_seq";
inline constexpr std::string_view kVersionCol = "_version";

// Whether full-text indexes are created on first use rather than with the column; written
// once at start-up from "zvec.lazy-fts".
inline std::atomic<bool> lazy_fts{true};

// Reads a mapping. Not an object, or no "properties": an empty table. A "properties" that is
// not an object, a property that is not an object, a vector without a usable dimension (an
// integer from 1 to kMaxVectorDims), a
// field named like a reserved column or an empty field name: BadMapping.
[[nodiscard]] std::expected<FieldTable, Err> parseMappings(const json::Value& mappings);

// Appends the fields of one properties object (recursive) with paths under `prefix` (empty
// at the top). Used by parseMappings and by mapping changes that add properties; callers
// that append to an existing table call markDuplicateColumns afterwards.
[[nodiscard]] std::expected<void, Err> walkProperties(std::vector<FieldDef>& out,
                                                      const json::Object& properties,
                                                      std::string_view prefix);

// How many fields a mapping defines, counted as clients of the REST API expect: every
// member of every "properties" object (objects included) and every sub-field.
[[nodiscard]] uint64_t countMappedFields(const json::Value& mappings);

// The most dimensions a vector field may have: the vector store's own bound.
inline constexpr int64_t kMaxVectorDims = 65536;

// Most fields an index may map unless its settings say otherwise.
inline constexpr int64_t kDefaultTotalFieldsLimit = 1000;
// The default cap of every index's own limit ("index.max-total-fields").
inline constexpr int64_t kDefaultMaxTotalFields = 10000;

// "index.mapping.total_fields.limit" of index settings (flat, nested or mixed, with or
// without the "index." prefix); nothing when absent, negative or not an integer.
[[nodiscard]] std::optional<int64_t> totalFieldsSetting(const json::Value& settings);
// totalFieldsSetting, or the default without one.
[[nodiscard]] int64_t totalFieldsLimit(const json::Value& settings);

// Gives every field whose mapping does not say "ignore_malformed" the index's own
// "index.mapping.ignore_malformed" (true or "true"; else false).
void applyIgnoreMalformed(std::vector<FieldDef>& fields, const json::Value& settings);

// Whether `text` is longer, in characters (code points), than the field's ignore_above.
[[nodiscard]] bool ignoredAbove(const FieldDef& f, std::string_view text) noexcept;

// Sets `dup_col` on every field whose column name an earlier field already has.
void markDuplicateColumns(std::vector<FieldDef>& fields);

// The column name of a path. Bytes outside [A-Za-z0-9_], and a leading digit, are written as
// "_xHH_" with upper-case hex ("." becomes "_x2E_"), so a column name is always a plain
// identifier and no field name can change what a filter expression means.
[[nodiscard]] std::string colName(std::string_view path);

// The column schema: "_source", "_seq", "_version", then one column per field with a column.
[[nodiscard]] std::vector<store::FieldSpec> buildFieldSpecs(const FieldTable& table);

// The full-text index of a text column, from its analyzer and analysis overrides.
[[nodiscard]] store::IndexSpec ftsIndexSpec(const FieldDef& f);
[[nodiscard]] std::string_view analyzerTokenizer(std::string_view analyzer);
[[nodiscard]] std::vector<std::string> analyzerFilters(std::string_view analyzer);
// "fp16", "int8", "int4", "rabitq" name their quantisation; anything else is none.
[[nodiscard]] store::Quantize quantizeOf(std::string_view name);

// ---- text analysis --------------------------------------------------------------------------

// The built-in English stopwords, in order.
inline constexpr std::array<std::string_view, 33> ENGLISH_STOPS = {
    "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
    "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
    "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};

// Fills the analysis options of the text fields from the index settings ("analysis", or
// "index"."analysis"). Settings of the wrong shape are skipped; nothing fails but memory.
// A text field naming the built-in analyzer "keyword" (and no custom analyzer of that name)
// is analysed like a custom analyzer on the keyword tokenizer: the whole value is one term.
inline constexpr std::string_view kKeywordAnalyzer = "keyword";
// A pattern analyzer (the built-in one, or one of type "pattern") cuts text between the
// matches of its pattern, this one unless it names another.
inline constexpr std::string_view kPatternAnalyzer = "pattern";
inline constexpr std::string_view kDefaultPattern = "\\W+";
inline constexpr std::string_view kDefaultAnalyzer = "default";
void applyAnalysis(std::vector<FieldDef>& fields, const json::Value& settings);

// Appends the words of a "stopwords" setting, lowercased: an array of words or a text of
// comma-separated words, where "_english_" stands for ENGLISH_STOPS and "_none_" for none.
// `lower` false keeps the words as written, for terms that keep their case.
void appendStopwords(std::vector<std::string>& stops, const json::Value& v, bool lower = true);
// Why an "analysis" object cannot be honoured, naming the analyzer or filter: a pattern
// analyzer whose "pattern" is no regular expression the server reads, or stopwords it cannot
// read (a "stopwords_path", or a named list other than "_english_" and "_none_"); nothing when
// it can.
[[nodiscard]] std::optional<std::string> analysisRefusal(const json::Value& analysis);

// The analysis object of index settings ("analysis", or "index"."analysis"); null when there
// is none.
[[nodiscard]] const json::Object* analysisOf(const json::Value& settings);

// Whether `name` is an analyzer every index knows (those without analysis of their own here
// cut text as "standard" does) or one the index settings define.
[[nodiscard]] bool knowsAnalyzer(const json::Value* settings, std::string_view name);

// A rule text to a rule; nothing when either side has no terms.
[[nodiscard]] std::optional<SynRule> parseSynRule(std::string_view rule);
// Comma-separated terms, trimmed of blanks and tabs, lowercased, empty pieces dropped.
[[nodiscard]] std::vector<std::string> splitTerms(std::string_view text);
// An integer setting: integers as they are, floats truncated, decimal strings parsed;
// anything else (or a string that does not parse) gives `def`.
[[nodiscard]] int64_t settingInt(const json::Value* v, int64_t def);

// Token bytes of analysis: ASCII letters and digits, "_", and every byte from 0x80 up.
[[nodiscard]] constexpr bool isTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// Edge n-grams, shingles or reversal apply to the field (keyword joining is tested apart).
[[nodiscard]] bool hasExpansion(const FieldDef& f);
// The piece of a value that a keyword-joined field (join_tokens) indexes as one term, as the
// value writes it: blanks trimmed at both ends, none when nothing is left. Its blanks become
// "_" in the term.
[[nodiscard]] std::vector<std::string_view> keywordPieces(std::string_view text);

// One piece of a rewritten text: its bytes as the full-text column holds them, and the bytes
// [start, end) of the original text it came from.
struct TextPiece {
  std::string text;
  uint32_t start = 0;
  uint32_t end = 0;
};

// The pieces a field that rewrites its text (keyword joining, an expansion) makes of `text`:
// its stopwords dropped, then the one rewrite. Joined by single blanks they are the text its
// full-text column holds.
[[nodiscard]] std::vector<TextPiece> rewrittenPieces(const FieldDef& f, std::string_view text);

// The one expansion that applies (joining, else reversal, else edge n-grams, else shingles);
// returns `text` itself when none does.
[[nodiscard]] std::string_view expandTokens(std::pmr::memory_resource& mr, const FieldDef& f,
                                            std::string_view text);

// Drops every non-token byte and every token equal to a stopword (ASCII case ignored); the
// kept tokens are joined by one space.
[[nodiscard]] std::string_view stripStopwords(std::pmr::memory_resource& mr, std::string_view text,
                                              const std::vector<std::string>& stops);

// Appends `word` to a full-text query string as one literal word: a backslash goes before
// every byte that is not a token byte, and before an operator word (AND, OR, NOT), so no
// operator, mark, group, phrase, field prefix, boost, prefix or fuzzy mark can come from it.
void appendQsWord(std::string& out, std::string_view word);

// A match text for a field with expansions: stopwords removed, expanded, and with the
// and-operator its parts joined by " AND ".
[[nodiscard]] std::string_view expandedQueryString(std::pmr::memory_resource& mr, const FieldDef& f,
                                                   std::string_view text, store::FtsOperator op);

// ---- one analysis of text -------------------------------------------------------------------
//
// Every road that cuts a text field's text into words goes through these: indexing, match
// queries and the clause counts of their minimum_should_match, the per-document evaluator,
// _analyze, aggregations on text, highlights, suggestions and the dialects' text filters. So
// the same text gives the same terms everywhere, and they are the terms the field's full-text
// index holds: the field's rewrites (stopwords, the one expansion) and then the store's own
// analyzer with the field's tokenizer and filters.
//
// A null field, or one that is not text, is analysed as a text field with the default
// analyzer ("standard": Unicode word boundaries, lowercase, ASCII folding), as an unmapped
// string would be if it were mapped as text.

using TextToken = store::TextAnalyzer::Token;

// The text a text field's full-text column stores for `text`: stopwords removed, then the one
// expansion; `text` itself when neither applies.
[[nodiscard]] std::string_view indexedText(std::pmr::memory_resource& mr, const FieldDef& f,
                                           std::string_view text);

// The store's analyzer for a full-text index description, created once per description and
// kept for the process's lifetime; nullptr when the store refuses the description.
[[nodiscard]] const store::TextAnalyzer* analyzerFor(const store::FtsIndex& spec);

// The analyzer of `f`'s full-text index (bound, else looked up), or the default analyzer.
[[nodiscard]] const store::TextAnalyzer& textAnalyzer(const FieldDef* f);

// Binds each text field to its analyzer; run once the analysis options are final.
void bindAnalyzers(std::vector<FieldDef>& fields);

namespace detail {
using TokenFn = bool (*)(void* ctx, const TextToken& t);
void walkTokens(const FieldDef* f, std::string_view text, TokenFn fn, void* ctx);
}  // namespace detail

// Calls fn(const TextToken&) -> bool for each term of `text` as the field indexes it, in order,
// until it returns false. Offsets are byte offsets into `text`; where the field rewrote the
// text first, they are those of the same bytes found again in `text` (a term a rewrite made
// up, such as a shingle, gets the offsets of the last one found).
template <class F>
void forEachToken(const FieldDef* f, std::string_view text, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  detail::walkTokens(
      f, text, [](void* ctx, const TextToken& t) { return (*static_cast<Fn*>(ctx))(t); }, &fn);
}

// The terms of `text` as the field indexes it, in order (repeats kept).
[[nodiscard]] std::vector<std::string> analyzeText(const FieldDef* f, std::string_view text);

// The distinct terms of a query text, in order of first occurrence.
[[nodiscard]] std::vector<std::string> queryTerms(const FieldDef* f, std::string_view text);

// One clause of a match query: the terms at one position, any one of which satisfies it (a
// term and its synonyms).
using QueryClause = std::vector<std::string>;

// The clauses a match query on the field has (one: a term query; several: what an operator and
// minimum_should_match count): one per position of the text's terms, a repeated term as often
// as it occurs.
[[nodiscard]] std::vector<QueryClause> queryClauses(const FieldDef* f, std::string_view text);

// A single word as the field's filters leave it, without cutting and without stemming: how
// term, prefix, wildcard and fuzzy words meet the indexed terms (Unicode lowercasing and
// folding where the field has them). Empty when nothing is left of it.
[[nodiscard]] std::string normalizeTerm(const FieldDef* f, std::string_view word);

}  // namespace kvl::index::mapping
