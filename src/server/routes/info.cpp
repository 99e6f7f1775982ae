// Info and monitoring endpoints: what clients call to learn what they talk to. A node serves
// one shard per index without replicas, so shard counts are constants; the cat listing shows
// the size of each index's files on disk, the statistics show 0.
#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "cluster/cluster.h"
#include "fsx.h"
#include "index/metastore.h"
#include "server/routes.h"
#include "server/security.h"
#include "sync.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
using engine::local::Engine;

namespace {

std::string_view fmtArena(std::pmr::memory_resource& arena, std::string_view s) {
  return json::copyText(arena, s);
}

// Listings show a scoped key only the indexes it may read, and count only those: the names
// and sizes of other indexes are theirs too.
bool visible(const security::ApiKey* key, std::string_view index) {
  return key == nullptr || security::allows(*key, index, false);
}

}  // namespace

json::Value oneSucceeded(std::pmr::memory_resource& arena) {
  json::Value n = json::obj(arena);
  add(n, "total", json::int_(1));
  add(n, "successful", json::int_(1));
  add(n, "failed", json::int_(0));
  return n;
}

std::expected<std::vector<IndexInfo>, engine::local::Err> listIndices(
    Engine& eng, std::pmr::memory_resource& arena) {
  std::vector<IndexInfo> out;
  for (const std::string& name : eng.indexNames()) {
    auto st = eng.acquire(name);
    if (!st) continue;  // deleted since the names were taken
    // The pin goes on every way out, also when the arena runs out below.
    IndexInfo info{.name = fmtArena(arena, (*st)->name), .uuid = fmtArena(arena, (*st)->uuid)};
    if (auto docs = (*st)->coll.docCount()) {
      info.docs = *docs;
    } else {
      // Listed as unable to answer, never as empty.
      info.unavailable =
          fmtArena(arena, "engine error: " + engine::local::publicErrorText(docs.error().text));
      info.status = "unavailable";
    }
    out.push_back(info);
  }
  for (const auto& u : eng.unopenedIndices(arena)) {
    out.push_back({.name = u.name,
                   .uuid = u.uuid,
                   .unavailable = u.reason,
                   .status = u.recovering
                                 ? std::string_view("recovering")
                                 : fmtArena(arena, fmt::format("failed_to_open:{}", u.error)),
                   .recovering = u.recovering});
  }
  return out;
}

void handleRoot(const Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp) {
  json::Value v = json::obj(arena);
  if (ctx.es8) {
    add(v, "number", json::str("8.15.0"));
    add(v, "build_flavor", json::str("default"));
  } else {
    add(v, "distribution", json::str("opensearch"));
    add(v, "number", json::str(ctx.compat_version));
  }
  add(v, "build_type", json::str("tar"));
  add(v, "build_hash", json::str("korvanel-index-server"));
  add(v, "build_date", json::str("2026-01-01T00:00:00.000000000Z"));
  add(v, "build_snapshot", json::boolean(false));
  add(v, "lucene_version", json::str("9.12.1"));
  add(v, "minimum_wire_compatibility_version", json::str(ctx.es8 ? "7.17.0" : "7.10.0"));
  add(v, "minimum_index_compatibility_version", json::str("7.0.0"));
  json::Value root = json::obj(arena);
  add(root, "name", json::str(ctx.node_name));
  add(root, "cluster_name", json::str(ctx.cluster_name));
  add(root, "cluster_uuid", json::str(ctx.engine->cluster_uuid));
  add(root, "version", v);
  add(root, "tagline",
      json::str(ctx.es8 ? "You Know, for Search"
                        : "The OpenSearch Project: https://opensearch.org/"));
  sendJson(arena, rsp, 200, root);
}

void handleHealth(const Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp) {
  json::Value v = json::obj(arena);
  add(v, "status", json::str("ok"));
  add(v, "server", json::str("Korvanel Index Server"));
  add(v, "version", json::str("1.3.1"));
  add(v, "engine", json::str(ctx.engine_version));
  // Live all along; while indexes are still being opened after a start it says how many, so a
  // supervisor can tell a node that serves everything from one that is getting there.
  if (const size_t recovering = ctx.engine->recoveringCount(); recovering > 0)
    add(v, "indices_recovering", json::int_(static_cast<int64_t>(recovering)));
  sendJson(arena, rsp, 200, v);
}

