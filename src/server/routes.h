// server::routes — the OpenSearch-compatible REST API of the main port: the router, the
// rights of scoped API keys, the answer helpers, and the handlers of the info, document,
// index, mapping, bulk, search, alias and template endpoints.
//
// Thread-safety: one Ctx is built at start-up and shared read-only by every request thread;
// the template store serialises itself on its own mutex. Handlers keep no state between
// requests: everything they build lives in the request arena.
// Ownership: the Ctx, the engine and the template store outlive every request. Texts that
// handlers return or send live in the request arena.
// Lock order: TemplateStore::mu is a leaf (no engine lock is taken while it is held).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/bulk.h"
#include "api/error_mapper.h"
#include "api/jsonutil.h"
#include "engine/local.h"
#include "index/settings.h"
#include "search/executor/limits.h"
#include "server/http.h"
#include "sync.h"

namespace kvl::cluster::cluster {
class Cluster;
}
namespace kvl::server::inference {
struct Endpoint;
class Current;
}  // namespace kvl::server::inference
namespace kvl::server::migrate {
class Manager;
}
namespace kvl::server::evals {
class Store;
}
namespace kvl::server::dialects {
class Launcher;
}
namespace kvl::search::executor {
struct ScrollStore;
struct ScrollCaller;
struct SearchOpts;
struct KnnOverride;
struct EmbedFault;
struct EmbedHook;
}  // namespace kvl::search::executor

namespace kvl::server::routes {

namespace json = kvl::api::jsonutil;

enum class Err : uint8_t { OutOfMemory };

// Index templates by name, kept in memory and in "index_templates.json" of the data
// directory. Every change rewrites the whole file (temporary file, sync, rename). The engine
// reaches the store through `keeper()`: changes made through the REST API go through the
// engine, which logs them for the other nodes of a cluster and applies the ones they log.
class TemplateStore {
 public:
  struct Entry {
    std::string name;
    std::string raw;  // the body as JSON text
    bool operator==(const Entry&) const = default;
  };

  // A store loaded from data_dir; a missing or unreadable file starts it empty.
  [[nodiscard]] static std::unique_ptr<TemplateStore> init(std::string_view data_dir);

  [[nodiscard]] std::string path() const { return data_dir_ + "/index_templates.json"; }
  // no_space: not saved because the disk is full.
  enum class Change : uint8_t { done, missing, not_saved, no_space };
  // Replaces the body of `name` in place, or appends it; then rewrites the file. When the file
  // cannot be written the store is left as it was and the answer is not_saved (no_space).
  [[nodiscard]] Change put(std::string_view name, std::string_view raw);
  // Removes `name` and rewrites the file: missing when there was none; not_saved (and the
  // template kept in its place) when the file cannot be written.
  [[nodiscard]] Change del(std::string_view name);
  // Applies a change whole: `unset` names removed (one that is not there is no error), `set`
  // bodies stored in place or appended, in order; with `whole`, the store becomes exactly
  // `set`. The file is rewritten only when something changed; when it cannot be written the
  // store is left as it was (not_saved, no_space).
  [[nodiscard]] Change apply(const engine::local::TableChange& c);
  // The engine's view of this store; it must outlive the engine's use of it.
  [[nodiscard]] engine::local::TemplateKeeper keeper();
  [[nodiscard]] std::optional<std::string_view> get(std::pmr::memory_resource& arena,
                                                    std::string_view name);
  [[nodiscard]] std::vector<Entry> list();
  // The first template in store order whose "index_patterns" array holds a pattern that
  // matches the whole index name; parsed in the arena.
  [[nodiscard]] std::optional<json::Value> matchFor(std::pmr::memory_resource& arena,
                                                    std::string_view index);

 private:
  void load();
  // not_saved, no_space or done, logging a failure with its cause.
  [[nodiscard]] Change saveLocked();

  std::string data_dir_;
  sync::Mutex mu_;  // guards entries_ and the file
  std::vector<Entry> entries_;
};

// The console's record of recent write-like and search requests: the newest 64, each with its
// label ("METHOD /path", no query string) and the first 8 KiB of its body. Copies live on the
// process heap; a copy that cannot be made is simply not recorded.
class CaptureRing {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxBody = 8192;
  struct Entry {
    std::string path;
    std::string body;
  };
  void record(std::string_view label, std::string_view body);
  // The recorded requests, newest first.
  [[nodiscard]] std::vector<Entry> newestFirst() const;

