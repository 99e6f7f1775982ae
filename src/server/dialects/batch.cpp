/*
 * Finds the first record of a batch that the current fields plus proposed properties could not
 * take, by building a copied field table and checking each document in batch order.
 */
#include "server/dialects/batch.h"

#include <vector>

#include "index/docvalues.h"

namespace kvl::server::dialects {

std::optional<RecordProblem> mappingProblem(const index::mapping::FieldTable* current,
                                            const api::jsonutil::Value* added,
                                            std::span<const api::jsonutil::Value> docs) {
  index::mapping::FieldTable table;
  // A copy, so the caller's table stays unchanged.
  if (current != nullptr) table = *current;
  if (added != nullptr && added->isObject()) {
    std::vector<index::mapping::FieldDef> more;
    // When walking fails, the partly filled list is dropped and only the current fields count.
    if (index::mapping::walkProperties(more, added->objectRef(), "")) {
      table.fields.insert(table.fields.end(), std::make_move_iterator(more.begin()),
                          std::make_move_iterator(more.end()));
      index::mapping::markDuplicateColumns(table.fields);
    }
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    if (auto why = index::docvalues::documentProblem(table, docs[i]))
      return RecordProblem{.pos = i, .reason = std::move(*why)};
  }
  return std::nullopt;
}

}  // namespace kvl::server::dialects