void handleNodes(const Ctx& ctx, std::pmr::memory_resource& arena,
                 std::optional<std::string_view> host, http::Responder rsp) {
  std::string_view addr = host.value_or("");
  if (addr.empty()) {
    addr = "127.0.0.1:9200";
  } else if (addr.find(':') == std::string_view::npos) {
    addr = fmtArena(arena, fmt::format("{}:9200", addr));
  }
  const std::string_view host_part = addr.substr(0, addr.find(':'));
  json::Value http = json::obj(arena);
  json::Value bound = json::arr(arena);
  bound.arrayRef().push_back(json::str(addr));
  add(http, "bound_address", bound);
  add(http, "publish_address", json::str(addr));
  add(http, "max_content_length_in_bytes", json::int_(104857600));
  json::Value roles = json::arr(arena);
  for (auto r : {"cluster_manager", "data", "ingest"}) roles.arrayRef().push_back(json::str(r));
  json::Value node = json::obj(arena);
  add(node, "name", json::str(ctx.node_name));
  add(node, "version", json::str(ctx.compat_version));
  add(node, "build_type", json::str("tar"));
  add(node, "build_hash", json::str("korvanel-index-server"));
  add(node, "host", json::str(host_part));
  add(node, "ip", json::str(host_part));
  add(node, "transport_address", json::str(fmtArena(arena, fmt::format("{}:9300", host_part))));
  add(node, "roles", roles);
  add(node, "http", http);
  json::Value nodes = json::obj(arena);
  add(nodes, ctx.node_name, node);
  json::Value v = json::obj(arena);
  add(v, "_nodes", oneSucceeded(arena));
  add(v, "cluster_name", json::str(ctx.cluster_name));
  add(v, "nodes", nodes);
  sendJson(arena, rsp, 200, v);
}

json::Value statsBlk(std::pmr::memory_resource& arena, uint64_t docs) {
  json::Value d = json::obj(arena);
  add(d, "count", json::int_(static_cast<int64_t>(docs)));
  add(d, "deleted", json::int_(0));
  json::Value store = json::obj(arena);
  add(store, "size_in_bytes", json::int_(0));
  json::Value b = json::obj(arena);
  add(b, "docs", d);
  add(b, "store", store);
  return b;
}

void handleStats(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::optional<std::string_view> index, const security::ApiKey* key) {
  auto list = listIndices(eng, arena);
  if (!list) {
    rsp.json(500, http::kOutOfMemoryBody);
    return;
  }
  json::Value indices = json::obj(arena);
  uint64_t sum = 0;
  for (const IndexInfo& i : *list) {
    if ((index && *index != i.name) || !visible(key, i.name)) continue;
    // An index that cannot answer has no statistics: asked for by name, it says why.
    if (!i.unavailable.empty()) {
      if (index) return sendBuilt(arena, rsp, em::indexUnavailable(arena, *index, i.unavailable));
      continue;
    }
    json::Value e = json::obj(arena);
    add(e, "uuid", json::str(i.uuid));
    add(e, "primaries", statsBlk(arena, i.docs));
    add(e, "total", statsBlk(arena, i.docs));
    add(indices, i.name, e);
    sum += i.docs;
  }
  if (index && indices.objectRef().empty())
    return sendBuilt(arena, rsp, em::indexNotFound(arena, *index));
  json::Value all = json::obj(arena);
  add(all, "primaries", statsBlk(arena, sum));
  add(all, "total", statsBlk(arena, sum));
  json::Value v = json::obj(arena);
  add(v, "_shards", oneSucceeded(arena));
  add(v, "_all", all);
  add(v, "indices", indices);
  sendJson(arena, rsp, 200, v);
}

namespace {

// What the cluster health answer counts, looked at once.
struct HealthLook {
  int64_t active = 0;      // indexes that answer
  int64_t recovering = 0;  // indexes still being opened after a start
  int64_t red = 0;         // indexes that failed to open or cannot count
  int64_t nodes = 1;
  bool yellow = false;  // a node of the cluster is down or behind
  // 2 green, 1 yellow, 0 red: an index that cannot answer yet makes it red.
  [[nodiscard]] int rank() const { return red + recovering > 0 ? 0 : yellow ? 1 : 2; }
};

HealthLook lookAtHealth(const Ctx& ctx, bool routed) {
  HealthLook h;
  std::pmr::monotonic_buffer_resource mr;
  if (auto list = listIndices(*ctx.engine, mr)) {
    for (const IndexInfo& i : *list) {
      (i.unavailable.empty() ? h.active : i.recovering ? h.recovering : h.red) += 1;
    }
  }
  // A stand-alone node is one healthy node. In a cluster the count and the colour are the
  // cluster's (see Cluster::healthFigures); a node that is down or behind makes it yellow.
  if (ctx.cluster != nullptr) {
    const auto f = ctx.cluster->healthFigures(routed);
    h.nodes = static_cast<int64_t>(f.nodes);
    h.yellow = !f.green;
  }
  return h;
}

constexpr std::string_view kStatusNames[] = {"red", "yellow", "green"};
constexpr uint64_t kHealthWaitDefaultNs = uint64_t{30} * 1000000000;
constexpr uint32_t kHealthRecheckMs = 100;

}  // namespace

