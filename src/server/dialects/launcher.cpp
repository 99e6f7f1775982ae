/*
 * Starts and stops the dialect listeners, one slot per Kind. start builds a handler with the main
 * port's keys and hosts, the row's prebuilt error bodies and a fresh dialect context, then a
 * server bound to the port, and runs it on a detached thread; ownership is released only once that
 * thread exists. The mutex covers every read and write of servers_ and ports_, and setCtxPort
 * mirrors each port change into the routes context's atomics.
 */
#include "server/dialects/launcher.h"

#include <memory>
#include <new>

#include "server/dialects/registry.h"
#include "server/routes.h"
#include "sync.h"

namespace kvl::server::dialects {

std::string_view errName(StartErr e) {
  switch (e) {
    case StartErr::AlreadyRunning:
      return "AlreadyRunning";
    case StartErr::ListenFailed:
      return "ListenFailed";
    case StartErr::OutOfMemory:
      return "OutOfMemory";
  }
  // Reached only for a value outside the three enumerators.
  return "Unexpected";
}

void Launcher::setCtxPort(Kind kind, uint16_t port) {
  // Without a routes context nothing mirrors the ports, while ports_ still records them.
  if (cfg_.routes_ctx == nullptr) return;
  cfg_.routes_ctx->dialect_ports[static_cast<size_t>(kind)].store(port,
                                                                  std::memory_order_relaxed);
}

std::expected<void, StartErr> Launcher::start(Kind kind, uint16_t port) {
  const auto slot = static_cast<size_t>(kind);
  std::lock_guard lock(mu_);
  // A nonzero port marks the slot as running; portOf and stopListener read the same marker.
  if (ports_[slot] != 0) return std::unexpected(StartErr::AlreadyRunning);

  const Row& r = row(kind);
  std::unique_ptr<http::Handler> handler;
  OwnedCtx dialect_ctx(nullptr, nullptr);
  // Everything that allocates is inside the try, so an out-of-memory return frees the handler and
  // context through their owners; a false prepareAuth is answered the same way.
  try {
    handler = std::make_unique<http::Handler>();
    handler->api_key = cfg_.api_key;
    handler->scoped_keys = cfg_.scoped_keys;
    handler->allowed_hosts = cfg_.allowed_hosts;
    handler->ctx = cfg_.routes_ctx;
    handler->unauthorized_body = unauthorizedBody(r);
    handler->budget_body = budgetBody(r, false);
    handler->pool_budget_body = budgetBody(r, true);
    if (!handler->prepareAuth()) return std::unexpected(StartErr::OutOfMemory);
    dialect_ctx = r.make(cfg_);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StartErr::OutOfMemory);
  }
  handler->dialect = kind;
  handler->dialect_ctx = dialect_ctx.get();

  auto made = http::Server::init(handler.get(), cfg_.host, port);
  if (!made) {
    // Handler and context are freed on this return, since no thread holds them yet.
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
    return std::unexpected(StartErr::ListenFailed);
  }
  // The server, its handler and context now belong to the running thread and to connections
  // that may outlive a later stop: they stay allocated for the life of the process.
  (void)made->release();
  (void)handler.release();
  (void)dialect_ctx.release();
  // The slot is filled only after the thread runs, so a failed start leaves it free for a retry.
  servers_[slot] = srv;
  ports_[slot] = port;
  setCtxPort(kind, port);
  return {};
}

bool Launcher::stopListener(Kind kind) {
  const auto slot = static_cast<size_t>(kind);
  std::lock_guard lock(mu_);
  if (servers_[slot] == nullptr || ports_[slot] == 0) return false;
  // The server is stopped but not deleted; clearing the slot lets the next start of this kind
  // build a fresh one.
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
