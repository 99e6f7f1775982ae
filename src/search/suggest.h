// search::suggest — spelling corrections for the "suggest" section of a search: the term
// suggester (per-word candidates with scores and frequencies) and the phrase suggester (the
// whole text with each word replaced by its best candidate).
//
// Candidates come from per-field dictionaries of the words stored in an index, built by
// reading up to 20,000 documents and kept in a Cache that hangs on the index state. The
// dictionaries of an index are dropped together when the index has changed and at least a
// minute has passed since the last drop; the next request builds them again.
//
// Thread-safety: a Cache serves any number of requests. Its mutex is held while a dictionary
// is looked up, dropped or built; candidates are searched after it is released. Dictionaries
// live in reference-counted generations: a request holds its generation (DictRef) until it is
// done, so a drop by another request never frees what is being read.
//
// Ownership: a Cache belongs to its index state and is freed with it. Results of `run` and
// `termOptions` live in the request arena.
//
// Lock order: the index's write_mu is taken only to create the cache, with no other lock
// held; Cache::mu is taken with no index lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "sync.h"

namespace kvl::engine::local {
struct IndexState;
}

namespace kvl::search::suggest {

namespace json = api::jsonutil;

enum class Err : std::uint8_t {
  Unsupported,   // not a term or phrase suggester, or no text
  BadField,      // no field, or a field the index does not map
  ScanFailed,    // the document iterator failed while building a dictionary
  TooManyWords,  // a text holds more than kMaxTextWords words
  Stopped,       // the caller's stop check said so (deadline passed or client gone)
};

// Build bounds.
inline constexpr std::size_t kMaxDocs = 20000;
inline constexpr std::size_t kMaxTextBytes = 65536;
inline constexpr std::size_t kMaxWords = 200000;
inline constexpr std::size_t kMinTokenBytes = 2;
inline constexpr std::size_t kMaxTokenBytes = 40;
// Dictionary words this long or longer are never candidates.
inline constexpr std::size_t kMaxCandidateBytes = 64;
inline constexpr std::int64_t kDropAfterMs = 60000;
// Every word of a text is compared with the whole dictionary (a few milliseconds each at the
// word cap), so the words of one text are bounded; a longer text is refused before any work.
inline constexpr std::size_t kMaxTextWords = 512;

// Asked before each word is corrected: true ends the request with Err::Stopped. May be empty.
using StopCheck = std::function<bool()>;

struct StrHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return boost::hash<std::string_view>()(s);
  }
};

// The distinct words of one field (texts in the generation's arena) and their counts, in
// no meaningful order.
struct Dict {
  std::vector<std::string_view> terms;
  std::vector<std::uint32_t> freqs;  // same order as terms
  boost::unordered_flat_set<std::string_view, StrHash> known;
};

// The dictionaries built since the last drop.
struct Generation {
  std::pmr::monotonic_buffer_resource arena;  // word texts; grows only under Cache::mu
  boost::unordered_flat_map<std::string, std::unique_ptr<Dict>, StrHash, std::equal_to<>> dicts;
};

// A dictionary handed to a request, valid while the reference is held.
struct DictRef {
  std::shared_ptr<const Generation> gen;
  const Dict* dict = nullptr;
};

struct Cache {
  sync::Mutex mu;                      // guards version, built_ms, gen and every dictionary build
  std::uint64_t version = UINT64_MAX;  // the index's mutation version at the last drop
  std::int64_t built_ms = 0;           // wall clock of the last drop
  std::shared_ptr<Generation> gen = std::make_shared<Generation>();

  // Test hook: the wall clock in milliseconds.
  std::int64_t (*now_ms)() = nullptr;
};

// The index's cache, created on first use (under the index's write_mu); nullptr when it
// cannot be allocated.
[[nodiscard]] Cache* cacheOf(engine::local::IndexState& st) noexcept;

struct TermParams {
  std::size_t size = 5;
  std::size_t prefix_length = 1;
  std::size_t min_word_length = 4;
  std::uint8_t max_edits = 2;
  bool always = false;  // also correct words the dictionary knows
};

struct Option {
  std::string_view text;
  double score = 0;
  std::uint32_t freq = 0;
};

struct Token {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string term;  // the word as the field's analysis gives it
};

// The words of a text as the analysis of the field `def` cuts them (null: the default text
// analysis), with the byte ranges they were cut from.
[[nodiscard]] std::vector<Token> tokenize(const index::mapping::FieldDef* def,
                                          std::string_view text);

// The optimal-string-alignment distance (insertions, deletions, substitutions and adjacent
// transpositions, each 1), or nothing when it exceeds `limit`.
[[nodiscard]] std::optional<std::size_t> editDistance(std::string_view a, std::string_view b,
                                                      std::size_t limit);

// Integer members of a suggester spec, clamped; anything else takes the default.
[[nodiscard]] TermParams parseTermParams(const json::Value& spec) noexcept;

// The candidates for one lower-cased word, best first (score, then frequency, then text).
[[nodiscard]] std::pmr::vector<Option> termOptions(std::pmr::memory_resource& mr, const Dict& dict,
                                                   const TermParams& p, std::string_view word);

// The string at a dotted path of a parsed source.
[[nodiscard]] std::optional<std::string_view> resolvePath(const json::Value& source,
                                                          std::string_view path);

// The field's dictionary, building it when needed; drops every dictionary first when the
// index changed and the last drop is a minute old.
[[nodiscard]] std::expected<DictRef, Err> ensureDict(Cache& cache, engine::local::IndexState& st,
                                                     const index::mapping::FieldDef& field);

// The answer of a "suggest" section: {NAME (or KIND#NAME when typed): [entries]}. Every text
// is checked against kMaxTextWords before any dictionary is built or read.
struct RunArgs {
  const json::Value* section = nullptr;
  bool typed = false;
  StopCheck stop{};
};
[[nodiscard]] std::expected<json::Value, Err> run(std::pmr::memory_resource& mr, Cache& cache,
                                                  engine::local::IndexState& st,
                                                  const RunArgs& args);

}  // namespace kvl::search::suggest
