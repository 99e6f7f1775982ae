// GET /_metrics: the process, guard counters and per-index counts in the Prometheus text
// exposition format (0.0.4), computed afresh on every scrape.
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <span>

#include <fmt/format.h>

#include "server/metrics.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::routes {
using engine::local::Engine;

namespace {

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// One family: its optional HELP line, its TYPE line and one sample.
struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help{};  // empty: no HELP line
};

void head(std::pmr::string& out, const Family& f) {
  if (!f.help.empty()) fmt::format_to(std::back_inserter(out), "# HELP {} {}\n", f.name, f.help);
  fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", f.name, f.type);
}

// Appends a family built by `write`; one that cannot be allocated is left out whole and the
// scrape goes on without it.
template <class Write>
void family(std::pmr::string& out, Write&& write) {
  const size_t before = out.size();
  try {
    write();
  } catch (const std::bad_alloc&) {
    out.resize(before);  // shrinking never allocates
  }
}

template <class V>
void scalar(std::pmr::string& out, const Family& f, const V& value) {
  family(out, [&] {
    head(out, f);
    fmt::format_to(std::back_inserter(out), "{} {}\n", f.name, value);
  });
}

double cpuSeconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t processRssBytes() {
  constexpr int64_t kPage = 4096;
  std::ifstream in("/proc/self/statm");
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The second space-separated field is the resident page count.
  const size_t sp = text.find(' ');
  if (sp != std::string::npos) {
    const size_t start = sp + 1;
    const size_t end = std::min(text.find_first_of(" \n", start), text.size());
    const std::string_view field = std::string_view(text).substr(start, end - start);
    if (!field.empty()) {
      int64_t pages = 0;
      const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), pages);
      if (ec != std::errc{} || ptr != field.data() + field.size() || pages < 0 ||
          pages > INT64_MAX / kPage)
        return 0;
      return pages * kPage;
    }
  }
  // Without /proc the peak resident size is the closest figure at hand.
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0 || ru.ru_maxrss < 0) return 0;
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

void handleMetrics(const Ctx& ctx, std::pmr::memory_resource& arena, const security::ApiKey* key,
                   http::Responder rsp) {
  if (key != nullptr && key->role != security::Role::admin)
    return deny(arena, rsp, key->name, "the metrics endpoint");

  // Gathered before anything is written: the registry lock is held only while the names are
  // copied, and no lock at all while formatting.
  std::vector<Engine::IndexMetric> indexes;
  if (auto m = ctx.engine->indexMetrics(arena)) indexes = std::move(*m);
  uint64_t docs_total = 0;
  for (const auto& m : indexes) docs_total += m.docs;

  namespace mx = server::metrics;
  auto load = [](const auto& c) { return c.load(std::memory_order_relaxed); };
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);

  std::pmr::string out(&arena);
  try {
    out.reserve(4096 + indexes.size() * 192);
  } catch (const std::bad_alloc&) {
    // Families are appended one by one below; those that fit are still sent.
  }
  scalar(out, {"korvanel_up", "gauge", "1 when the server is serving."}, 1);
  scalar(out, {"korvanel_uptime_seconds", "gauge"}, (nowMs() - ctx.started_ms) / 1000);
  scalar(out, {"korvanel_rss_bytes", "gauge"}, processRssBytes());
  scalar(out, {"korvanel_cpu_cores", "gauge"}, cores > 0 ? cores : 0);
  scalar(out,
         {"korvanel_cpu_seconds_total", "counter", "Cumulative process CPU time (user+system)."},
         fmt::format("{:.3f}", cpuSeconds()));
  double loads[3] = {0, 0, 0};
  if (getloadavg(loads, 3) >= 1 && loads[0] >= 0)
    scalar(out, {"korvanel_load1", "gauge", "Host 1-minute load average."},
           fmt::format("{:.2f}", loads[0]));
  scalar(out, {"korvanel_cluster_mode", "gauge"}, ctx.cluster != nullptr ? 1 : 0);
  scalar(out, {"korvanel_fts_max_cols", "gauge"}, ctx.engine->fts_max_cols);
  scalar(out,
         {"korvanel_connections_active", "gauge", "In-flight connections across all listeners."},
         load(mx::conns_active));
  scalar(out,
         {"korvanel_connections_rejected_total", "counter",
          "Connections rejected at server.max-conns (503 backpressure)."},
         load(mx::conns_rejected_total));
  scalar(out,
         {"korvanel_request_timeouts_total", "counter",
          "Requests aborted by search.request-timeout-s (504)."},
         load(mx::request_timeouts_total));
  scalar(out,
         {"korvanel_request_budget_trips_total", "counter",
          "Requests refused for memory (429): over search.max-request-mb, or no room in "
          "search.max-total-request-mb."},
         load(mx::request_budget_trips_total));
  scalar(out,
         {"korvanel_too_many_buckets_total", "counter",
          "Requests rejected for exceeding search.max-buckets (400)."},
         load(mx::too_many_buckets_total));
  scalar(out,
         {"korvanel_fallback_iterator_scans_total", "counter",
          "Queries that fell to the uncapped per-doc iterator scan (fast-path ceiling crossed)."},
         load(mx::fallback_iterator_scans_total));
  scalar(out, {"korvanel_indices", "gauge"}, indexes.size());
  scalar(out, {"korvanel_docs_total", "gauge"}, docs_total);

  // Index names hold no character that needs escaping in a label value.
  auto perIndex = [&](const Family& f, auto value) {
    family(out, [&] {
      head(out, f);
      for (const auto& m : indexes)
        fmt::format_to(std::back_inserter(out), "{}{{index=\"{}\"}} {}\n", f.name, m.name,
                       value(m));
    });
  };
  perIndex({"korvanel_index_docs", "gauge", "Documents per index."},
           [](const Engine::IndexMetric& m) { return m.docs; });
  perIndex({"korvanel_index_segments", "gauge",
            "On-disk sealed segments per index (drives per-segment FTS memory)."},
           [](const Engine::IndexMetric& m) { return m.segments; });
  perIndex({"korvanel_index_fts_materialized_columns", "gauge",
            "Resident FTS column indexes per index (lazy FTS + fts-max-cols cap)."},
           [](const Engine::IndexMetric& m) { return m.fts_materialized; });

  rsp.raw(200, kExpositionType, out);
}

}  // namespace kvl::server::routes
