/*
 * Holds the fixed table of dialect rows and builds, from a row, the error bodies that its listener
 * sends outside the dialect's router. Each body is rendered through the row's shape in a local
 * arena and copied into a std::string so it outlives that arena; a failed stringify becomes
 * std::bad_alloc.
 */
#include "server/dialects/registry.h"

#include <array>
#include <memory_resource>
#include <new>

#include <fmt/format.h>

#include "server/algolia/router.h"
#include "server/chroma/router.h"
#include "server/httpparse.h"
#include "server/mcp/router.h"
#include "server/pinecone/router.h"
#include "server/qdrant/router.h"

namespace kvl::server::dialects {

namespace {

// In Kind order: row(k) indexes it by the kind.
constexpr std::array<const Row*, kKindCount> kRows = {&qdrant::kRow, &pinecone::kRow,
                                                      &chroma::kRow, &algolia::kRow, &mcp::kRow};

}  // namespace

std::span<const Row* const> rows() {
  return kRows;
}

const Row& row(Kind k) {
  // k must be one of the five kinds: unlike kindName, this index is not checked.
  return *kRows[static_cast<size_t>(k)];
}

std::string unauthorizedBody(const Row& r) {
  std::pmr::monotonic_buffer_resource arena;
  // Bearer is named only for an Authorization header, matched without regard to case:
  // "authorization" gives "authorization: Bearer <key>", "api-key" gives "api-key: <key>".
  const bool bearer = httpparse::equalsIgnoreCase(r.key_header, "authorization");
  const std::string message = fmt::format("missing or invalid API key; send it as {}: {}<key>",
                                          r.key_header, bearer ? "Bearer " : "");
  // "AuthError" is the class Chroma's clients read; the other shapes have no class.
  const auto text =
      api::jsonutil::stringify(arena, r.shape->error(arena, 401, message, "AuthError"));
  if (!text) throw std::bad_alloc();
  return std::string(*text);
}

std::string budgetBody(const Row& r, bool pool) {
  std::pmr::monotonic_buffer_resource arena;
  const auto text = api::jsonutil::stringify(
      arena, r.shape->error(arena, 429, pool ? http::kPoolBudgetReason : http::kBudgetReason, {}));
  if (!text) throw std::bad_alloc();
  return std::string(*text);
}

std::string_view kindName(Kind k) {
  const auto slot = static_cast<size_t>(k);
  // A value outside the table, such as one cast from a raw number, is named "unknown" instead of
  // being read past the end.
  return slot < kRows.size() ? kRows[slot]->name : std::string_view("unknown");
}

}  // namespace kvl::server::dialects
