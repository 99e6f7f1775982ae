// Routing on a cluster node: the inter-node endpoints, the test fault hook, and write gating
// (relay to the primary, admission on the primary).
#include <fmt/format.h>

#include "cluster/cluster.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;

namespace {

constexpr std::string_view kBadToken = R"({"error":"invalid cluster token","status":403})";

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

void blocked(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view reason) {
  sendBuilt(arena, rsp,
            em::make(arena, {.status = 503, .type = "cluster_block_exception", .reason = reason}));
}

// GET and POST /internal/faults: the partition hook of the multi-node tests.
void handleFaults(cluster::cluster::Cluster& cl, std::pmr::memory_resource& arena,
                  const http::Request& req, http::Responder rsp) {
  if (req.method == "POST") {
    const auto v = json::parse(arena, req.body);
    const auto drop = v ? json::get(*v, "drop") : std::nullopt;
    if (!drop || drop->kind() != json::Kind::Array) {
      rsp.json(400, R"({"error":"drop must be an array of host:port texts","status":400})");
      return;
    }
    std::vector<std::string> list;
    for (const json::Value& e : drop->arrayRef()) {
      const auto t = json::asStr(e);
      if (!t) {
        rsp.json(400, R"({"error":"drop must be an array of host:port texts","status":400})");
        return;
      }
      list.emplace_back(*t);
    }
    const auto hang = json::get(*v, "hang");
    cl.setFaults(std::move(list), hang && json::asBool(*hang).value_or(false));
  }
  const std::string body = cl.faultsJson();
  rsp.json(200, json::copyText(arena, body));
}

// The inter-node endpoints; true when answered.
bool interNode(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
               std::string_view path, http::Responder rsp) {
  cluster::cluster::Cluster& cl = *ctx.cluster;
  if (!cl.checkToken(req.cluster_token)) {
    rsp.json(403, kBadToken);
    return true;
  }
  const std::string_view m = req.method;
  if (m == "GET" && path == "/cluster/state") {
    auto doc = cl.stateJson(arena);
    if (!doc) {
      rsp.json(500, http::kOutOfMemoryBody);
      return true;
    }
    rsp.json(200, *doc);
    return true;
  }
  if (m == "POST" && path == "/cluster/join") {
    const auto a = cl.handleJoin(arena, req.body);
    rsp.json(a.status, a.body);
    return true;
  }
  if (m == "POST" && path == "/internal/replicate") {
    const auto r = cl.handleReplicate(arena, req.body);
    const std::string body =
        fmt::format("{{\"{}\":{}}}", r.status == 200 ? "applied_seq" : "have", r.applied_or_have);
    rsp.json(r.status, json::copyText(arena, body));
    return true;
  }
  if (m == "POST" && startsWith(path, "/internal/raft/")) {
    const std::string_view call = path.substr(std::string_view("/internal/raft/").size());
    if (call == "request-vote") {
      rsp.json(200, cl.handleRaftVote(arena, req.body));
      return true;
    }
    if (call == "append-entries") {
      rsp.json(200, cl.handleRaftAppend(arena, req.body));
      return true;
    }
    if (call == "install-snapshot") {
      rsp.json(200, cl.handleRaftSnapshot(arena, req.body));
      return true;
    }
  }
  if (cl.config().fault_injection && path == "/internal/faults" && (m == "GET" || m == "POST")) {
    // Partitions are an administrator's tool: the admin key as well as the token.
    if (req.key != nullptr && req.key->role != security::Role::admin) {
      deny(arena, rsp, req.key->name, "the fault hook");
      return true;
    }
    handleFaults(cl, arena, req, rsp);
    return true;
  }
  return false;
}

}  // namespace

bool routeCluster(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                  http::Responder rsp) {
  if (ctx.cluster == nullptr) return false;
  cluster::cluster::Cluster& cl = *ctx.cluster;
  const std::string_view path = req.path();
  if (startsWith(path, "/cluster/") || startsWith(path, "/internal/"))
    return interNode(ctx, arena, req, path, rsp);
  if (!isMutation(req.method, path)) return false;
  if (!req.routed && !cl.isPrimary()) {
    std::optional<std::string_view> key_name;
    if (req.key != nullptr) key_name = req.key->name;
    const auto answer = cl.forward(
        arena,
        {.method = req.method, .target = req.target, .body = req.body, .key_name = key_name});
    if (answer) {
      rsp.json(answer->status, answer->body);
      return true;
    }
    if (!cl.isPrimary()) {
      blocked(arena, rsp, "no reachable primary for writes");
      return true;
    }
  }
  if (cl.isPrimary() && !cl.canAcceptWrites()) {
    blocked(arena, rsp, "primary is catching up on the op-log; retry shortly");
    return true;
  }
  return false;
}

}  // namespace kvl::server::routes
