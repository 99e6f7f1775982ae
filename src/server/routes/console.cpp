// The web console in front of the router: the page and its logo, the admin console API under
// "/_console/" (node statistics, recorded requests, the embedding service switch) and the
// recording of recent write-like and search requests.
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <new>
#include <string>

#include "cluster/cluster.h"
#include "server/dialects/launcher.h"
#include "server/evals/run.h"
#include "server/evals/store.h"
#include "server/inference.h"
#include "server/migrate/source.h"
#include "server/procstat.h"
#include "server/routes.h"
#include "server/routes/console_assets.h"
#include "server/security.h"
#include "transport/client.h"
#include "version.h"

namespace kvl::server::routes {

// Builds {"error": text, "status": status} and sends it with that same HTTP status, so the body
// and the status line always agree. Every refusal in this file goes through it except a failed
// inference probe, which adds "ok": false.
void flatError(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
               std::string_view text) {
  json::Value v = json::obj(arena);
  add(v, "error", json::str(text));
  add(v, "status", json::int_(status));
  sendJson(arena, rsp, status, v);
}

namespace {

// The trailing slash means only paths below it match: "/_console/stats" does, and "/_console"
// alone does not, so it falls through to the router.
constexpr std::string_view kConsolePrefix = "/_console/";

// ---- assets -------------------------------------------------------------------------------

// The inline script is the only script the page may run, named by its digest; nothing else
// is loaded but the logo and calls back to this origin.
std::string buildSecurityHeaders() {
  // The digest covers the bytes between the first "<script>" and the next "</script>". When either
  // tag is missing, the digest is of an empty view. Because it is computed from the page itself,
  // editing the inline script updates the policy with no other change.
  const std::string_view page = consoleassets::page();
  std::string_view script;
  const size_t open = page.find("<script>");
  if (open != std::string_view::npos) {
    // 8 is the length of "<script>", so `from` points at the first byte of the script body.
    const size_t from = open + 8;
    const size_t close = page.find("</script>", from);
    if (close != std::string_view::npos) script = page.substr(from, close - from);
  }
  const security::Digest d = security::sha256(script);
  // A SHA-256 digest is 32 bytes, which base64-encodes to 44 characters. EVP_EncodeBlock also
  // writes a terminating NUL, so 64 bytes is enough and the buffer can be appended as a C string
  // below.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d.data(), static_cast<int>(d.size()));
  std::string h = "Content-Security-Policy: default-src 'none'; script-src 'sha256-";
  h += reinterpret_cast<const char*>(b64);
  h += "'; style-src 'unsafe-inline'; img-src 'self'; connect-src 'self'; base-uri 'none'; "
       "form-action 'none'; frame-ancestors 'none'\r\n"
       "X-Content-Type-Options: nosniff\r\n";
  return h;
}

const std::string& securityHeaders() {
  // A function-local static is built once, on the first call, with thread-safe initialisation.
  // Every later response reuses the same header block.
  static const std::string headers = buildSecurityHeaders();
  return headers;
}

// GET or HEAD of "/console" or anything below "/console/". Only these exact forms: an index
// whose name merely begins with "console" stays an index.
bool isAssetPath(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return false;
  return path == "/console" || path.starts_with("/console/");
}

void serveConsole(std::pmr::memory_resource& arena, std::string_view path, http::Responder rsp) {
  // 9 is the length of "/console/". Both "/console" and "/console/" therefore name the page, and
  // "/console/korvanel-reverse.png" yields "korvanel-reverse.png".
  std::string_view name = path.size() <= 9 ? std::string_view("console.html") : path.substr(9);
  // Client-side routes and anything that looks like a walk up the tree get the page.
  if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos)
    name = "console.html";
  // Only two names are assets. For example, "/console/indices/logs" contains '/' and so gets the
  // page, while "/console/missing.css" gets a 404.
  if (name == "console.html") {
    rsp.rawWithHeaders(200, "text/html; charset=utf-8", securityHeaders(), consoleassets::page());
  } else if (name == "korvanel-reverse.png") {
    rsp.rawWithHeaders(200, "image/png", securityHeaders(), consoleassets::logo());
  } else {
    flatError(arena, rsp, 404, "unknown console asset");
  }
}

// ---- request capture ----------------------------------------------------------------------

bool shouldCapture(const http::Request& req, std::string_view path) {
  // A GET without a body is never recorded. A GET that carries a query body, such as a search with
  // a body, goes on to the checks below.
  if (req.method == "GET" && req.body.empty()) return false;
  // Snapshot repositories carry object-store secrets and the console's own calls carry
  // service keys: neither is kept. Judged on the path as the router splits it, so that
  // "//_snapshot/..." (which it routes to the snapshot API all the same) is not kept either.
  const PathSplit s = splitPath(path);
  // Judged on the first segment only, so "/_snapshot/repo" and "/_console/stats" are both left
  // out. An index name that merely contains "_snapshot" is not affected by this check.
  if (s.count >= 1 && (s.seg[0] == "_snapshot" || s.seg[0] == "_console")) return false;
  static constexpr std::string_view kMarks[] = {"_search",  "_msearch", "_doc",
                                                "_bulk",    "_update",  "_flush",
                                                "_refresh", "_mapping", "_delete_by_query"};
  // A mark counts wherever it appears in the path, as a substring. "/books/_doc/7" matches through
  // "_doc" and "/books/_search" through "_search".
  for (std::string_view m : kMarks)
    if (path.find(m) != std::string_view::npos) return true;
  return false;
}

void captureQuery(Ctx& ctx, const http::Request& req, std::string_view path) {
  constexpr size_t kLabelMax = 512;
  try {
    std::string label;
    // The label is "METHOD path" when it fits in 512 bytes, otherwise the path alone, which is
    // then stored whole. For example, "POST" plus a 600-byte path gives 605, so the label is just
    // the path.
    if (req.method.size() + 1 + path.size() <= kLabelMax) {
      label.reserve(req.method.size() + 1 + path.size());
      label.append(req.method).append(" ").append(path);
    } else {
      label.assign(path);
    }
    // The ring itself cuts the body to kMaxBody. The try block also covers that copy, so a failed
    // allocation anywhere in recording is swallowed.
    ctx.captures.record(label, req.body);
  } catch (const std::bad_alloc&) {
    // Not recording a request is harmless; the request itself goes on.
  }
}

// Length of the UTF-8 sequence starting at s[i] when it is well formed, else 0; `cut` is set
// when the text ends inside an otherwise well-formed sequence.
size_t utf8Len(std::string_view s, size_t i, bool& cut) {
  // Reads bytes as unsigned so that comparisons against 0x80 and above work whatever the
  // signedness of char.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF fall to the final else, as do stray continuation bytes
  // 0x80 to 0xBF. Each of these is one invalid byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second-byte range rejects overlong forms after 0xE0 (it needs 0xA0..0xBF).
    // After 0xED it rejects surrogates (it needs 0x80..0x9F).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After 0xF0 the second byte must be 0x90..0xBF to reject overlong forms. After 0xF4 it must
    // be 0x80..0x8F, so nothing above U+10FFFF passes.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    // `cut` is set only when every byte read so far was valid. "\xE2\x82" at the end is cut, while
    // "\xE2\x41" is simply invalid and returns 0.
    if (i + k >= s.size()) {
      cut = true;
      return 0;
    }
    const unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
  }
  return n;
}