 private:
  mutable std::mutex mu_;  // guards slots_, next_
  std::array<std::optional<Entry>, kSlots> slots_{};
  size_t next_ = 0;  // the slot the next recording writes
};

// The request-handling context, built once by start-up.
struct Ctx {
  std::string engine_version;
  engine::local::Engine* engine = nullptr;
  cluster::cluster::Cluster* cluster = nullptr;  // none on a stand-alone node
  search::executor::Limits limits;               // the configured search limits
  std::string cluster_name = "korvanel-index";
  search::executor::ScrollStore* scroll_store = nullptr;  // scroll cursors; none: no scrolls
  std::string node_name;
  int64_t started_ms = 0;
  uint64_t request_timeout_s = 0;
  std::string data_dir = "data";
  // "snapshot.allowed-paths": where fs snapshot repositories may lie; empty: not restricted.
  std::vector<std::string> snapshot_allowed_paths;
  TemplateStore* templates = nullptr;
  std::string compat_version = "2.19.0";
  // Ports of the dialect listeners by dialects::Kind, 0 when one is not running; kept current
  // by the launcher.
  std::array<std::atomic<uint16_t>, dialects::kKindCount> dialect_ports{};
  [[nodiscard]] uint16_t dialectPort(dialects::Kind k) const {
    return dialect_ports[static_cast<size_t>(k)].load(std::memory_order_relaxed);
  }
  bool es8 = false;
  bool auto_create = true;
  // The embedding and reranking service in force, shared with the engine and switchable at run
  // time from the console; none in a context built without one.
  inference::Current* inference = nullptr;
  CaptureRing captures;
  // Services of the console's admin API; none where this build has not got them.
  migrate::Manager* migrate_mgr = nullptr;
  evals::Store* eval_store = nullptr;
  dialects::Launcher* dialect_launcher = nullptr;

  // The embedding endpoint in force, held for as long as the caller keeps it; none when no
  // service is configured.
  [[nodiscard]] std::shared_ptr<const inference::Endpoint> inferenceEp() const;