void handleClusterHealth(const Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                         bool routed, std::string_view query) {
  // "wait_for_status" holds the answer until the colour is reached or "timeout" (30 s) has
  // passed, as clients that wait for a restarted node to serve expect; the answer then says
  // whether it timed out, with status 408.
  int want = -1;
  if (const auto w = queryParam(query, "wait_for_status")) {
    for (int r = 0; r < 3; ++r)
      if (*w == kStatusNames[r]) want = r;
    if (want < 0) {
      return sendBuilt(arena, rsp,
                       em::illegalArgument(arena, "wait_for_status must be green, yellow or red"));
    }
  }
  const auto timeout = queryParam(query, "timeout");
  const uint64_t wait_ns =
      timeout ? parseDurationNs(*timeout).value_or(kHealthWaitDefaultNs) : kHealthWaitDefaultNs;
  const uint64_t start = sync::monotonicNs();
  HealthLook h = lookAtHealth(ctx, routed);
  bool timed_out = false;
  while (want >= 0 && h.rank() < want) {
    if (sync::monotonicNs() - start >= wait_ns) {
      timed_out = true;
      break;
    }
    sync::sleepMs(kHealthRecheckMs);
    h = lookAtHealth(ctx, routed);
  }
  const int64_t n = h.active;
  json::Value v = json::obj(arena);
  add(v, "cluster_name", json::str(ctx.cluster_name));
  // An index still being opened after a start is a primary that is not active yet.
  add(v, "status", json::str(kStatusNames[h.rank()]));
  add(v, "timed_out", json::boolean(timed_out));
  add(v, "number_of_nodes", json::int_(h.nodes));
  add(v, "number_of_data_nodes", json::int_(h.nodes));
  add(v, "discovered_master", json::boolean(true));
  add(v, "discovered_cluster_manager", json::boolean(true));
  add(v, "active_primary_shards", json::int_(n));
  add(v, "active_shards", json::int_(n));
  add(v, "relocating_shards", json::int_(0));
  add(v, "initializing_shards", json::int_(h.recovering));
  add(v, "unassigned_shards", json::int_(h.red));
  for (auto k : {"delayed_unassigned_shards", "number_of_pending_tasks",
                 "number_of_in_flight_fetch", "task_max_waiting_in_queue_millis"})
    add(v, k, json::int_(0));
  const int64_t all = n + h.red + h.recovering;
  add(v, "active_shards_percent_as_number",
      json::float_(all == 0 ? 100.0 : 100.0 * static_cast<double>(n) / static_cast<double>(all)));
  sendJson(arena, rsp, timed_out ? 408 : 200, v);
}

void handleClusterStats(const Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                        const security::ApiKey* key) {
  auto list = listIndices(*ctx.engine, arena);
  int64_t n = 0;
  uint64_t docs = 0;
  bool red = false;
  if (list) {
    for (const IndexInfo& i : *list) {
      if (!visible(key, i.name)) continue;
      ++n;
      docs += i.docs;
      red = red || !i.unavailable.empty();
    }
  }
  json::Value d = json::obj(arena);
  add(d, "count", json::int_(static_cast<int64_t>(docs)));
  json::Value idx = json::obj(arena);
  add(idx, "count", json::int_(n));
  add(idx, "docs", d);
  json::Value total = json::obj(arena);
  add(total, "total", json::int_(1));
  json::Value nodes = json::obj(arena);
  add(nodes, "count", total);
  json::Value v = json::obj(arena);
  add(v, "_nodes", oneSucceeded(arena));
  add(v, "cluster_name", json::str(ctx.cluster_name));
  add(v, "status", json::str(red ? "red" : "green"));
  add(v, "indices", idx);
  add(v, "nodes", nodes);
  sendJson(arena, rsp, 200, v);
}

