#include "server/dialects/engine_error.h"

#include <new>

#include <fmt/format.h>

#include "api/error_mapper.h"
#include "api/jsonutil.h"
#include "fsx.h"

namespace kvl::server::dialects {

namespace json = api::jsonutil;
using engine::local::Err;

namespace {

// The main port's reason for a write-blocked index, so that every port names the block alike.
std::string_view blockedReason(std::pmr::memory_resource& arena, std::string_view index) {
  const auto e = api::error_mapper::writeBlocked(arena, index);
  if (!e) throw std::bad_alloc();
  const auto err = json::get(e->body, "error");
  const auto reason = err ? json::getStr(*err, "reason") : std::nullopt;
  return reason.value_or("index write blocked");
}

std::string_view joined(std::pmr::memory_resource& arena, std::string_view what,
                        std::string_view why) {
  return json::copyText(arena, fmt::format("{}: {}", what, why));
}

}  // namespace

EngineFailure engineFailure(std::pmr::memory_resource& arena, Err e, const FailureWords& w) {
  switch (e) {
    case Err::OutOfMemory:
      throw std::bad_alloc();
    case Err::IndexNotFound:
      return {.status = 404, .message = w.missing};
    case Err::Unavailable:
      // Copied: the engine's text is per thread and changes with its next refusal.
      return {.status = 503,
              .message = json::copyText(arena, engine::local::Engine::unavailableReason())};
    case Err::WriteBlocked:
      return {.status = 403, .message = blockedReason(arena, w.index)};
    case Err::NoSpace:
      // Says so, so that the operator frees space instead of hunting for a bug.
      return {.status = 500, .message = joined(arena, w.what, fsx::errText(fsx::Err::NoSpace))};
    case Err::BadId:
    case Err::BadDocument:
    case Err::BadMapping:
    case Err::TooManyFields:
    case Err::MappingLimit:
      return {.status = 400, .message = joined(arena, w.what, engine::local::errName(e))};
    case Err::DocumentConflict:
    case Err::VersionConflict:
      return {.status = 409, .message = joined(arena, w.what, engine::local::errName(e))};
    default:
      return {.status = 500, .message = w.what};
  }
}

}  // namespace kvl::server::dialects
