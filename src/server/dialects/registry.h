// server::dialects — the registry of dialect rows. A dialect is a folder under src/server/ and
// one row here: what the launcher needs to start its listener (name, port setting, context
// factory), what the handler needs to answer on it (dispatch, error shape, whether its writes
// pass the commit gate after the fact) and the header its clients send their key in. The
// launcher, start-up, the handler and the console loop over the rows; nothing else switches on
// the kind.
//
// Thread-safety: rows are constants. Ownership: a context made by a row's factory is owned by
// the returned handle until the launcher hands it to a running listener for good.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "server/config.h"
#include "server/dialects/answer.h"
#include "server/dialects/kind.h"
#include "server/dialects/launcher.h"
#include "server/http.h"

namespace kvl::server::dialects {

// A dialect's context with the deleter of its own type.
using OwnedCtx = std::unique_ptr<void, void (*)(void*)>;

template <class C>
[[nodiscard]] OwnedCtx own(std::unique_ptr<C> c) {
  return OwnedCtx(c.release(), [](void* p) { delete static_cast<C*>(p); });
}

struct Row {
  Kind kind;
  std::string_view name;
  // The start-up setting of its port ("dialects.<name>-port"; 0: off).
  uint16_t config::Settings::*port_setting;
  // The header its official clients present the key in. The transports read "api-key" and
  // "x-algolia-api-key" (as a Bearer token) on every port, so this one names, not selects.
  std::string_view key_header;
  // A fresh context for one run of the listener, filled from the launcher.
  OwnedCtx (*make)(const Launcher::Config& cfg);
  // Answers one request exactly once through the responder; `ctx` is what make() returned.
  void (*dispatch)(void* ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp);
  // How it words its answers, and so the refusals that arise outside its router.
  const Shape* shape;
  // Whether its writes pass the cluster's commit gate from outside the router; false for a
  // dialect that goes through the REST router, which gates its own writes.
  bool gated;
};

// `F` over a context handed around untyped.
template <class C, void (*F)(C&, std::pmr::memory_resource&, const http::Request&, http::Responder)>
void dispatchAs(void* ctx, std::pmr::memory_resource& arena, const http::Request& req,
                http::Responder rsp) {
  F(*static_cast<C*>(ctx), arena, req, rsp);
}

// Every row, in Kind order.
[[nodiscard]] std::span<const Row* const> rows();
[[nodiscard]] const Row& row(Kind k);

// The body of the 401 its listener answers to a request without a valid key: the row's error
// shape with a message naming the header its clients present the key in. Throws
// std::bad_alloc.
[[nodiscard]] std::string unauthorizedBody(const Row& r);

// The body of the 429 its listener answers to a request over the memory budget: the row's error
// shape with the reason of the budget of all requests (`pool`) or of the request's own. Throws
// std::bad_alloc.
[[nodiscard]] std::string budgetBody(const Row& r, bool pool);

}  // namespace kvl::server::dialects
