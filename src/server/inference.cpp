// The embedding and rerank calls and the endpoint they go to.
#include "server/inference.h"

#include <algorithm>
#include <new>
#include <utility>

#include "transport/client.h"

namespace kvl::server::inference {

// The final return only runs for a value outside the three enumerators.
std::string_view errName(EmbedErr e) {
  switch (e) {
    case EmbedErr::Unreachable:
      return "Unreachable";
    case EmbedErr::BadResponse:
      return "BadResponse";
    case EmbedErr::OutOfMemory:
      return "OutOfMemory";
  }
  return "BadResponse";
}

std::optional<Endpoint> Endpoint::parse(std::string_view url,
                                        std::optional<std::string_view> api_key) {
  Endpoint ep;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    ep.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest;
  ep.port = ep.tls ? 443 : 80;
  // rfind takes the last colon, so "[::1]:8080" keeps the brackets in the host, the form
  // keyInClear checks for.
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto port = transport::parseDecimal(rest.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    ep.port = static_cast<uint16_t>(*port);
    host = rest.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  // The set is built with length 3 so the NUL is one of its characters; a plain literal would end
  // before it.
  if (api_key && api_key->find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::nullopt;
  ep.host = std::string(host);
  if (api_key && !api_key->empty()) {
    ep.auth = "Authorization: Bearer ";
    ep.auth += *api_key;
    ep.auth += "\r\n";
  }
  return ep;
}

void Endpoint::initPool() {
  try {
    pool = transport::ConnPool::init(host, port, tls);
  } catch (const std::bad_alloc&) {
    // The pool only saves connections: without one each call dials its own.
    pool.reset();
  }
}

bool Endpoint::keyInClear() const {
  if (tls || auth.empty()) return false;
  // Loopback is judged by name only; any host starting "127." counts as local, other names count
  // as remote.
  const bool loopback =
      host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]";
  return !loopback;
}

std::string Endpoint::url() const {
  // The port is always written, even the scheme's default, and any path given to parse is gone.
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port);
}

std::shared_ptr<const Endpoint> Current::get() const {
  // Copying the pointer under the lock raises its count, so the caller keeps this endpoint alive
  // past a later set.
  std::lock_guard g(mu_);
  return ep_;
}

void Current::set(std::shared_ptr<const Endpoint> ep) {
  std::shared_ptr<const Endpoint> old;
  {
    std::lock_guard g(mu_);
    // exchange hands the previous pointer to old; readers still holding it keep that endpoint
    // alive.
    old = std::exchange(ep_, std::move(ep));
  }
  // `old` (and with it, maybe, its connection pool) goes away here, outside the lock.
}

json::Value inputJson(std::pmr::memory_resource& mr, const Input& in) {
  if (!in.is_image) return json::str(in.value);
  json::Value o = json::obj(mr);
  o.objectRef().appendUnique("image", json::str(in.value));
  return o;
}

namespace {

// POSTs a body to the service; nothing when no answer came back.
std::optional<transport::SmallResp> post(std::pmr::memory_resource& arena, const Endpoint& ep,
                                         std::string_view path, std::string_view body) {
  // With a pool the request goes over a kept connection; otherwise a one-shot fetch carries the
  // timeout, answer-size limit and TLS choice itself.
  transport::FetchResult r = ep.pool ? ep.pool->request(arena, path, ep.auth, body)
                                     : transport::httpFetchTls(arena, {.host = ep.host,
                                                                       .port = ep.port,
                                                                       .method = "POST",
                                                                       .path = path,
                                                                       .body = body,
                                                                       .extra_headers = ep.auth,
                                                                       .timeout_ms = kTimeoutMs,
                                                                       .max_bytes = kMaxAnswerBytes,
                                                                       .tls = ep.tls});
  // Only a failed fetch gives nothing; any HTTP status comes back, and callers test for 200.
  if (!r) return std::nullopt;
  return *r;
}

// An integer member as a position: negative counts as 0; anything but an integer gives 0.
size_t positionOf(const json::Value* v) {
  // Examples: index -3 gives 0, 2.5 or a string gives 0, a missing member gives 0, index 4 gives
  // 4.
  if (!v || !v->isInt() || v->intValue() < 0) return 0;
  return static_cast<size_t>(v->intValue());
}

}  // namespace

std::expected<std::vector<json::Value>, EmbedErr> embed(std::pmr::memory_resource& arena,
                                                        const Endpoint& ep,
                                                        std::span<const Input> inputs,
                                                        std::string_view model, int32_t dims) {
  std::string_view body;
  try {
    json::Value root = json::obj(arena);
    json::Object& o = root.objectRef();
    // model and dimensions are sent only when set, non-empty and non-zero.
    if (!model.empty()) o.appendUnique("model", json::str(model));
    if (dims != 0) o.appendUnique("dimensions", json::int_(dims));
    json::Value arr = json::arr(arena);
    for (const Input& in : inputs) arr.arrayRef().push_back(inputJson(arena, in));
    o.appendUnique("input", arr);
    auto text = json::stringify(arena, root);
    if (!text) return std::unexpected(EmbedErr::OutOfMemory);
    body = *text;
  } catch (const std::bad_alloc&) {
    // The engine's embedding hook turns every failure into a refused write, not into an
    // out-of-memory answer.
    return std::unexpected(EmbedErr::OutOfMemory);
  }
  auto resp = post(arena, ep, "/v1/embeddings", body);
  if (!resp) return std::unexpected(EmbedErr::Unreachable);
  if (resp->status != 200) return std::unexpected(EmbedErr::BadResponse);
  auto parsed = json::parse(arena, resp->body);
  if (!parsed || !parsed->isObject()) return std::unexpected(EmbedErr::BadResponse);
  auto data = json::get(*parsed, "data");
  if (!data || !data->isArray()) return std::unexpected(EmbedErr::BadResponse);
  // One slot per input, filled by the service's index, so answers may come in any order.
  std::vector<std::optional<json::Value>> slots(inputs.size());
  for (const json::Value& el : data->arrayRef()) {
    const json::Object* eo = el.asObject();
    if (!eo) continue;
    const json::Value* emb = eo->find("embedding");
    if (!emb) continue;
    const size_t pos = positionOf(eo->find("index"));
    // An index past the inputs is ignored, a repeated index overwrites the earlier vector, and a
    // missing one lands in slot 0.
    if (pos < slots.size()) slots[pos] = *emb;
  }
  std::vector<json::Value> out;
  out.reserve(slots.size());
  for (const auto& s : slots) {
    // Any unfilled slot fails the whole call: with two inputs and only index 1 answered, slot 0 is
    // empty. Zero inputs give an empty result once the answer has a data array.
    if (!s) return std::unexpected(EmbedErr::BadResponse);
    out.push_back(*s);
  }
  return out;
}

// top_n is sent as given, and hits are neither trimmed nor checked against the document count
// here.
std::expected<std::vector<RerankHit>, RerankErr> rerank(std::pmr::memory_resource& arena,
                                                        const Endpoint& ep, const RerankReq& req) {
  std::string_view body;
  try {
    json::Value root = json::obj(arena);
    json::Object& o = root.objectRef();
    if (!req.model.empty()) o.appendUnique("model", json::str(req.model));
    o.appendUnique("query", inputJson(arena, req.query));
    json::Value docs = json::arr(arena);
    for (const Input& d : req.documents) docs.arrayRef().push_back(inputJson(arena, d));
    o.appendUnique("documents", docs);
    o.appendUnique("top_n", json::int_(req.top_n));
    auto text = json::stringify(arena, root);
    if (!text) return std::unexpected(RerankErr::Bad);
    body = *text;
  } catch (const std::bad_alloc&) {
    // A rerank that cannot be made is answered as a failed rerank, like one the service refuses.
    return std::unexpected(RerankErr::Bad);
  }
  auto resp = post(arena, ep, "/v1/rerank", body);
  // No answer and a non-200 status fail alike.
  if (!resp || resp->status != 200) return std::unexpected(RerankErr::Bad);
  auto parsed = json::parse(arena, resp->body);
  if (!parsed || !parsed->isObject()) return std::unexpected(RerankErr::Bad);
  auto list = json::get(*parsed, "results");
  // Either "results" or "data" holds the list; "results" is taken when both are present.
  if (!list) list = json::get(*parsed, "data");
  if (!list || !list->isArray()) return std::unexpected(RerankErr::Bad);
  std::vector<RerankHit> hits;
  for (const json::Value& el : list->arrayRef()) {
    const json::Object* eo = el.asObject();
    if (!eo) continue;
    const json::Value* idx = eo->find("index");
    const json::Value* score = eo->find("relevance_score");
    // Entries need an index and a score under either name; a score asF64 cannot read counts as
    // 0.0, a bad index as position 0.
    if (!score) score = eo->find("score");
    if (!idx || !score) continue;
    hits.push_back({.index = positionOf(idx), .score = json::asF64(*score).value_or(0.0)});
  }
  // Stable descending sort: scores 0.2, 0.9, 0.9 at indices 0, 1, 2 come out as 1, 2, 0.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const RerankHit& a, const RerankHit& b) { return a.score > b.score; });
  return hits;
}

// Both lambdas capture nothing and cast their opaque argument back to Current, matching the &cur
// stored in ep, which is why cur must outlive the engine.
engine::local::EmbedService engineHook(const Current& cur) {
  return {
      .ep = &cur,
      .embed = [](std::pmr::memory_resource& mr, const void* opaque,
                  std::span<const engine::local::EmbedInput> inputs, std::string_view model,
                  int32_t dims) -> std::optional<std::vector<json::Value>> {
        // Held for the whole call, so a switch meanwhile cannot free it under us.
        const std::shared_ptr<const Endpoint> ep = static_cast<const Current*>(opaque)->get();
        if (!ep) return std::nullopt;
        std::vector<Input> in;
        in.reserve(inputs.size());
        // Only views are copied; the texts stay owned by the engine's inputs.
        for (const auto& i : inputs) in.push_back({.value = i.value, .is_image = i.is_image});
        auto r = embed(mr, *ep, in, model, dims);
        // The error kind is dropped here; the engine only learns that embedding failed.
        if (!r) return std::nullopt;
        return std::move(*r);
      },
      .available =
          [](const void* opaque) { return static_cast<const Current*>(opaque)->get() != nullptr; }};
}

}  // namespace kvl::server::inference