  // The deadline of one search in wall-clock nanoseconds, 0 for none.
  [[nodiscard]] uint64_t deadlineNs() const;
};

// ---- entry points ------------------------------------------------------------------------

// The console in front of the router: its page and logo, the admin console API under
// "/_console/" and the recording of requests. True when the request was answered here.
[[nodiscard]] bool dispatchConsole(Ctx& ctx, std::pmr::memory_resource& arena,
                                   const http::Request& req, http::Responder rsp);

// Answers one request of the main port exactly once. Running out of memory before an
// answer was sent is answered 500 {"error":"out of memory","status":500} here.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);
// The console's migration API; `op` is the path after "/_console/migrate/". Admin only: the
// caller has checked the key.
void handleMigrate(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp, std::string_view op);

// The router proper; OutOfMemory when decoding a name or building an answer ran out.
[[nodiscard]] std::expected<void, Err> dispatchInner(Ctx& ctx, std::pmr::memory_resource& arena,
                                                     const http::Request& req, http::Responder rsp);

// The rights of the request's scoped key judged from its method and path alone, as the router
// judges them, so that a transport can refuse before it reads a body: the admin console API,
// the route's rule over the names in the path, the snapshot API. True when the request may go
// on (also where the body or a malformed path decides); otherwise the refusal has been sent.
// May throw std::bad_alloc.
[[nodiscard]] bool authorizeHead(Ctx& ctx, std::pmr::memory_resource& arena,
                                 const http::Request& req, http::Responder rsp);

// Refuses the admin console API to a scoped key that is not admin; true when refused (and
// answered).
[[nodiscard]] bool consoleRefused(std::pmr::memory_resource& arena, const http::Request& req,
                                  http::Responder rsp);

// ---- query string, path and rights ---------------------------------------------------------

// The raw value of the first `key` item of the query; "" for a bare key; none when absent.
[[nodiscard]] std::optional<std::string_view> queryParam(std::string_view query,
                                                         std::string_view key);
// Whether the first `key` item is bare, empty or "true".
[[nodiscard]] bool queryFlagTrue(std::string_view query, std::string_view key);
// A flag of the query string, strictly: bare or "true" is true, "false" false, absent
// `fallback`; any other value is the client's error (the reason of a 400).
[[nodiscard]] std::expected<bool, std::string> queryBool(std::string_view query,
                                                         std::string_view key, bool fallback);
// Percent-decodes "%XX" (a "+" stays "+"); text without "%" comes back as is.
[[nodiscard]] std::expected<std::string_view, Err> urlDecode(std::pmr::memory_resource& arena,
                                                             std::string_view text);

// Whether the route matched by (method, segments) changes data. Decided from the method and
// the route's action segment, so a document id that happens to read "_search" does not turn
// a write into a read.
struct PathSplit {
  std::string_view seg[4];
  size_t count = 0;  // 0..4, or 5 for more than four pieces
};
[[nodiscard]] PathSplit splitPath(std::string_view path);
[[nodiscard]] bool isMutation(std::string_view method, std::string_view path);

// A responder around another that holds a write's 2xx answer until the records the request
// logged are committed and applied (raft mode). When they are not: 504 "timeout_exception"
// (Cluster::kUnconfirmed: it may have been applied) once anything was logged or, in
// single-primary mode, when the node stood still while the write was under way and carried it
// out without logging it; 503 "write not committed to a quorum" only when nothing was (the
// write was not taken); in both modes a record the log refused for a full disk turns the
// answer into the engine's full-disk 500. Lives on the router's stack for one request, and
// holds a single primary's admission of the write until then.
struct CommitGate {
  cluster::cluster::Cluster* cl = nullptr;
  http::Responder inner{};
  // A single primary admitted the write (Cluster::admitOwnWrite): ended with the request.
  bool admitted = false;
  ~CommitGate();
  [[nodiscard]] http::Responder responder();
};

// The commit gate's verdict on this thread's tracked write (Cluster::finishWriteOutcome, which
// may wait for the commit): none when its success may go out, else what every port answers
// instead, each in its own error shape: for the log's disk trouble the engine's status and
// reason (500 "engine error: no space left on device" for a full disk), 504 with
// Cluster::kUnconfirmed for a logged write whose fate is open, else 503 "write not committed
// to a quorum". The reason lives in `arena` or is static.
struct WriteRefusal {
  uint16_t status = 503;
  std::string_view reason;
};
[[nodiscard]] std::optional<WriteRefusal> finishTrackedWrite(std::pmr::memory_resource& arena,
                                                             cluster::cluster::Cluster& cl);
// Cluster::settleWrite as a front end answers it: none when the step may go on, 504 with
// Cluster::kUnconfirmed when the records logged so far may or may not be applied, else 503
// "write not committed to a quorum" (a record the log refused makes the dialect handler give
// the log's own answer instead).
[[nodiscard]] std::optional<WriteRefusal> settleTrackedWrite();

// The cluster's part of routing: the raft membership API (also without a cluster, to say so),
// then on a cluster node the inter-node endpoints (token first) and for writes the relay to
// the primary or leader, the admission test and the commit gate, which replaces `rsp` (it
// lives in `gate`). True when the request was answered here; false when it goes on
// to the route table.
[[nodiscard]] bool routeCluster(Ctx& ctx, std::pmr::memory_resource& arena,
                                const http::Request& req, const PathSplit& s, http::Responder& rsp,
                                CommitGate& gate);

// Before an update reads the document it builds on: on the Raft leader, waits until every
// write logged before it is applied here, so that it builds on the document as last written,
// pending writes included. True at once without a raft cluster; false when that did not
// happen in time (the update then answers 503 "write not committed to a quorum").
[[nodiscard]] bool settledForUpdate(Ctx& ctx);
// That 503, as an answer and as the error of one bulk item.
void sendNotCommitted(std::pmr::memory_resource& arena, http::Responder rsp);
[[nodiscard]] std::expected<api::error_mapper::ApiError, api::error_mapper::Err> notCommittedError(
    std::pmr::memory_resource& arena);

// The per-index right of a request key, decided on the indexes a name reaches rather than on
// the name itself: an alias stands for its index, a comma list for each of its members, "_all"
// for every index, and a name with "*" for every index and every alias target it matches. The
// key must allow (read, or write) every one of them; a name that is neither index nor alias is
// checked as it stands (a write may create it). No key, or an admin-role key, passes; an empty
// name does not.
[[nodiscard]] bool keyAllowsIndex(engine::local::Engine& eng, const security::ApiKey* key,
                                  std::string_view names, bool write);
// Whether a key may point the alias `alias` at an index it writes: the name must be one the
// key could write as an index name (its patterns, role write), and an existing alias (or an
// index of that name) belongs to its index, which the key must write too. No key, or an
// admin-role key, may.
[[nodiscard]] bool keyMayNameAlias(engine::local::Engine& eng, const security::ApiKey* key,
                                   std::string_view alias);
// Whether `name` is an alias (of an index, also one gone since), not an index.
[[nodiscard]] bool isAliasName(engine::local::Engine& eng, std::string_view name);
// The same against the engine of the request that the router (dispatchInner) is answering on
// this thread; every handler runs inside it. Called on a thread outside the router, a key that
// is not admin is refused, since its aliases cannot be resolved there.
[[nodiscard]] bool keyAllowsIndex(const security::ApiKey* key, std::string_view names, bool write);

// ---- answers --------------------------------------------------------------------------------

// Adds a member to an answer object under construction (keys are unique by construction).
inline void add(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

// {"error": text, "status": status}, the flat form every console answer uses.
void flatError(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
               std::string_view text);

// {"total":1,"successful":1,"failed":0}: one node, one shard, nothing failed.
[[nodiscard]] json::Value oneSucceeded(std::pmr::memory_resource& arena);

// The reason of a 400 for a request body that is not JSON (json::notParsedReason tells a body
// nested past the bound apart).
inline constexpr std::string_view kNotJson = "request body is not valid JSON";

void sendJson(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
              const json::Value& v);
void sendError(std::pmr::memory_resource& arena, http::Responder rsp,
               const api::error_mapper::ApiError& e);
// Sends a freshly built error, or the out-of-memory answer when building it failed.
void sendBuilt(std::pmr::memory_resource& arena, http::Responder rsp,
               const std::expected<api::error_mapper::ApiError, api::error_mapper::Err>& e);
struct ErrTarget {
  std::string_view index{};
  std::string_view id{};
  // The engine's own text for the refusal (BulkDocOut::reason); empty: the error's usual text.
  std::string_view reason{};
  // The total-fields limit behind TooManyFields (MappingErr::fields_limit), and the server's
  // cap when the settings asked for a limit above it (MappingErr::fields_cap).
  int64_t fields_limit = 0;
  int64_t fields_cap = 0;
};
[[nodiscard]] std::expected<api::error_mapper::ApiError, Err> engineApiError(
    std::pmr::memory_resource& arena, engine::local::Err e, const ErrTarget& t);
void sendEngineError(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e,
                     const ErrTarget& t);
// 403 {"error":{"type":"security_exception","reason":"api key '<name>' is not authorized
// for <resource>"},"status":403}, built with the JSON writer.
void deny(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view key_name,
          std::string_view resource);

// ---- info endpoints ---------------------------------------------------------------------------

void handleRoot(const Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp);
void handleHealth(const Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp);
void handleNodes(const Ctx& ctx, std::pmr::memory_resource& arena,
                 std::optional<std::string_view> host, http::Responder rsp);
[[nodiscard]] json::Value statsBlk(std::pmr::memory_resource& arena, uint64_t docs);
// Listings and counts cover only the indexes `key` may read (every index without a key).
void handleStats(engine::local::Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::optional<std::string_view> index, const security::ApiKey* key);
// `routed`: asked by another node of the cluster (a raft follower asking its leader), answered
// from this node's own view without asking further.
// `query`: the request's query; "wait_for_status" (green, yellow, red) with "timeout" (30s)
// holds the answer until that colour is reached, 408 with "timed_out" true when it is not.
void handleClusterHealth(const Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                         bool routed, std::string_view query);
void handleClusterStats(const Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                        const security::ApiKey* key);
void handleClusterSettings(std::pmr::memory_resource& arena, http::Responder rsp);
// An index of a node that is taking a snapshot from its leader shows "yellow": it answers from
// what the node had before.
void handleCatIndices(const Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp);

// One open index as the listings show it.
struct IndexInfo {
  std::string_view name;
  std::string_view uuid;
  uint64_t docs = 0;  // 0 when unavailable
  // Why the index cannot answer now (empty: it can): it failed to open, or its store cannot
  // count its documents. Such an index is listed red.
  std::string_view unavailable{};
  std::string_view status = "open";  // the "status" of _cat/indices: a word, no blanks
  bool recovering = false;           // still being opened at start-up (unavailable says so)
};
// Every index in registry order, then those still recovering or that failed to open (aliases
// left out).
[[nodiscard]] std::expected<std::vector<IndexInfo>, engine::local::Err> listIndices(
    engine::local::Engine& eng, std::pmr::memory_resource& arena);
// One cell of the cat listing; `store_bytes` is the size of the index's files on disk,
// `catching_up` whether this node is taking a snapshot from its leader (health "yellow").
[[nodiscard]] std::string_view catValue(std::pmr::memory_resource& arena, std::string_view column,
                                        const IndexInfo& info, std::uint64_t store_bytes,
                                        bool catching_up = false);
// A size as the cat listing writes it: "0b", "512b", "1.5kb", "70.2mb", "1gb" (the largest
// unit reached, one decimal cut, ".0" dropped).
[[nodiscard]] std::string_view humanBytes(std::pmr::memory_resource& arena, std::uint64_t bytes);

// GET /_metrics in the Prometheus text format; a scoped key that is not admin is refused.
void handleMetrics(const Ctx& ctx, std::pmr::memory_resource& arena, const security::ApiKey* key,
                   http::Responder rsp);
// Resident memory of this process in bytes (0 when it cannot be read).
[[nodiscard]] int64_t processRssBytes();

// POST /_sql and /_plugins/_sql: one statement of the SQL subset, answered as a table in
// JSON or, with format "csv" (parameter first, then body), as CSV.
void handleSql(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
               http::Responder rsp);
// Appends one CSV field: quoted (inner quotes doubled) when it holds a quote, comma or line
// feed; as it stands otherwise.
void csvField(std::pmr::string& out, std::string_view text);

// ---- documents -------------------------------------------------------------------------------

struct DocTarget {
  std::string_view index;
  std::optional<std::string_view> id;
};
void handleIndexDoc(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                    http::Responder rsp, const DocTarget& t);
void handleCreateDoc(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, const DocTarget& t);
// GET index/_doc/id (whole) and GET index/_source/id, showing what the query parameters
// "_source", "_source_includes" and "_source_excludes" keep of the stored source.
void handleGetDoc(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                  const http::Request& req, http::Responder rsp, const DocTarget& t, bool whole);
// The "_source" spec the query parameters "_source", "_source_includes" and "_source_excludes"
// give (read as _mget and the document reads read them); nothing when none is given.
[[nodiscard]] std::optional<json::Value> urlSourceSpec(std::pmr::memory_resource& arena,
                                                       std::string_view query);
// DELETE index/_doc/id, on the conditions of its query string (queryConditions): a condition
// the document does not meet answers 409 and deletes nothing.
void handleDeleteDoc(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, const DocTarget& t);
// POST index/_update/id: a partial update (updatedSource) through Engine::updateDocs, so that
// concurrent updates of the document all stay; honours if_seq_no/if_primary_term as indexing
// does (a version or version_type is refused, as the update API keeps no versions of the
// client's), and accepts retry_on_conflict (the engine settles conflicts itself).
void handleUpdateDoc(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, const DocTarget& t);
// Refuses (400) a text of more tokens than "index.analyze.max_token_count" allows (the index's
// setting when it has one, else 10,000), before building any of them.
void handleAnalyze(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                   const http::Request& req, http::Responder rsp, std::string_view index);
void handleFlush(engine::local::Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index);
// Refresh, force merge, open and close: the small per-index maintenance answers.
// `open` also tries again to open an index that is known but failed to open; `close` only
// checks the index exists (indexes are always open).
enum class Maintenance : uint8_t { refresh, forcemerge, open, close };
void handleMaintenance(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                       http::Responder rsp, std::string_view index, Maintenance what);

[[nodiscard]] json::Value writeResultJson(std::pmr::memory_resource& arena, std::string_view index,
                                          const engine::local::Engine::IndexResult& r,
                                          std::string_view result);
// `patch` merged into `base`: objects merge member by member (recursively), anything else
// replaces. Neither input is changed.
[[nodiscard]] json::Value mergeJson(std::pmr::memory_resource& arena, const json::Value& base,
                                    const json::Value& patch);

// The rules of a partial update, shared by the _update route and bulk update items: the body
// must be an object with a "doc" (a "script" is not carried out); an existing document gets
// "doc" merged into it; a missing one becomes "doc" with "doc_as_upsert" true, else the
// "upsert" object, else the update is refused as a missing document. `body` is the request
// body's text, `current` the stored source of the document when it exists. Gives the new
// source, or the refusal to answer. An exhausted arena throws std::bad_alloc.
[[nodiscard]] std::expected<json::Value, api::error_mapper::ApiError> updatedSource(
    std::pmr::memory_resource& arena, std::string_view body,
    std::optional<std::string_view> current, const api::error_mapper::DocRef& target);
// updatedSource as the merge of Engine::updateDocs: the new source's text for the document as
// it is now (`cur`), or nothing with the refusal in `refused` (cleared otherwise, as the engine
// may merge again). An exhausted arena throws std::bad_alloc.
[[nodiscard]] std::optional<std::string_view> mergedUpdate(
    std::pmr::memory_resource& arena, std::string_view body,
    const std::optional<engine::local::Engine::GetResult>& cur,
    const api::error_mapper::DocRef& target, std::optional<api::error_mapper::ApiError>& refused);

// The conditions the query string of a write of `action` puts on it ("if_seq_no" with
// "if_primary_term", "version" with "version_type"), read as a bulk action line's are; the
// client's error (a 400) when they cannot be used.
[[nodiscard]] std::expected<api::bulk::Conditions, std::string> queryConditions(
    std::string_view query, api::bulk::Action action);
// 404 index_not_found_exception of a write that requires an alias ("require_alias") and names
// `index`, which is no alias: "no such index [X] and [require_alias] request flag is [true] and
// [X] is not an alias", with the index fields.
[[nodiscard]] std::expected<api::error_mapper::ApiError, api::error_mapper::Err> requireAliasError(
    std::pmr::memory_resource& arena, std::string_view index);
// The engine's forms of a write's conditions.
[[nodiscard]] std::optional<engine::local::Precond> preconditionOf(const api::bulk::Conditions& c);
[[nodiscard]] std::optional<engine::local::ExternalVersion> externalVersionOf(
    const api::bulk::Conditions& c);
// The "_version" a deletion answers with: the version it left (the stored one + 1, or the
// client's own), or 1 when it made none (no document and no version of the client's).
[[nodiscard]] constexpr int64_t deletionVersion(int64_t left) {
  return left > 0 ? left : 1;
}

// Why the write of a document was refused before it reached the engine: the category (with
// the limit of a TooManyFields) and, for a BadDocument, what is wrong with the document (""
// when the category's own text says it).
struct DocRefusal {
  engine::local::MappingErr err;
  std::string_view reason{};
  // Set: the index would come with this alias (from its template), which the request's key may
  // not name; the write is answered 403 for it (err is then BadMapping, not used).
  std::string_view denied_alias{};
};
// Creates a missing index on its first write when auto-creation is on: mappings from a
// matching template, else inferred from the sample document. The write is refused, not tried,
// and nothing is created, when the name is no index and breaks the name rule (BadName, whether
// or not auto-creation is on), when the sample is no JSON object or does not fit the mappings
// the index would get (BadDocument), when it alone would map more fields than allowed
// (TooManyFields), when an alias has the name (AliasExists: its index is not open) and when the
// disk is full (NoSpace), and when the template would give the index an alias that `key` may
// not name (denied_alias; keyMayNameAlias). Other failures are left to the write that follows.
[[nodiscard]] std::optional<DocRefusal> ensureIndexForWrite(Ctx& ctx,
                                                            std::pmr::memory_resource& arena,
                                                            std::string_view index,
                                                            std::string_view sample,
                                                            const security::ApiKey* key);
// The same for an update whose body would create its document when it is missing ("upsert",
// or "doc_as_upsert" with "doc"), that document as the sample; an update that cannot create
// one leaves a missing index missing.
[[nodiscard]] std::optional<DocRefusal> ensureIndexForUpdate(Ctx& ctx,
                                                             std::pmr::memory_resource& arena,
                                                             std::string_view index,
                                                             std::string_view body,
                                                             const security::ApiKey* key);
// The 403 of a write whose new index would take an alias the key may not name.
void denyAlias(std::pmr::memory_resource& arena, http::Responder rsp, const security::ApiKey& key,
               std::string_view alias);
// Adds the aliases a template gives its indexes (`aliases`, {ALIAS: {...}}) to the "aliases" of
// a creation body; the body's own keep theirs.
void addTemplateAliases(std::pmr::memory_resource& arena, json::Value& body,
                        const json::Value& aliases);
// {"mappings":{"properties": props}}: the creation body of an index made by its first document,
// from that document's properties (index::mapping::inferProperties).
[[nodiscard]] json::Value inferMappingBody(std::pmr::memory_resource& arena,
                                           const json::Value& props);

// ---- indexes ---------------------------------------------------------------------------------

void handleCreateIndex(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                       http::Responder rsp, std::string_view name);
void handleGetIndex(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                    http::Responder rsp, std::string_view name);
void handleDeleteIndex(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                       http::Responder rsp, std::string_view name);
void handleGetMapping(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                      http::Responder rsp, std::string_view name);
void handleGetSettings(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                       http::Responder rsp, std::string_view name);
// Why the settings of an index's creation (or of a template, which gives them to the indexes
// it matches) cannot be taken on `road`, naming the first setting refused; nothing when every
// one is taken.
[[nodiscard]] std::optional<std::string> settingsRefusal(std::pmr::memory_resource& arena,
                                                         const json::Value& settings,
                                                         index::settings::Road road);
// Stores and applies the settings of the body (flat, nested, with or without "index.",
// optionally wrapped in "settings"), all or none: a setting the server does not take, or may
// take only at creation, or a bad value is 400 naming it (index::settings::refusal), and null
// takes a setting back to its default. The change is logged for replication.
void handlePutSettings(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                       std::string_view body, http::Responder rsp, std::string_view name);
// Copies the source's mappings, settings and documents into a new index (not atomic: the
// target exists and fills batch by batch; documents copied before a failure stay). "settings"
// of the body are the target's, over the source's, checked as those of a creation (400 naming
// a refused one, before anything is made); "aliases" of the body are the target's, checked as
// those of a creation (400 for what cannot be honoured, 403 for a name the request's key may
// not name, before anything is made) and made with it.
void handleClone(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp, std::string_view source, std::string_view target);
// The index description {"aliases","mappings","settings"} of a metadata record.
[[nodiscard]] json::Value indexInfoJson(std::pmr::memory_resource& arena,
                                        const index::metastore::IndexMeta& meta);

// Answers 400 mapper_parsing_exception "No handler for type [T] declared on field [F]" and gives
// true when `mappings` ({"properties": ...}) declares a field type no client may declare
// (index::mapping::unknownFieldType); false, with nothing sent, otherwise.
[[nodiscard]] bool refusedFieldType(std::pmr::memory_resource& arena, http::Responder rsp,
                                    const json::Value& mappings);

// Adds the fields of the body ({"properties": ...}) to the index `name`.
void handlePutMapping(Ctx& ctx, std::pmr::memory_resource& arena, std::string_view body,
                      http::Responder rsp, std::string_view name);

// ---- bulk -----------------------------------------------------------------------------------

void handleBulk(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                http::Responder rsp, std::optional<std::string_view> default_index);

// ---- search family ----------------------------------------------------------------------------

enum class SearchKind : uint8_t { search = 0, count = 1, delete_by_query = 2 };
struct SearchTarget {
  std::string_view index;  // percent-decoded: one index or alias, a comma list, "_all" or "*"
  SearchKind kind = SearchKind::search;
};
// "/{index}/_search", "/{index}/_count" and "/{index}/_delete_by_query": one index through the
// executor, a comma list, "_all" or "*" through handleMultiIndexSearch. Answers exactly once.
void handleSearchFamily(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                        http::Responder rsp, const SearchTarget& t);
// The same operation on every named index in turn, merged into one answer (hits by score).
void handleMultiIndexSearch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                            http::Responder rsp, const SearchTarget& t);

// Query-parameter flags of the search family, read from the request target (path, "?",
// query). True when the key is bare, empty, "true" or "1"; false without a query.
[[nodiscard]] bool typedKeysParam(std::string_view target);
[[nodiscard]] bool restTotalAsIntParam(std::string_view target);
// A keep-alive such as "30" (minutes), "2h", "45s" or "1d" in nanoseconds; none for an empty
// or malformed text, or one that does not fit in 64 bits.
[[nodiscard]] std::optional<uint64_t> parseDurationNs(std::string_view text);
// Whether the major number of a version text ("3.0.0") is 3 or more.
[[nodiscard]] bool compatMajorAtLeast3(std::string_view version);
// {"hits":{"total":{"value":N,...}}} becomes {"hits":{"total":N}} in place; any other shape is
// left alone.
void flattenHitsTotal(json::Value& body);
// The nearest-neighbour searches of a top-level "knn" section (one entry or a list), for the
// search to run with its query: the entries with a text "field" and a "query_vector", in
// order, "k" 10 when absent; others are dropped. A "filter" list is the filter clauses of one
// bool, an empty one no filter. None without such a section. Throws std::bad_alloc.
[[nodiscard]] std::pmr::vector<search::executor::KnnOverride> es8KnnEntries(
    std::pmr::memory_resource& arena, const json::Value& body);
// The searches of a body's top-level "knn" section as the flavour reads them: es8KnnEntries in
// the Elasticsearch flavour, none in the OpenSearch one (which has no such section: the search
// refuses it as an unknown key). Nothing when the arena is exhausted.
[[nodiscard]] std::optional<std::pmr::vector<search::executor::KnnOverride>> flavourKnn(
    const Ctx& ctx, std::pmr::memory_resource& arena, const std::optional<json::Value>& body);

// ---- several indexes, shared with multi-search ------------------------------------------------

// A non-negative paging value (negative as 0): `given` (from the query string) when set and the
// body is an object or absent, else the body's integer member, else the default.
[[nodiscard]] int64_t pagingValue(const std::optional<json::Value>& body, std::string_view key,
                                  int64_t dflt, std::optional<int64_t> given = std::nullopt);
// Appends the pieces of a comma list of index names, trimmed of spaces, empty pieces skipped.
// Patterns are not expanded: "logs-*" is a name like any other.
void splitIndexList(std::string_view text, std::pmr::vector<std::string_view>& out);
// The distinct indexes `names` stand for (aliases resolved, each index once, in the order
// first named), so that naming an index twice, also through an alias, neither repeats its hits
// nor adds its counts twice. On a name that is neither an index nor an alias of one: that
// name.
[[nodiscard]] std::expected<std::pmr::vector<std::string_view>, std::string_view> distinctIndexes(
    engine::local::Engine& eng, std::pmr::memory_resource& arena,
    std::span<const std::string_view> names);
// The search options of a cross-index operation: no trace, no scroll.
[[nodiscard]] search::executor::SearchOpts crossIndexOpts(const Ctx& ctx, const http::Request& req);

// ---- multi-search, multi-get and scroll ------------------------------------------------------

// "_msearch": one search per header/body line pair, answered together with status 200; each
// line's indexes are checked against the request's key.
void handleMsearch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp, std::optional<std::string_view> default_index);
// {"error":{"type","reason"},"status"}: the item of a multi-search line that failed; null
// when it cannot be allocated.
[[nodiscard]] json::Value msearchErrItem(std::pmr::memory_resource& arena, std::string_view type,
                                         std::string_view reason, uint16_t status);
