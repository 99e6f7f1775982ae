// Encoding of one stored row (the RocksDB value of a document id) and of the
// rows of a segment file.
//
// Row: fixed64 insertion sequence, varint column count, then per non-absent
// column: varint column id, one flag byte (1 = null), length-prefixed bytes.
// Columns are stored by stable id so rows outlive schema changes.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "status.h"
#include "storage/document.h"
#include "storage/schema.h"

namespace zvec::storage {

// Encodes the columns of `doc` that the schema knows (the caller validated it).
[[nodiscard]] std::string encodeRow(const Schema& schema, uint64_t seq, const Document& doc);
// Rewrites the insertion sequence of an encoded row: rows are encoded before
// the writer knows the sequence they will get.
// Requires: `row` came from encodeRow.
void setRowSeq(std::string& row, uint64_t seq);
// Decodes into `doc` (fields named by the current schema; columns of unknown
// id are skipped).
[[nodiscard]] Result<void> decodeRow(const Schema& schema, std::string_view bytes, uint64_t* seq,
                                     Document* doc);

}  // namespace zvec::storage
