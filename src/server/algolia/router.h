// server::algolia — the Algolia search API (v1) over the engine's indexes: index names, object
// writes, settings, tasks and search.
//
// Every write is synchronous: its answer carries a task number whose task is already published.
// Index names are mapped onto engine names (sanitizeName); an object is an engine document whose
// id is its objectID and whose source holds the other members.
//
// Thread-safety: one Ctx per running listener, shared by its connection threads;
// settings_mu guards the settings map and its byte count, task_counter advances atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <string>
#include <unordered_map>

#include "search/executor/limits.h"
#include "server/dialects/registry.h"
#include "server/http.h"

namespace kvl::engine::local {
class Engine;
}
namespace kvl::server::routes {
struct Ctx;
}

namespace kvl::server::algolia {

// Built afresh by the dialect launcher at every start of the listener.
struct Ctx {
  engine::local::Engine* engine = nullptr;
  std::pmr::memory_resource* gpa = nullptr;
  std::atomic<uint64_t> task_counter{1};  // the next task number; starts at 1 for each listener run
  // Settings of one index: the text as stored, and the uuid of the engine index they belong
  // to, empty while the index has not been made (settings may come before the first object).
  // Settings whose index went away, however it was deleted, are dropped when next read.
  struct Settings {
    std::string text;
    std::string uuid;
  };
  std::mutex settings_mu;  // guards settings, settings_bytes
  // Index name -> its stored settings; lives only as long as the listener.
  std::unordered_map<std::string, Settings> settings;
  size_t settings_bytes = 0;  // bytes of every key and text in `settings`
  int32_t knn_ef_default = 600;
  // Clauses a filter may hold ("search.max-clauses"; 0: no limit).
  uint64_t max_clauses = search::executor::Limits{}.max_clauses;
};

// Answers one request of the listener exactly once through `rsp`; running out of memory is
// answered 500 {"message":"out of memory","status":500}.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

// The dialect's row: results as they are, failures as {"message": text, "status": status}.
extern const dialects::Row kRow;

}  // namespace kvl::server::algolia