// "_mget": documents by id ("docs" or "ids"); an index the key may not read gives that
// document an "error" member.
void handleMget(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                http::Responder rsp, std::optional<std::string_view> default_index);
// Scroll cursors belong to who opened them: the admin (a request without a scoped key, or with
// a key of role admin), else one scoped key, named by a digest of its secret. The owner
// identity of the request's caller, in the arena; empty for the admin.
[[nodiscard]] std::string_view scrollOwner(std::pmr::memory_resource& arena,
                                           const http::Request& req);
// The request's caller as the scroll store sees it: its owner identity (scrollOwner), and for a
// request without any key the client address whose share of the store its cursors count
// against ("addr:" and its hash), so that keyless clients are bounded one by one.
[[nodiscard]] search::executor::ScrollCaller scrollCaller(std::pmr::memory_resource& arena,
                                                         const http::Request& req);
// "/_search/scroll[/ID]": the next page of a cursor the caller owns, or any for the admin (id
// from the body, else the query, else the path); someone else's is missing (404).
void handleScrollNext(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp, std::optional<std::string_view> path_id = std::nullopt);
// DELETE "/_search/scroll[/IDS]": clears the body's ids and the path's comma list, among the
// cursors the caller may reach; the id "_all" clears all of those. Always
// {"succeeded":true,"num_freed":N}.
void handleScrollDelete(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                        http::Responder rsp,
                        std::optional<std::string_view> path_ids = std::nullopt);