void handleClusterSettings(std::pmr::memory_resource& /*arena*/, http::Responder rsp) {
  rsp.json(200, R"({"persistent":{},"transient":{},"defaults":{}})");
}

std::string_view humanBytes(std::pmr::memory_resource& arena, std::uint64_t bytes) {
  // The largest unit the size reaches, with one decimal cut (not rounded) and dropped when 0.
  constexpr std::pair<std::uint64_t, std::string_view> kUnits[] = {{std::uint64_t{1} << 50, "pb"},
                                                                   {std::uint64_t{1} << 40, "tb"},
                                                                   {std::uint64_t{1} << 30, "gb"},
                                                                   {std::uint64_t{1} << 20, "mb"},
                                                                   {std::uint64_t{1} << 10, "kb"}};
  for (const auto& [unit, suffix] : kUnits) {
    if (bytes < unit) continue;
    const auto tenths =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes) * 10 / unit);
    if (tenths % 10 == 0) return fmtArena(arena, fmt::format("{}{}", tenths / 10, suffix));
    return fmtArena(arena, fmt::format("{}.{}{}", tenths / 10, tenths % 10, suffix));
  }
  return fmtArena(arena, fmt::format("{}b", bytes));
}

std::string_view catValue(std::pmr::memory_resource& arena, std::string_view column,
                          const IndexInfo& info, std::uint64_t store_bytes, bool catching_up) {
  const bool red = !info.unavailable.empty();
  if (column == "health") return red ? "red" : catching_up ? "yellow" : "green";
  if (column == "status") return info.status;
  if (column == "index") return info.name;
  if (column == "uuid") return info.uuid;
  if (column == "pri") return "1";
  if (column == "rep") return "0";
  // An index that cannot answer has no count: unknown, never 0.
  if (column == "docs.count") return red ? "-" : fmtArena(arena, fmt::format("{}", info.docs));
  if (column == "docs.deleted") return "0";
  // One copy of every index: the primary's files are all the files.
  if (column == "store.size" || column == "pri.store.size") return humanBytes(arena, store_bytes);
  return "-";
}

void handleCatIndices(const Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp) {
  Engine& eng = *ctx.engine;
  const bool catching_up = ctx.cluster != nullptr && ctx.cluster->catchingUp();
  auto list = listIndices(eng, arena);
  if (!list)
    return sendBuilt(
        arena, rsp,
        em::make(arena,
                 {.status = 500, .type = "korva_nel_engine_exception", .reason = "engine error"}));
  const std::string_view query = req.query();
  const bool as_json = queryParam(query, "format") == std::optional<std::string_view>("json");
  std::string_view cols =
      "health,status,index,uuid,pri,rep,docs.count,docs.deleted,store.size,pri.store.size";
  if (auto h = queryParam(query, "h")) {
    auto d = urlDecode(arena, *h);
    if (!d) {
      rsp.json(500, http::kOutOfMemoryBody);
      return;
    }
    cols = *d;
  }
  std::vector<std::string_view> columns;
  for (size_t i = 0;;) {
    const size_t c = cols.find(',', i);
    columns.push_back(cols.substr(i, c == std::string_view::npos ? c : c - i));
    if (c == std::string_view::npos) break;
    i = c + 1;
  }
  // Walking an index's files costs a directory listing per folder: only when a size is shown.
  const bool sizes = std::ranges::any_of(
      columns, [](std::string_view c) { return c == "store.size" || c == "pri.store.size"; });
  json::Value rows = json::arr(arena);
  std::pmr::string text(&arena);
  for (const IndexInfo& info : *list) {
    if (!visible(req.key, info.name)) continue;
    const std::uint64_t bytes = sizes ? fsx::treeBytes(index::metastore::indexDir(
                                            {.data_dir = eng.data_dir, .uuid = info.uuid}))
                                      : 0;
    if (as_json) {
      json::Value row = json::obj(arena);
      for (auto c : columns)
        if (row.objectRef().find(c) == nullptr)
          add(row, c, json::str(catValue(arena, c, info, bytes, catching_up)));
      rows.arrayRef().push_back(row);
    } else {
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) text.push_back(' ');
        text.append(catValue(arena, columns[i], info, bytes, catching_up));
      }
      text.push_back('\n');
    }
  }
  if (as_json) return sendJson(arena, rsp, 200, rows);
  rsp.raw(200, "text/plain; charset=utf-8", text);
}

}  // namespace kvl::server::routes
