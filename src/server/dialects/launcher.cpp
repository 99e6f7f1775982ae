#include "server/dialects/launcher.h"

#include <memory>
#include <new>

#include "mem_budget.h"
#include "server/algolia/router.h"
#include "server/chroma/router.h"
#include "server/mcp/router.h"
#include "server/pinecone/router.h"
#include "server/qdrant/router.h"
#include "server/routes.h"
#include "sync.h"

namespace kvl::server::dialects {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::qdrant:
      return "qdrant";
    case Kind::pinecone:
      return "pinecone";
    case Kind::chroma:
      return "chroma";
    case Kind::algolia:
      return "algolia";
    case Kind::mcp:
      return "mcp";
  }
  return "unknown";
}

http::Dialect dialectOf(Kind k) {
  return static_cast<http::Dialect>(static_cast<uint8_t>(k) + 1);
}

std::string_view errName(StartErr e) {
  switch (e) {
    case StartErr::AlreadyRunning:
      return "AlreadyRunning";
    case StartErr::ListenFailed:
      return "ListenFailed";
    case StartErr::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unexpected";
}

namespace {

// Gives the handler a fresh context of the kind's type, filled from the launcher.
void attachContext(http::Handler& h, Kind kind, const Launcher::Config& cfg) {
  switch (kind) {
    case Kind::qdrant: {
      auto c = std::make_unique<qdrant::Ctx>();
      c->engine = cfg.engine;
      c->limits = cfg.search_limits;
      c->request_timeout_s = cfg.request_timeout_s;
      h.qdrant_ctx = c.release();
      break;
    }
    case Kind::pinecone: {
      auto c = std::make_unique<pinecone::Ctx>();
      c->engine = cfg.engine;
      c->index_name = cfg.pinecone_index;
      c->metric = cfg.pinecone_metric;
      c->limits = cfg.search_limits;
      c->request_timeout_s = cfg.request_timeout_s;
      h.pinecone_ctx = c.release();
      break;
    }
    case Kind::chroma: {
      auto c = std::make_unique<chroma::Ctx>();
      c->engine = cfg.engine;
      c->gpa = mem_budget::processAllocator();
      c->limits = cfg.search_limits;
      c->request_timeout_s = cfg.request_timeout_s;
      h.chroma_ctx = c.release();
      break;
    }
    case Kind::algolia: {
      auto c = std::make_unique<algolia::Ctx>();
      c->engine = cfg.engine;
      c->gpa = mem_budget::processAllocator();
      c->knn_ef_default = cfg.search_limits.knn_ef_default;
      h.algolia_ctx = c.release();
      break;
    }
    case Kind::mcp: {
      auto c = std::make_unique<mcp::Ctx>();
      c->engine = cfg.engine;
      c->routes_ctx = cfg.routes_ctx;
      c->knn_ef_default = cfg.search_limits.knn_ef_default;
      h.mcp_ctx = c.release();
      break;
    }
  }
  h.dialect = dialectOf(kind);
}

// Frees a handler that never served a request, with the context it holds.
void discard(std::unique_ptr<http::Handler> h) {
  delete h->qdrant_ctx;
  delete h->pinecone_ctx;
  delete h->chroma_ctx;
  delete h->algolia_ctx;
  delete h->mcp_ctx;
}

}  // namespace

void Launcher::setCtxPort(Kind kind, uint16_t port) {
  if (cfg_.routes_ctx == nullptr) return;
  routes::Ctx& c = *cfg_.routes_ctx;
  std::atomic<uint16_t>* field = nullptr;
  switch (kind) {
    case Kind::qdrant:
      field = &c.qdrant_port;
      break;
    case Kind::pinecone:
      field = &c.pinecone_port;
      break;
    case Kind::chroma:
      field = &c.chroma_port;
      break;
    case Kind::algolia:
      field = &c.algolia_port;
      break;
    case Kind::mcp:
      field = &c.mcp_port;
      break;
  }
  if (field != nullptr) field->store(port, std::memory_order_relaxed);
}

std::expected<void, StartErr> Launcher::start(Kind kind, uint16_t port) {
  const auto slot = static_cast<size_t>(kind);
  std::lock_guard lock(mu_);
  if (ports_[slot] != 0) return std::unexpected(StartErr::AlreadyRunning);

  std::unique_ptr<http::Handler> handler;
  try {
    handler = std::make_unique<http::Handler>();
    handler->api_key = cfg_.api_key;
    handler->scoped_keys = cfg_.scoped_keys;
    handler->allowed_hosts = cfg_.allowed_hosts;
    handler->ctx = cfg_.routes_ctx;
    if (!handler->prepareAuth()) {
      discard(std::move(handler));
      return std::unexpected(StartErr::OutOfMemory);
    }
    attachContext(*handler, kind, cfg_);
  } catch (const std::bad_alloc&) {
    // The handler's contexts are raw pointers that only discard() frees.
    if (handler) discard(std::move(handler));
    return std::unexpected(StartErr::OutOfMemory);
  }

  auto made = http::Server::init(handler.get(), cfg_.host, port);
  if (!made) {
    discard(std::move(handler));
    return std::unexpected(made.error() == http::ServerErr::OutOfMemory ? StartErr::OutOfMemory
                                                                        : StartErr::ListenFailed);
  }
  http::Server* const srv = made->get();
  srv->tls_srv = cfg_.tls_srv;
  srv->limits = cfg_.limits;
  auto spawned = sync::spawnDetached(sync::kDefaultStackBytes, [srv] { srv->run(); });
  if (!spawned) {
    // The listening socket closes with the server; nothing else saw either.
    made->reset();
    discard(std::move(handler));
    return std::unexpected(StartErr::ListenFailed);
  }
  // The server, its handler and context now belong to the running thread and to connections
  // that may outlive a later stop: they stay allocated for the life of the process.
  (void)made->release();
  (void)handler.release();
  servers_[slot] = srv;
  ports_[slot] = port;
  setCtxPort(kind, port);
  return {};
}

bool Launcher::stopListener(Kind kind) {
  const auto slot = static_cast<size_t>(kind);
  std::lock_guard lock(mu_);
  if (servers_[slot] == nullptr || ports_[slot] == 0) return false;
  servers_[slot]->stop();
  servers_[slot] = nullptr;
  ports_[slot] = 0;
  setCtxPort(kind, 0);
  return true;
}

uint16_t Launcher::portOf(Kind kind) const {
  std::lock_guard lock(mu_);
  return ports_[static_cast<size_t>(kind)];
}

}  // namespace kvl::server::dialects
