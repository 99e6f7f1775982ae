// The console's migration API: the job status, discovery of a source's indexes and the start
// of a copy.
#include <new>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "server/migrate/migrate.h"
#include "server/routes.h"
#include "server/self_probe.h"

namespace kvl::server::routes {

namespace {

namespace mig = kvl::server::migrate;

constexpr std::string_view kBadSource =
    "bad source: need source_type and an http:// or https:// url";

// Whether the source is this very process, on any of its listeners and however its host is
// written: a nonce sent to it comes back to our own header parser. A source that does not
// answer within the time-out is not this process (this process would read the head at once).
bool sourceIsThisServer(std::pmr::memory_resource& arena, const mig::Source& src) {
  auto probe = self_probe::Probe::open();
  if (!probe) return false;
  const std::string header = probe->headerLine();
  auto r = transport::httpFetchTls(arena, {.host = src.host,
                                           .port = src.port,
                                           .method = "GET",
                                           .path = "/",
                                           .extra_headers = header,
                                           .timeout_ms = 10000,
                                           .max_bytes = 1 << 20,
                                           .tls = src.tls});
  static_cast<void>(r);  // whatever the answer, only the nonce's arrival matters
  return probe->seen();
}

void discoverOp(std::pmr::memory_resource& arena, const mig::Source& src, http::Responder rsp) {
  auto found = mig::discover(arena, src);
  if (!found) {
    return flatError(arena, rsp, 502,
                     found.error() == mig::DiscoverErr::Unreachable
                         ? "source unreachable"
                         : "source returned an unexpected response");
  }
  json::Value list = json::arr(arena);
  list.arrayRef().reserve(found->size());
  for (const mig::Discovered& d : *found) {
    json::Value e = json::obj(arena);
    add(e, "name", json::str(d.name));
    add(e, "docs",
        json::int_(d.docs > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                             : static_cast<int64_t>(d.docs)));
    list.arrayRef().push_back(e);
  }
  json::Value out = json::obj(arena);
  add(out, "indexes", list);
  sendJson(arena, rsp, 200, out);
}

void startOp(Ctx& ctx, std::pmr::memory_resource& arena, const json::Value& body,
             const mig::Source& src, http::Responder rsp) {
  const auto indexes = json::get(body, "indexes");
  if (!indexes || !indexes->isArray() || indexes->arrayRef().empty())
    return flatError(arena, rsp, 400, "indexes array required");
  std::vector<std::string_view> names;
  for (const json::Value& v : indexes->arrayRef())
    if (auto s = json::asStr(v)) names.push_back(*s);
  // The copy writes into the local engine directly; on a node that does not take writes those
  // writes would never reach the primary and would be lost.
  if (ctx.cluster != nullptr && !ctx.cluster->isPrimary())
    return flatError(arena, rsp, 503, "migration must run on the node that takes writes");
  if (sourceIsThisServer(arena, src))
    return flatError(arena, rsp, 400,
                     "the source is this server; an index cannot be migrated into itself");
  // The label shows where the copy comes from, never the credentials.
  std::string label(json::getStr(body, "source_type").value_or("?"));
  label.append(" ").append(src.host).append(":").append(std::to_string(src.port));
  auto started = mig::start(*ctx.migrate_mgr, src, names, label);
  if (!started) {
    if (started.error().why == mig::StartErr::Busy)
      return flatError(arena, rsp, 409, "a migration is already running");
    return flatError(arena, rsp, 400,
                     json::copyText(arena, "target index [" + started.error().target +
                                               "] already exists; delete it first"));
  }
  json::Value out = json::obj(arena);
  add(out, "started", json::boolean(true));
  sendJson(arena, rsp, 200, out);
}

}  // namespace

void handleMigrate(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp, std::string_view op) {
  if (ctx.migrate_mgr == nullptr)
    return flatError(arena, rsp, 501, "migration manager not initialized");
  if (op == "status") {
    return sendJson(arena, rsp, 200, ctx.migrate_mgr->statusJson(arena));
  }
  if (req.method != "POST") return flatError(arena, rsp, 405, "POST required");
  const auto body = json::parse(arena, req.body);
  if (!body) return flatError(arena, rsp, 400, "invalid JSON");
  auto src = mig::parseSource(arena, *body);
  if (!src) return flatError(arena, rsp, 400, kBadSource);
  if (op == "discover") return discoverOp(arena, *src, rsp);
  if (op == "start") return startOp(ctx, arena, *body, *src, rsp);
  flatError(arena, rsp, 404, "unknown migrate op");
}

}  // namespace kvl::server::routes