// ---- neural queries and reranking -------------------------------------------------------------

// Why a neural clause was not embedded: the request's own fault, a missing inference.url
// included (answered 400), the embedding service's (unreachable or failing: 503), or this
// server's (500 as an engine error).
using NeuralFault = search::executor::EmbedFault;
// The embedding hook a search embeds its "neural" clauses through: each clause becomes the
// value of a "knn" clause carrying the service's embedding of its text or image. Model: the
// clause's, else the field's mapped embedding model, else none; dimension: the field's. The
// index is pinned only to read the mapping, never during the call. `ctx` must outlive the
// hook.
[[nodiscard]] search::executor::EmbedHook embedHook(const Ctx& ctx);
void sendNeuralFault(std::pmr::memory_resource& arena, http::Responder rsp, const NeuralFault& f);
// The embedding model mapped for a field (copied into the arena); none when the index or
// field is missing or names no model.
[[nodiscard]] std::optional<std::string_view> mappingEmbedModel(const Ctx& ctx,
                                                                std::pmr::memory_resource& arena,
                                                                std::string_view index,
                                                                std::string_view path);
// The mapped dimension of a vector field; 0 when the index or field is missing.
[[nodiscard]] uint32_t mappingFieldDim(const Ctx& ctx, std::string_view index,
                                       std::string_view path);

