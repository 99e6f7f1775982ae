// kvl::oprecord — one write of a node as a value: its kind, the index and document
// it touches, its sequence numbers and its payload, and the one-line JSON form the operation
// log stores and nodes exchange (layout in cluster/oplog.h).
//
// This is the floor below the engine: the engine builds records for every write and hands them
// to its op sink; the log (cluster/oplog.h) and the cluster node store and ship them. It depends
// on nothing but api/jsonutil.
//
// Thread-safety: plain values without shared state. A Record borrows its texts; the caller
// keeps them alive (decode puts them in the caller's arena or leaves them in the line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvl::oprecord {

// Stable values: they travel between nodes.
enum class OpKind : uint8_t {
  upsert = 0,
  delete_ = 1,
  create_index = 2,
  delete_index = 3,
  put_mapping = 4,
  delete_by_filter = 5,
  config_change = 6,
  put_settings = 7,
  alias_change = 8,
  template_change = 9,
};

// The name a record line carries in "op".
[[nodiscard]] std::string_view opName(OpKind k);
// Exact, case-sensitive.
[[nodiscard]] std::optional<OpKind> parseOpKind(std::string_view name);

struct Record {
  uint64_t seq = 0;          // log position, assigned by the log on append
  std::string_view index{};  // the concrete index name (never an alias)
  std::string_view id{};     // document id; empty for index-level records
  int64_t dseq = 0;          // the document's sequence number
  int64_t version = 0;       // the document's version; a deletion: the version it leaves
  uint64_t term = 0;         // raft term, stamped by the leader
  // Upsert: the stored source; delete by filter: the filter text; index creation: the
  // {"settings","mappings"} body, with "aliases" ({name: {}}) when the index was made with
  // aliases; mapping change: the mappings body; settings change: an object of the changed
  // settings by their flat names (null: back to the default); alias change:
  // {"set":{alias: index},"unset":[alias]} (with "whole":true, "set" is the whole table);
  // template change: {"set":{name: body},"unset":[name]} (with "whole":true, every template,
  // in store order); otherwise empty.
  std::string_view payload{};
  OpKind op = OpKind::upsert;

  // Appends the record's line (without the newline) to `out`. Throws std::bad_alloc.
  void encodeTo(std::pmr::string& out) const;
  // The record of one line, its texts in `arena` or in `line`; nothing when the line is not
  // a record (see the layout note above for what is required). Throws std::bad_alloc when
  // `arena` runs out, so that a record is never taken for a damaged line for lack of memory.
  [[nodiscard]] static std::optional<Record> decode(std::pmr::memory_resource& arena,
                                                    std::string_view line);
};

// Whether records of this kind write documents one by one (upserts and deletes): consecutive
// ones of one index are applied as one store write, in order. Every other kind changes an index
// as a whole (creation, deletion, mapping, settings, deletion by filter) or the cluster, and is
// applied alone, in its place.
[[nodiscard]] constexpr bool writesDocument(OpKind k) {
  return k == OpKind::upsert || k == OpKind::delete_;
}

// The end of the run of document writes that starts at recs[first] (which must write a
// document): the records after it join while they write documents of the same index, up to
// `max_len` records in all. Kinds may mix and ids repeat in a run; its records keep their order.
[[nodiscard]] size_t documentRunEnd(std::span<const Record> recs, size_t first, size_t max_len);

}  // namespace kvl::oprecord
