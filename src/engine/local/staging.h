// engine::local staging: the engine's whole state carried to another node a bounded piece at a
// time. `SnapshotExport` reads the alias table and the index templates as one record each,
// then every index as operation records (its creation, one deletion per deletion it remembers,
// then one upsert per stored document), a chunk per call; `Staging` builds what such records
// describe beside the live indexes, in collections no request can see, and `Staging::swapIn` makes
// them the engine's indexes in one step. Until that step reads keep answering from the indexes as
// they were; after it they answer from the new ones; never from an emptied engine.
//
// On disk a staged index is an ordinary index directory (data_dir/indices/UUID) that the cluster
// metadata does not list, so a restart neither opens nor sees it. The caller records the uuids
// it is told of (`Staging::Hooks::created`, before the directory exists) so that a restart can
// remove a transfer that never completed (`Engine::removeUnlisted`), and records the listing
// before the swap so that a restart can finish one that did (`Engine::adoptIndexes`): the
// cluster metadata written by the swap is the one point at which the engine changes over.
//
// Thread-safety: an export or a staging belongs to one thread at a time. The export reads the
// live collections while writes go on, without any engine lock between calls: a document
// written meanwhile may be read as it was or as it is now (records applied after the export
// began must therefore follow it). `swapIn` takes Engine::mu for writing, briefly.
// Ownership: exported records' texts live in the arena given to `next`. A staging owns its
// staged states until swapIn hands them to the engine; dropping it closes their collections
// and leaves their directories (a crash would too): `discard` removes them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/local.h"

namespace kvl::engine::local {

class SnapshotExport {
 public:
  // The indexes registered now are exported, in that order, except those named in `skip` (a
  // follower holds them already); one created later is not.
  explicit SnapshotExport(Engine& eng, std::span<const std::string_view> skip = {});
  SnapshotExport(const SnapshotExport&) = delete;
  SnapshotExport& operator=(const SnapshotExport&) = delete;

  struct Limits {
    size_t bytes = size_t{2} << 20;  // ids, payloads and index names of one chunk, about
    size_t records = 4096;
  };
  // The next records: first the whole alias table and every template (an alias_change and a
  // template_change record with "whole":true, as they were when the export was made), then for
  // each index its create_index record (when its meta.json reads), a delete record with the
  // version it left for each deletion the index remembers (IndexState::tombstones), and one
  // upsert per stored document with its stored "_seq" and "_version". At least one record unless
  // the export is at its end; none past `limits` beyond the first. Errors: Engine (a collection
  // could not be read to its end: the export is not whole and must start over), Unavailable (an
  // index that is not skipped was not open when the export was made: `unreadable` says which; a
  // later export may be whole), OutOfMemory.
  [[nodiscard]] std::expected<std::vector<oprecord::Record>, Err> next(
      std::pmr::memory_resource& arena, const Limits& limits);
  // Whether every record was handed out.
  [[nodiscard]] bool atEnd() const { return tables_sent_ == 2 && at_ >= names_.size(); }
  // Why the export refuses (an index it would have to pass over); empty when it does not.
  [[nodiscard]] const std::string& unreadable() const { return unreadable_; }

 private:
  // Lets go of the index under way and moves past it.
  void closeIndex();
  // Moves to the next index that can be pinned and iterated; false when one cannot be read.
  [[nodiscard]] bool openNext(std::pmr::memory_resource& arena, std::vector<oprecord::Record>& out);

  Engine& eng_;
  std::vector<std::string> names_;
  std::string unreadable_;  // see unreadable()
  TableChange aliases_;
  TableChange templates_;
  int tables_sent_ = 0;  // of the two: the alias table, then the templates
  size_t at_ = 0;
  bool opened_ = false;  // names_[at_] is pinned and being iterated
  std::string_view name_{};
  // The deletions the index under way remembers, as (id, version), and how many went out.
  std::vector<std::pair<std::string, int64_t>> deletions_;
  size_t deletions_at_ = 0;
  Pin pin_;  // declared before it_: the iterator must close before the collection may
  std::optional<store::Collection::Iterator> it_;
};

class Staging {
 public:
  struct Hooks {
    // Told of each staged index before its directory is made; false refuses the creation
    // (the records are then not applied: Engine).
    std::function<bool(std::string_view name, std::string_view uuid)> created{};
  };
  Staging(Engine& eng, Hooks hooks);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Applies snapshot records: a create_index makes a staged index of that name (again for a
  // name already staged: kept, since a chunk sent twice repeats it), an upsert writes to the
  // staged index of its name, a delete deletes there and is remembered with its version, an alias
  // or template change makes the staged alias table or templates (a whole table replaces what came
  // before). Records the engine refuses for good (a bad document, an upsert without a creation
  // before it, another kind) are reported on standard error and passed over, as the apply of a
  // record would. Errors (the records may be applied in part; applying them again is harmless):
  // Engine, NoSpace, WriteFailed, OutOfMemory, and the creation's.
  [[nodiscard]] std::expected<void, Err> apply(std::span<const oprecord::Record> recs);
  // Makes every staged document, remembered deletion and sequence number durable (until then a crash may lose
  // any of them). Errors: Engine, NoSpace, WriteFailed, OutOfMemory.
  [[nodiscard]] std::expected<void, Err> flush();
  // The staged indexes as (name, uuid).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> listing() const;
  // The staged alias table and templates, as whole tables; nothing when the snapshot carried
  // none (one from a node that does not send them), which leaves the engine's as they are.
  [[nodiscard]] const std::optional<TableChange>& aliasTable() const { return aliases_; }
  [[nodiscard]] const std::optional<TableChange>& templateTable() const { return templates_; }
  // Destroys the staged collections and removes their directories.
  void discard();

  // Makes the staged indexes the engine's indexes and empties this staging: every index the
  // engine had (open or not) leaves the registry and goes with its directory once unpinned;
  // the staged alias table and templates replace the engine's (without them the aliases and
  // templates stay); an alias that shares its name with a staged index goes. The templates are
  // written first, then one cluster metadata write decides it: when either fails (Engine,
  // NoSpace, WriteFailed) nothing changes.
  [[nodiscard]] std::expected<void, Err> swapIn();

 private:
  Engine& eng_;
  Hooks hooks_;
  std::vector<std::unique_ptr<IndexState>> states_;
  std::optional<TableChange> aliases_;
  std::optional<TableChange> templates_;
};

}  // namespace kvl::engine::local