// A rerank to run on a search answer: the body's "rerank" section and how many hits to keep.
struct RerankPlan {
  json::Value section;
  int64_t size = 10;
};
struct RerankSizes {
  int64_t requested = 10;  // hits the client asked for
  int64_t fetch = 10;      // hits the search fetches without a rerank
};
struct RerankPrep {
  bool answered = false;  // the request was refused (and answered)
  std::optional<RerankPlan> plan{};
  // The page size the search runs with instead of the body's: the larger of the fetch size
  // and the rerank window.
  std::optional<int64_t> size{};
};
// For an object body holding "rerank": refuses it without a service or with a section that
// lacks a string "query" and "field"; otherwise gives the plan and the page size raised to the
// rerank window (default 50). Nothing to do for other bodies.
[[nodiscard]] RerankPrep prepareRerank(const Ctx& ctx, std::pmr::memory_resource& arena,
                                       const std::optional<json::Value>& body,
                                       const RerankSizes& sizes, http::Responder rsp);
// Sends the hits' texts to the reranking service and keeps the first `size` hits in its order,
// scored by it, with "max_score" the largest of 0 and those scores, and "reranked": true last.
// False when the service could not be used; the answer is then not to be sent.
[[nodiscard]] bool applyRerank(const Ctx& ctx, std::pmr::memory_resource& arena,
                               json::Value& answer, const RerankPlan& plan);

