// The width of graph k-NN searches, and the one nearest-neighbour entry of the vector-database
// dialects: their searches take the width, the limits and the deadline the main port's k-NN
// searches take, so an index answers the same on every port.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "engine/local.h"
#include "index/settings.h"
#include "search/executor.h"
#include "search/executor/scan.h"
#include "search/executor/scan_counters.h"
#include "store/zvec.h"

namespace kvl::search::executor {

namespace zv = store;

namespace {

// A decimal 32-bit integer from a whole text, or from an integer that fits.
std::optional<std::int32_t> efValue(const json::Value& v) noexcept {
  if (v.isInt()) {
    const std::int64_t n = v.intValue();
    if (n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(n);
  }
  if (v.isString()) {
    const std::string_view t = v.textValue();
    std::int32_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> settingsEfSearch(const json::Value& settings) noexcept {
  const json::Value* ef = index::settings::find(settings, "knn.algo_param.ef_search");
  if (ef == nullptr) return std::nullopt;
  return efValue(*ef);
}

std::int32_t efForDim(std::int32_t base, std::size_t dim) noexcept {
  if (base <= 0 || dim < 385) return base;
  // Longer vectors need a wider candidate list for the same recall; bounded so one query
  // cannot ask the graph walk for an unbounded list.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(dim) * base / 384;
  const std::int64_t limit = std::min<std::int64_t>(std::int64_t{4} * base, 2048);
  return static_cast<std::int32_t>(
      scaled < static_cast<unsigned __int128>(limit) ? static_cast<std::int64_t>(scaled) : limit);
}

KnnEfChoice chooseKnnEf(const json::Value& settings, const KnnEfAsk& ask) noexcept {
  if (ask.request > 0) return {.ef = ask.request, .source = "request"};
  if (ask.field > 0) return {.ef = ask.field, .source = "field"};
  if (auto from_settings = settingsEfSearch(settings)) {
    return {.ef = *from_settings, .source = "index setting"};
  }
  const std::int32_t base =
      ask.scale_dim == 0 ? ask.server_default : efForDim(ask.server_default, ask.scale_dim);
  return {.ef = base, .source = "server default"};
}

KnnEfAsk knnEfAsk(const planner::KnnPlan& p, std::int32_t ef_default) noexcept {
  return {.field = p.ef, .server_default = ef_default, .scale_dim = p.vector.size()};
}

KnnEfChoice chooseKnnEf(const json::Value& settings, const planner::KnnPlan& p,
                        std::int32_t ef_default) noexcept {
  return chooseKnnEf(settings, knnEfAsk(p, ef_default));
}

KnnEfChoice knnWidth(const json::Value& settings, const KnnEfAsk& ask, bool is_hnsw,
                     std::int32_t topk) noexcept {
  if (!is_hnsw) return {.ef = 0, .source = "not a graph"};
  KnnEfChoice c = chooseKnnEf(settings, ask);
  c.ef = std::max(c.ef, topk);
  return c;
}

std::uint64_t deadlineAfter(std::uint64_t timeout_s) {
  if (timeout_s == 0) return 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
         timeout_s * 1000000000u;
}

SearchOpts limitedOpts(const Limits& limits, std::uint64_t timeout_s, sync::ClientProbe client) {
  SearchOpts o;
  o.deadline_ns = static_cast<__int128>(deadlineAfter(timeout_s));
  o.client = client;
  o.limits = limits;
  return o;
}

std::expected<KnnHits, Error> knnSearch(engine::local::IndexState& st,
                                        std::pmr::memory_resource& mr, const KnnRequest& q,
                                        const SearchOpts& opts) {
  const index::mapping::FieldDef& f = *q.field;
  if (deadlinePassed(opts)) {
    bumpCounter(scan_counters.timeouts);
    return std::unexpected(Err::Timeout);
  }
  // The server's bound on how many matches one search collects holds for every port.
  const auto cap = static_cast<std::int32_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(opts.limits.topk_cap, 1), std::numeric_limits<std::int32_t>::max()));
  const std::int32_t k = std::clamp(q.k, 1, cap);
  KnnHits out(mr);
  out.ef = knnWidth(
      st.snap().meta.settings,
      {.request = q.ef, .field = f.ef_search, .server_default = opts.limits.knn_ef_default},
      f.method == "hnsw", k);
  static constexpr std::string_view kSource[] = {index::mapping::kSourceCol};
  // Without sources no column is read at all: ids and scores come with every result.
  auto docs =
      st.coll.query({.vector = q.vector,
                     .field = std::string_view(f.col),
                     .filter = q.filter,
                     .output_fields = q.with_source ? std::span<const std::string_view>(kSource)
                                                    : std::span<const std::string_view>(),
                     .topk = k,
                     .ef = out.ef.ef});
  if (!docs) return std::unexpected(storeError(docs.error()));
  out.hits.reserve(docs->count());
  for (std::size_t i = 0; i < docs->count(); ++i) {
    if ((i + 1) % kDeadlineEvery == 0 && deadlinePassed(opts)) {
      bumpCounter(scan_counters.timeouts);
      return std::unexpected(Err::Timeout);
    }
    const zv::DocView d = docs->at(i);
    const auto id = d.pk(mr);
    if (!id) continue;
    KnnHit h{.id = *id, .raw = static_cast<double>(d.score())};
    if (q.with_source) h.source = d.getString(mr, index::mapping::kSourceCol.data());
    out.hits.push_back(h);
  }
  return out;
}

}  // namespace kvl::search::executor
