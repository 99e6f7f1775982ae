// The limits a search runs under: how much a scan may read, how far totals are counted, how
// wide a graph search starts, how long a scroll lives. One struct travels from the
// configuration to the executor: the settings fill it, the route context holds it, and each
// search copies it into its options, so every default is written here and nowhere else.
//
// Thread-safety: a plain value; copies are independent.
#pragma once

#include <cstdint>

namespace kvl::search::executor {

struct Limits {
  // Documents a scan may read before the search is refused ("scan.max-docs").
  std::uint64_t scan_max_docs = 1'000'000;
  // Matches a sorted scan keeps for its page ("scan.topk-cap").
  std::uint64_t topk_cap = 100'000;
  // Aggregation buckets one search may build; below 1 there is no limit ("search.max-buckets").
  std::int64_t max_buckets = 65'535;
  // Clauses one request's queries may hold, counted over the whole tree: bool clauses at any
  // depth, the words of text queries, the members of filters aggregations; 0: no limit
  // ("search.max-clauses").
  std::uint64_t max_clauses = 1'024;
  // Clauses one search's "sort" may hold: every match keeps one key per clause, so the list
  // bounds the memory and time a sorted search takes per document; 0: no limit
  // ("search.max-sort-clauses").
  std::uint64_t max_sort_clauses = 64;
  // How far hits are counted before the total is given as a lower bound
  // ("index.track-total-hits").
  std::int32_t total_cap = 10'000;
  // The candidate-list width of a graph k-NN search when neither the field nor the index sets
  // one ("knn.ef-search").
  std::int32_t knn_ef_default = 600;
  // How long a scroll cursor lives when the request gives no keep-alive
  // ("scroll.default-ttl-s").
  std::uint64_t scroll_default_ttl_ns = std::uint64_t{300} * 1'000'000'000u;

  friend bool operator==(const Limits&, const Limits&) = default;
};

}  // namespace kvl::search::executor