// ---- aliases ---------------------------------------------------------------------------------

// {INDEX: {"aliases": {ALIAS: {}, ...}}, ...} for every index that has aliases and that `key`
// may read (every index without a key).
void handleGetAliases(engine::local::Engine& eng, std::pmr::memory_resource& arena,
                      http::Responder rsp, const security::ApiKey* key);
// POST _aliases: {"actions": [{"add": {...}} | {"remove": {...}}, ...]}, applied in order as
// one change: all of them or none. An action the server cannot carry out as asked (a filter
// or routing, an alias naming two indexes, array forms, unknown actions or properties) is
// refused with 400 before anything changes.
void handleAliasesActions(Ctx& ctx, std::pmr::memory_resource& arena, std::string_view body,
                          http::Responder rsp);
struct AliasTarget {
  std::string_view index;
  std::string_view alias;
  std::string_view body{};  // an add's properties, as sent (may be empty)
};
// index/_alias(es)/name: adds the alias to the index (its body's properties checked as an add
// action's), or removes it when it is an alias of that index (404 otherwise).
void handleAlias(engine::local::Engine& eng, std::pmr::memory_resource& arena, bool remove,
                 http::Responder rsp, const AliasTarget& t);

// ---- templates --------------------------------------------------------------------------------

void handleTemplateList(TemplateStore* store, std::pmr::memory_resource& arena,
                        http::Responder rsp);
// _index_template/name, every method: PUT and POST store the template and DELETE removes it,
// both through the engine (so a cluster logs them); GET and HEAD read this node's store.
void handleTemplate(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                    http::Responder rsp, std::string_view raw_name);
// Why the "aliases" member of an index creation body or a template ({ALIAS: {props}}) cannot be
// carried out for the index `index` (empty: not known yet), as a 400 reason in `arena`;
// nothing when it can.
[[nodiscard]] std::optional<std::string_view> creationAliasesRefusal(
    std::pmr::memory_resource& arena, const json::Value& aliases, std::string_view index);

}  // namespace kvl::server::routes