// The body as JSON text can carry it: a character cut by the 8 KiB limit is dropped, and any
// other byte that is not UTF-8 becomes U+FFFD, so the entry stays a string.
std::string_view printable(std::pmr::memory_resource& arena, std::string_view s) {
  // Valid text is returned as the same view, with no copy.
  if (json::validUtf8(s)) return s;
  std::pmr::string out(&arena);
  // The extra 16 bytes are headroom: each replaced byte grows from 1 byte to 3.
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    bool cut = false;
    const size_t n = utf8Len(s, i, cut);
    // Only a sequence running into the end of the text is dropped, and nothing is appended after
    // it, since it is the last thing in the text.
    if (cut) break;
    if (n == 0) {
      // This is U+FFFD in UTF-8. Only one byte is consumed, so "\xE2\x41" becomes U+FFFD followed
      // by "A".
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  // `out` dies on return, so the result is copied into the arena before a view of it is handed
  // back.
  return json::copyText(arena, out);
}

void consoleCaptures(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp) {
  // newestFirst copies the entries under the ring's lock. The UTF-8 repair and JSON building below
  // run on that copy, after the lock is released.
  const std::vector<CaptureRing::Entry> list = ctx.captures.newestFirst();
  json::Value arr = json::arr(arena);
  for (const CaptureRing::Entry& e : list) {
    json::Value o = json::obj(arena);
    add(o, "path", json::strCopy(arena, printable(arena, e.path)));
    add(o, "body", json::strCopy(arena, printable(arena, e.body)));
    arr.arrayRef().push_back(o);
  }
  json::Value v = json::obj(arena);
  add(v, "captures", arr);
  sendJson(arena, rsp, 200, v);
}

// ---- node statistics ----------------------------------------------------------------------

int64_t nowMs() {
  // Wall-clock milliseconds since the Unix epoch. uptime_ms below is the difference from
  // ctx.started_ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Values above INT64_MAX are clamped rather than allowed to turn negative. For example, UINT64_MAX
// reports 9223372036854775807.
json::Value u64(uint64_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  return json::int_(static_cast<int64_t>(n > kMax ? kMax : n));
}

void consoleStats(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp) {
  json::Value v = json::obj(arena);
  add(v, "node", json::str(ctx.node_name));
  add(v, "cluster", json::str(ctx.cluster_name));
  add(v, "version", json::str(kVersion));
  add(v, "engine_version", json::str(ctx.engine_version));
  add(v, "uptime_ms", json::int_(nowMs() - ctx.started_ms));
  add(v, "rss_bytes", u64(processRssBytes()));
  add(v, "cpu_cores", u64(cpuCores()));
  add(v, "cpu_seconds", json::float_(processCpuSeconds()));
  // load_avg and the two disk fields are omitted when their probe returns nothing. indices and
  // docs instead report 0 when listing fails.
  if (auto la = loadAverage()) {
    json::Value a = json::arr(arena);
    for (double x : *la) a.arrayRef().push_back(json::float_(x));
    add(v, "load_avg", a);
  }
  if (auto disk = diskSpace(ctx.data_dir.c_str())) {
    add(v, "disk_total_bytes", u64(disk->total));
    add(v, "disk_free_bytes", u64(disk->free));
  }
  uint64_t indices = 0, docs = 0;
  if (auto list = listIndices(*ctx.engine, arena)) {
    indices = list->size();
    for (const IndexInfo& i : *list) docs += i.docs;
  }
  add(v, "indices", u64(indices));
  add(v, "docs", u64(docs));
  json::Value d = json::obj(arena);
  add(d, "opensearch", json::boolean(true));
  add(d, "es8_flavor", json::boolean(ctx.es8));
  // Only kinds with a nonzero port get a "<kind>_port" key. The formatted name is copied into the
  // arena because fmt::format's string is a temporary.
  for (const dialects::Kind kind : dialects::kKinds)
    if (const uint16_t p = ctx.dialectPort(kind); p != 0)
      add(d, json::copyText(arena, fmt::format("{}_port", dialects::kindName(kind))),
          json::int_(p));
  add(v, "dialects", d);
  add(v, "cluster_mode", json::boolean(ctx.cluster != nullptr));
  if (ctx.cluster != nullptr) {
    // The raft state arrives as JSON text and is embedded as is, without being parsed again.
    if (const auto raft = ctx.cluster->raftInfo(arena)) add(v, "raft", json::rawJson(*raft));
    const auto applied = ctx.cluster->replicationStats();
    json::Value r = json::obj(arena);
    add(r, "applied_records", u64(applied.applied_records));
    add(r, "apply_batches", u64(applied.apply_batches));
    // Peers that refused records this node sends them: the latest stretch of each.
    json::Value refusals = json::arr(arena);
    for (const auto& p : ctx.cluster->peerRefusals()) {
      json::Value o = json::obj(arena);
      add(o, "peer", json::strCopy(arena, p.peer));
      add(o, "refusing", json::boolean(p.refusing));
      add(o, "since_ms", json::int_(p.since_ms));
      add(o, "last_ms", json::int_(p.last_ms));
      add(o, "record", u64(p.seq));
      // A refusal with no recorded operation reports "kind": null rather than an empty string.
      add(o, "kind", p.op.empty() ? json::null() : json::strCopy(arena, p.op));
      add(o, "reason", json::strCopy(arena, p.reason));
      add(o, "count", u64(p.count));
      refusals.arrayRef().push_back(o);
    }
    add(r, "refusals", refusals);
    add(v, "replication", r);
  }
  if (const auto ep = ctx.inferenceEp()) {
    add(v, "inference_url", json::strCopy(arena, ep->url()));
    // Only whether a key exists is reported, never the key itself.
    add(v, "inference_key_set", json::boolean(!ep->auth.empty()));
  }
  sendJson(arena, rsp, 200, v);
}

// ---- the embedding service ----------------------------------------------------------------

constexpr uint32_t kModelsTimeoutMs = 1500;
constexpr size_t kModelsMaxBytes = 1048576;

// The service's model list as [{"id","loaded"}], or none when it does not give one.
std::optional<json::Value> fetchModels(std::pmr::memory_resource& arena,
                                       const inference::Endpoint& ep) {
  // A short timeout and a 1 MiB cap keep a slow or oversized reply from holding up the stats or
  // inference page.
  auto r = transport::httpFetchTls(arena, {.host = ep.host,
                                           .port = ep.port,
                                           .method = "GET",
                                           .path = "/v1/models",
                                           .extra_headers = ep.auth,
                                           .timeout_ms = kModelsTimeoutMs,
                                           .max_bytes = kModelsMaxBytes,
                                           .tls = ep.tls});
  // A transport failure, a status other than 200, a body that is not an object, or a missing or
  // non-array "data" each give no list.
  if (!r || r->status != 200) return std::nullopt;
  auto parsed = json::parse(arena, r->body);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  auto data = json::get(*parsed, "data");
  if (!data || !data->isArray()) return std::nullopt;
  json::Value out = json::arr(arena);
  for (const json::Value& el : data->arrayRef()) {
    json::Value m = json::obj(arena);
    for (std::string_view key : {std::string_view("id"), std::string_view("loaded")})
      add(m, key, json::get(el, key).value_or(json::null()));
    out.arrayRef().push_back(m);
  }
  return out;
}

void inferenceState(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp) {
  // With no endpoint set, the answer is {"url": null, "key_set": false} and no service is
  // contacted.
  const auto ep = ctx.inferenceEp();
  json::Value v = json::obj(arena);
  add(v, "url", ep ? json::strCopy(arena, ep->url()) : json::null());
  add(v, "key_set", json::boolean(ep && !ep->auth.empty()));
  if (ep)
    if (auto models = fetchModels(arena, *ep)) add(v, "models", *models);
  sendJson(arena, rsp, 200, v);
}

bool sameService(const inference::Endpoint& a, const inference::Endpoint& b) {
  // The key and the path are not compared. The same scheme, host and port count as one service
  // even if other parts of the URL differ.
  return a.tls == b.tls && a.host == b.host && a.port == b.port;
}

void inferenceSwitch(Ctx& ctx, std::pmr::memory_resource& arena, std::string_view body,
                     http::Responder rsp) {
  constexpr std::string_view kBadUrl = "invalid url (http[s]://host:port)";
  auto parsed = json::parse(arena, body);
  if (!parsed) return flatError(arena, rsp, 400, "invalid JSON");
  if (!parsed->isObject()) return flatError(arena, rsp, 400, "the body must be a JSON object");
  const auto url_v = json::get(*parsed, "url");
  const auto key_v = json::get(*parsed, "api_key");
  // Either field may be absent, but when present it must be a string, so {"url": 8081} is refused.
  if (url_v && !url_v->isString()) return flatError(arena, rsp, 400, kBadUrl);
  if (key_v && !key_v->isString()) return flatError(arena, rsp, 400, "api_key must be a string");

  const auto current = ctx.inferenceEp();
  std::string url;
  // The URL falls back to the current endpoint's URL, and then to a local default. A body of just
  // {"api_key": "k"} therefore re-keys the current service.
  if (url_v)
    url = std::string(url_v->textValue());
  else if (current)
    url = current->url();
  else
    url = "http://127.0.0.1:8081";
  std::optional<std::string_view> key;
  if (key_v) key = key_v->textValue();
  auto candidate = inference::Endpoint::parse(url, key);
  if (!candidate) return flatError(arena, rsp, 400, kBadUrl);
  // A stored key goes only back to the service it was given for, never to a new host.
  if (!key_v && current && sameService(*current, *candidate)) candidate->auth = current->auth;

  // One test embedding is made against the candidate before anything changes. On failure the
  // current endpoint stays in place and the reply is 400 with "ok": false.
  const inference::Input probe[] = {{.value = "connection test"}};
  auto vecs = inference::embed(arena, *candidate, probe, "", 0);
  if (!vecs) {
    json::Value v = json::obj(arena);
    add(v, "ok", json::boolean(false));
    switch (vecs.error()) {
      case inference::EmbedErr::Unreachable:
        add(v, "error", json::str("no inference server reachable at that URL"));
        break;
      case inference::EmbedErr::BadResponse:
        add(v, "error",
            json::str("the server responded but the embeddings call failed — wrong "
                      "API key, or no embedding model loaded?"));
        break;
      case inference::EmbedErr::OutOfMemory:
        // Running out of memory is not reported as a bad URL; it is rethrown to the caller.
        throw std::bad_alloc();
    }
    add(v, "status", json::int_(400));
    return sendJson(arena, rsp, 400, v);
  }
  // The dimension is the length of the first returned vector. It is 0 when there are no vectors or
  // the first is not an array.
  const size_t dim = !vecs->empty() && (*vecs)[0].isArray() ? (*vecs)[0].arrayRef().size() : 0;
  candidate->initPool();
  const bool key_set = !candidate->auth.empty();
  // The URL is taken before the candidate is moved into the shared pointer, since the moved-from
  // object is not read again.
  const std::string used = candidate->url();
  // Readers that already hold the previous endpoint keep it alive through their shared_ptr until
  // they drop it.
  ctx.inference->set(std::make_shared<const inference::Endpoint>(std::move(*candidate)));

  json::Value v = json::obj(arena);
  add(v, "ok", json::boolean(true));
  add(v, "url", json::strCopy(arena, used));
  add(v, "key_set", json::boolean(key_set));
  add(v, "embedding_dim", u64(dim));
  add(v, "note",
      json::str("runtime change lasts until restart; persist with inference.url / "
                "inference.api-key in server.properties"));
  sendJson(arena, rsp, 200, v);
}

void handleInference(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp) {
  // 501 means the context has no endpoint holder at all, which is different from having no
  // endpoint set.
  if (ctx.inference == nullptr)
    return flatError(arena, rsp, 501, "inference switch not initialized");
  if (req.method == "GET") return inferenceState(ctx, arena, rsp);
  if (req.method == "POST") return inferenceSwitch(ctx, arena, req.body, rsp);
  flatError(arena, rsp, 405, "GET or POST required");
}

// ---- dialect listeners ---------------------------------------------------------------------

// What one kind's value asks for: start on a port (an integer 1..65535), stop (0, false or
// null), or nothing sensible (any other value), which is refused rather than guessed at: a
// port given as text or out of range must not stop a running listener, nor start one on a
// port nobody asked for.
struct PortAsk {
  enum class Kind : uint8_t { start, stop, bad } kind = Kind::bad;
  uint16_t port = 0;
};
PortAsk portAsk(const json::Value& v) {
  // Only false stops, so true is bad. Likewise "6333" as text, -1, 70000 and non-integer numbers
  // fall to the `{}` returns, which are bad.
  if (v.isNull() || (v.isBool() && !v.boolValue())) return {.kind = PortAsk::Kind::stop};
  if (!v.isInt()) return {};
  const int64_t n = v.intValue();
  // 0 stops. For example, {"qdrant": 6333} is a start on 6333 and {"qdrant": 0} is a stop.
  if (n == 0) return {.kind = PortAsk::Kind::stop};
  if (n < 0 || n > 65535) return {};
  return {.kind = PortAsk::Kind::start, .port = static_cast<uint16_t>(n)};
}

// Starts and stops dialect listeners at run time: {"qdrant": 6333} starts, {"qdrant": 0} stops.
// Kinds are handled in their fixed order; an error ends the request and leaves the kinds
// handled before it changed.
void handleDialects(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                    http::Responder rsp) {
  if (ctx.dialect_launcher == nullptr)
    return flatError(arena, rsp, 501, "dialect launcher not initialized");
  if (req.method != "POST") return flatError(arena, rsp, 405, "POST required");
  const auto body = json::parse(arena, req.body);
  if (!body) return flatError(arena, rsp, 400, "invalid JSON");
  dialects::Launcher& launcher = *ctx.dialect_launcher;
  json::Value started = json::obj(arena);
  json::Value stopped = json::obj(arena);
  // One slot per kind, in the order of kKinds. An empty slot means the body did not name that
  // kind.
  std::array<std::optional<PortAsk>, dialects::kKinds.size()> asks{};
  // A body that is valid JSON but not an object changes nothing and still gets 200 with empty
  // "started" and "stopped".
  if (body->isObject()) {
    // Every value is judged before any listener changes, so a bad one changes nothing.
    for (size_t i = 0; i < dialects::kKinds.size(); ++i) {
      const std::string_view key = dialects::kindName(dialects::kKinds[i]);
      const auto v = json::get(*body, key);
      // Keys that are not kind names are never looked up, so they are ignored rather than refused.
      if (!v) continue;
      asks[i] = portAsk(*v);
      if (asks[i]->kind == PortAsk::Kind::bad)
        return flatError(arena, rsp, 400,
                         fmt::format("{}: a port is an integer from 1 to 65535; 0, false or null "
                                     "stops the listener",
                                     key));
    }
    for (size_t i = 0; i < dialects::kKinds.size(); ++i) {
      if (!asks[i]) continue;
      const dialects::Kind kind = dialects::kKinds[i];
      const std::string_view key = dialects::kindName(kind);
      if (asks[i]->kind == PortAsk::Kind::start) {
        const uint16_t port = asks[i]->port;
        // A failed start returns at once. Kinds earlier in kKinds have already been started or
        // stopped, and the error reply does not list them.
        if (auto ok = launcher.start(kind, port); !ok) {
          switch (ok.error()) {
            case dialects::StartErr::AlreadyRunning:
              return flatError(arena, rsp, 409,
                               fmt::format("{} dialect is already running on port {}", key,
                                           launcher.portOf(kind)));
            case dialects::StartErr::ListenFailed:
              return flatError(arena, rsp, 400,
                               fmt::format("could not listen on port {} (in use?)", port));
            case dialects::StartErr::OutOfMemory:
              throw std::bad_alloc();
          }
        }
        add(started, key, json::int_(port));
      } else {
        // Stopping a kind that is not running is a 409, which ends the request the same way a
        // failed start does.
        if (!launcher.stopListener(kind))
          return flatError(arena, rsp, 409, fmt::format("{} dialect is not running", key));
        add(stopped, key, json::boolean(true));
      }
    }
  }
  json::Value out = json::obj(arena);
  add(out, "started", started);
  add(out, "stopped", stopped);
  add(out, "note",
      json::str("runtime changes last until restart; persist with dialects.<kind>-port in "
                "server.properties"));
  sendJson(arena, rsp, 200, out);
}

// ---- evaluation sets and runs -------------------------------------------------------------

constexpr std::string_view kEvalPrefix = "/_console/eval/";
constexpr std::string_view kBadBaseline =
    "bad baseline: need source_type (opensearch|elasticsearch) and an http:// url";

// CR, LF or NUL would let a baseline's url or key add header lines of its own.
bool breaksHeader(const std::optional<json::Value>& v) {
  // The view is built with an explicit length of 3 so that the NUL is part of the set. A plain
  // literal would end at it. Non-string values pass here and are left to parseSource.
  return v && v->isString() &&
         v->textValue().find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The set name of "sets/NAME", percent-decoded like an index name. Nothing (and answered) when
// it is empty or does not decode to UTF-8 text.
std::optional<std::string_view> evalSetName(std::pmr::memory_resource& arena, std::string_view raw,
                                            http::Responder rsp) {
  if (raw.empty()) {
    flatError(arena, rsp, 400, "set name required");
    return std::nullopt;
  }
  // An empty result from urlDecode is treated as an allocation failure. The returned name lives in
  // the arena, so it outlives this call. For example, "my%20set" becomes "my set".
  auto name = urlDecode(arena, raw);
  if (!name) throw std::bad_alloc();
  if (!json::validUtf8(*name)) {
    flatError(arena, rsp, 400, "set name must be UTF-8 text");
    return std::nullopt;
  }
  return *name;
}

void putEvalSet(evals::Store& store, std::pmr::memory_resource& arena, std::string_view name,
                std::string_view body, http::Responder rsp) {
  const auto set = json::parse(arena, body);
  if (!set) return flatError(arena, rsp, 400, "invalid JSON");
  // Only the presence and array type of "queries" are checked here. The shape of each element is
  // not checked in this function.
  const auto queries = json::get(*set, "queries");
  if (!queries)
    return flatError(arena, rsp, 400, "queries array required: [{id, index, request, judgments?}]");
  if (!queries->isArray()) return flatError(arena, rsp, 400, "queries must be an array");
  // Of the store errors, OutOfMemory is rethrown, NoSpace gets its own message, and every other
  // error gets a generic 500.
  if (auto saved = store.putSet(arena, name, *set); !saved) {
    if (saved.error() == evals::StoreErr::OutOfMemory) throw std::bad_alloc();
    if (saved.error() == evals::StoreErr::NoSpace) {
      return flatError(arena, rsp, 500, "failed to persist eval set: no space left on device");
    }
    return flatError(arena, rsp, 500, "failed to persist eval set");
  }
  rsp.json(200, R"({"acknowledged":true})");
}

void runEval(Ctx& ctx, std::pmr::memory_resource& arena, std::string_view body,
             http::Responder rsp) {
  const auto req = json::parse(arena, body);
  if (!req) return flatError(arena, rsp, 400, "invalid JSON");
  const auto set = json::getStr(*req, "set");
  if (!set) return flatError(arena, rsp, 400, "set name required");
  std::optional<migrate::Source> baseline;
  // A "baseline" that is absent or not an object means the run has no baseline. No error is given
  // for it.
  if (const auto b = json::get(*req, "baseline"); b && b->isObject()) {
    // Header-breaking values are refused before parseSource sees them, with the same message as
    // any other bad baseline.
    if (breaksHeader(json::get(*b, "url")) || breaksHeader(json::get(*b, "api_key")))
      return flatError(arena, rsp, 400, kBadBaseline);
    auto src = migrate::parseSource(arena, *b);
    if (!src) return flatError(arena, rsp, 400, kBadBaseline);
    baseline = *src;
  }
  auto report = evals::run(arena, {.store = *ctx.eval_store,
                                   .engine = *ctx.engine,
                                   .set_name = *set,
                                   .baseline = baseline ? &*baseline : nullptr});
  // Any run that yields no report is answered as a missing set.
  if (!report) return flatError(arena, rsp, 404, "eval set not found");
  sendJson(arena, rsp, 200, *report);
}

// `rest` is the path after "/_console/eval/".
void handleEval(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                std::string_view rest, http::Responder rsp) {
  if (ctx.eval_store == nullptr) return flatError(arena, rsp, 501, "eval store not initialized");
  evals::Store& store = *ctx.eval_store;
  // Only a GET of exactly "sets" lists the sets. Other methods on "sets" end at the 404 below.
  if (req.method == "GET" && rest == "sets") {
    json::Value v = json::obj(arena);
    add(v, "sets", store.listSets(arena));
    return sendJson(arena, rsp, 200, v);
  }
  if (rest.starts_with("sets/")) {
    const auto name = evalSetName(arena, rest.substr(5), rsp);
    if (!name) return;
    if (req.method == "GET") {
      const auto set = store.getSet(arena, *name);
      if (!set) return flatError(arena, rsp, 404, "eval set not found");
      return sendJson(arena, rsp, 200, *set);
    }
    // PUT and POST both store a set. Other methods on "sets/NAME" fall through to the 404 at the
    // end.
    if (req.method == "PUT" || req.method == "POST")
      return putEvalSet(store, arena, *name, req.body, rsp);
  }
  if (rest == "run" && req.method == "POST") return runEval(ctx, arena, req.body, rsp);
  flatError(arena, rsp, 404, "unknown eval op");
}

}  // namespace

// ---- the ring -------------------------------------------------------------------------------

void CaptureRing::record(std::string_view label, std::string_view body) {
  // The label and the body are copied before the lock is taken, so the critical section is a swap
  // and an index step.
  Entry e{.path = std::string(label), .body = std::string(body.substr(0, kMaxBody))};
  std::optional<Entry> old;
  {
    std::lock_guard g(mu_);
    // The displaced entry moves into `old`, which is destroyed when the function returns, after
    // the guard is gone.
    old = std::exchange(slots_[next_], std::move(e));
    // next_ always names the slot that will be written next, which is the oldest entry once the
    // ring is full.
    next_ = (next_ + 1) % kSlots;
  }
  // The overwritten entry is freed here, outside the lock.
}

std::vector<CaptureRing::Entry> CaptureRing::newestFirst() const {
  std::vector<Entry> out;
  // The reserve happens before locking, so the copy inside the lock does not need to grow the
  // vector.
  out.reserve(kSlots);
  std::lock_guard g(mu_);
  for (size_t k = 1; k <= kSlots; ++k) {
    // k = 1 is the slot written most recently. With next_ = 0 it is slot kSlots - 1. Empty slots
    // are skipped, so there are fewer entries until the ring has filled once.
    const std::optional<Entry>& slot = slots_[(next_ + kSlots - k) % kSlots];
    if (slot) out.push_back(*slot);
  }
  return out;
}

std::shared_ptr<const inference::Endpoint> Ctx::inferenceEp() const {
  // Empty both when there is no holder and when the holder has no endpoint set.
  return inference != nullptr ? inference->get() : nullptr;
}

// ---- the console in front of the router -----------------------------------------------------

bool consoleRefused(std::pmr::memory_resource& arena, const http::Request& req,
                    http::Responder rsp) {
  if (!req.path().starts_with(kConsolePrefix)) return false;
  // A request with no key, or one with an admin key, goes on. Only a non-admin key on a console
  // path is denied.
  if (req.key == nullptr || req.key->role == security::Role::admin) return false;
  deny(arena, rsp, req.key->name, "the admin console API");
  return true;
}

// Returns true when the request was answered here, and false when the router should handle it.
// Assets come first, capture applies only to non-console paths, and refusal comes before every
// console handler.
bool dispatchConsole(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp) {
  const std::string_view path = req.path();
  if (isAssetPath(req.method, path)) {
    serveConsole(arena, path, rsp);
    return true;
  }
  if (!path.starts_with(kConsolePrefix)) {
    if (shouldCapture(req, path)) captureQuery(ctx, req, path);
    return false;
  }
  if (consoleRefused(arena, req, rsp)) return true;
  // Method and path must both match. A POST to "/_console/stats" goes down to the final return
  // false.
  if (req.method == "GET" && path == "/_console/stats") {
    consoleStats(ctx, arena, rsp);
    return true;
  }
  if (req.method == "GET" && path == "/_console/captures") {
    consoleCaptures(ctx, arena, rsp);
    return true;
  }
  if (path.starts_with("/_console/migrate/")) {
    // 18 is the length of "/_console/migrate/", so the handler receives only what follows it.
    handleMigrate(ctx, arena, req, rsp, path.substr(18));
    return true;
  }
  if (path.starts_with(kEvalPrefix)) {
    handleEval(ctx, arena, req, path.substr(kEvalPrefix.size()), rsp);
    return true;
  }
  if (path == "/_console/dialects") {
    handleDialects(ctx, arena, req, rsp);
    return true;
  }
  if (path == "/_console/inference") {
    handleInference(ctx, arena, req, rsp);
    return true;
  }
  // Unmatched paths under "/_console/" that passed the refusal check are left to the router.
  return false;
}

}  // namespace kvl::server::routes
