// server::evals — evaluation runs: one stored set measured against the local engine and,
// optionally, a baseline server that answers the same search requests.
//
// A run searches the first kMaxQueries queries of the set one after another on the calling
// thread, scores each local top 10 against the query's graded judgments (NDCG at 10) and, with
// a baseline, against the baseline's top 10 (overlap at 10, top-1 agreement). The report holds
// one result per searched query, a summary, and the summary metrics that fell by more than
// kRegressionDrop since the previous run; the summary is then appended to the set's history.
// No value in a report or in the history is ever NaN or infinite: such a metric is left out.
//
// Thread-safety: runs may proceed at once on different threads; each touches the store only
// for three short accesses (read the set, read the previous summary, append the run) and never
// holds its lock during a search or a baseline call.
// Ownership: the report and every id list live in the arena passed in. The baseline's key is
// only sent as a header: it is never stored, logged or put in the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "api/jsonutil.h"
#include "server/evals/store.h"
#include "server/migrate/source.h"

namespace kvl::engine::local {
class Engine;
}

namespace kvl::server::evals {

enum class RunErr : std::uint8_t {
  SetNotFound,  // no such set, or one without a "queries" array
};

inline constexpr std::size_t kMaxQueries = 200;
inline constexpr std::size_t kTopK = 10;
inline constexpr double kRegressionDrop = 0.05;
inline constexpr std::uint32_t kBaselineTimeoutMs = 30000;
inline constexpr std::size_t kBaselineMaxBytes = std::size_t{64} << 20;

struct RunInput {
  Store& store;
  engine::local::Engine& engine;
  std::string_view set_name;
  const migrate::Source* baseline = nullptr;  // none: local measures only
};

// The report {"set","ran_at_ms","summary","regressions","results"}. A history entry that
// cannot be written is logged; the report is returned all the same. An exhausted arena
// throws std::bad_alloc.
[[nodiscard]] std::expected<json::Value, RunErr> run(std::pmr::memory_resource& arena,
                                                     const RunInput& in);

// The "_id" texts of a search answer's "hits"."hits", in order; entries that are not objects
// or lack a text "_id" are skipped. Empty for an answer of any other shape.
[[nodiscard]] std::pmr::vector<std::string_view> idsOf(std::pmr::memory_resource& arena,
                                                       const json::Value& answer);

// Agreement of two rankings over their first kTopK ids: the share of a's leading ids found
// among b's leading ids, over the longer of the two cut lists. Two empty lists agree fully
// (1.0); exactly one empty list not at all (0.0).
[[nodiscard]] double overlapAtK(std::span<const std::string_view> a,
                                std::span<const std::string_view> b);

// NDCG at kTopK of `ranked` against `judgments` (an object from document id to numeric grade,
// gain 2^g - 1, discount log2(rank + 1)). A grade that is not a number, or whose gain is not
// finite, counts as no grade. Nothing when no grade is left, the ideal DCG is 0, or the result
// is not finite.
[[nodiscard]] std::optional<double> ndcgAtK(std::span<const std::string_view> ranked,
                                            const json::Value& judgments);

struct Regression {
  std::string_view metric;
  double previous = 0;
  double current = 0;
};
// The metrics of `current` ("avg_overlap_at_10", then "avg_ndcg_at_10") that are numbers in
// both summaries and fell by more than kRegressionDrop. `previous` may be any value.
[[nodiscard]] std::pmr::vector<Regression> regressions(std::pmr::memory_resource& arena,
                                                       const std::optional<json::Value>& previous,
                                                       const json::Value& current);

}  // namespace kvl::server::evals
