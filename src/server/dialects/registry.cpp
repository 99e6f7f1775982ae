#include "server/dialects/registry.h"

#include <array>

#include "server/algolia/router.h"
#include "server/chroma/router.h"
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
  return *kRows[static_cast<size_t>(k)];
}

std::string_view kindName(Kind k) {
  const auto slot = static_cast<size_t>(k);
  return slot < kRows.size() ? kRows[slot]->name : std::string_view("unknown");
}

}  // namespace kvl::server::dialects
