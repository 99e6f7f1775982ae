// cluster::oplog — the replicated operation record the engine hands to the cluster and applies
// from it.
//
// Only the record and its kinds live here for now: the engine builds records on every write
// and applies received ones, while the log that stores and ships them belongs to the cluster.
// Plain value types: safe to copy between threads; the texts of a record borrow from whoever
// built it (the writer's request arena, or the received message) and must outlive its use.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvl::cluster::oplog {

// Stable values: they travel between nodes.
enum class OpKind : uint8_t {
  upsert = 0,
  delete_ = 1,
  create_index = 2,
  delete_index = 3,
  put_mapping = 4,
  delete_by_filter = 5,
  config_change = 6,
};

struct Record {
  uint64_t seq = 0;          // log position, assigned by the log on append
  std::string_view index{};  // the index name (or alias) the writer used
  std::string_view id{};     // document id; empty for index-level records
  int64_t dseq = 0;          // the document's sequence number
  int64_t version = 0;       // the document's version
  uint64_t term = 0;         // raft term, stamped by the leader
  // Upsert: the stored source; delete by filter: the filter text; index creation: the
  // {"settings","mappings"} body; mapping change: the mappings body; otherwise empty.
  std::string_view payload{};
  OpKind op = OpKind::upsert;
};

}  // namespace kvl::cluster::oplog
