// The document write path against the real store: versions and sequence numbers, conflicts and
// preconditions, batches, deletions, deferred (raft) mode with its pending table, the sequence
// checkpoint, and missing vectors filled by the embedding service.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>

#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "store/zvec_c.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;
namespace fs = std::filesystem;
namespace ms = index::metastore;

// Two puts of one id: the second is an update (version 2, not created) that takes the number right
// after the first, since nothing else writes to the index in between. The rewrite's record carries
// that number as dseq, with its version and new source. A put with no id then gets a generated
// one.
TEST_F(EngineTest, RewritesRaiseTheVersionAndTakeConsecutiveNumbers) {
  create("logs");
  // The sink is set before both writes, so the record count of 2 covers exactly these two puts.
  eng_->op_sink = rec_.sink();
  auto a = put("logs", "x", R"({"n":1})");
  auto b = put("logs", "x", R"({"n":2})");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->version, 1);
  EXPECT_TRUE(a->created);
  EXPECT_EQ(b->version, 2);
  EXPECT_FALSE(b->created);
  EXPECT_EQ(b->seq, a->seq + 1);
  auto got = eng_->getDoc(mr_, "logs", "x");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->source, R"({"n":2})");
  EXPECT_EQ((*got)->version, 2);
  // getDoc reports the number as a signed int64, while a put reports it unsigned, hence the cast.
  EXPECT_EQ((*got)->seq, static_cast<int64_t>(b->seq));
  ASSERT_EQ(rec_.recs.size(), 2u);
  EXPECT_EQ(rec_.recs[1].op, oprecord::OpKind::upsert);
  EXPECT_EQ(rec_.recs[1].dseq, static_cast<int64_t>(b->seq));
  EXPECT_EQ(rec_.recs[1].version, 2);
  EXPECT_EQ(rec_.recs[1].payload, R"({"n":2})");

  // No .id is given, so the engine makes one; it is checked by its length against ms::kUuidLen and
  // by reading it back.
  auto gen = eng_->indexDoc(mr_, {.index = "logs", .source = "{}"});
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(gen->id.size(), ms::kUuidLen);
  EXPECT_TRUE(eng_->getDoc(mr_, "logs", gen->id)->has_value());
}

// The cases run in order against the same id "x", so each sees what the ones before it left.
// "matching precondition" succeeds and moves x to a new number, so the same precondition fails in
// the very next case.
TEST_F(EngineTest, ConflictsAndPreconditions) {
  create("logs");
  auto first = put("logs", "x");
  ASSERT_TRUE(first.has_value());
  // The number of x's first write; the matching case pairs it with primary term 1, so these writes
  // are stored under term 1.
  const auto seq = static_cast<int64_t>(first->seq);
  struct Case {
    const char* what;
    const char* id;
    Engine::OpType op;
    std::optional<Precond> pre;
    std::optional<Err> want;
  } cases[] = {
      {"create on existing", "x", Engine::OpType::create, std::nullopt, Err::DocumentConflict},
      {"precondition on missing", "y", Engine::OpType::index, Precond{0, 1}, Err::VersionConflict},
      {"wrong seq_no", "x", Engine::OpType::index, Precond{seq + 1, 1}, Err::VersionConflict},
      {"wrong term", "x", Engine::OpType::index, Precond{seq, 2}, Err::VersionConflict},
      {"matching precondition", "x", Engine::OpType::index, Precond{seq, 1}, std::nullopt},
      {"stale after the write", "x", Engine::OpType::index, Precond{seq, 1}, Err::VersionConflict},
  };
  for (const auto& c : cases) {
    // Every case writes the same source; only the op type and the precondition differ.
    auto r = put("logs", c.id, R"({"n":2})", c.op, c.pre);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    } else {
      EXPECT_TRUE(r.has_value()) << c.what;
    }
  }
  // "[1]" is valid JSON but not an object, so it is BadDocument; an unknown index is
  // IndexNotFound.
  EXPECT_EQ(put("logs", "z", "[1]").error(), Err::BadDocument);
  EXPECT_EQ(put("nope", "z").error(), Err::IndexNotFound);
}

// Traced: "old" is stored at version 1, so its three items in the batch chain to versions 2, 3 and
// 4 even with the bad item between them. The second create-only "new" conflicts with the first one
// of the same batch, and the item without an id gets a generated one.
TEST_F(EngineTest, BatchChainsRepeatedIdsAndSkipsBadSources) {
  create("logs");
  ASSERT_TRUE(put("logs", "old").has_value());
  eng_->op_sink = rec_.sink();
  // Read after the setup put, so the five accepted items (0, 1, 3, 4, 6) take start to start+4 and
  // the counter ends at start+5; items 2 and 5 take none.
  const uint64_t start = state("logs").next_seq.load();
  const Engine::BulkDocIn in[] = {
      {.id = "old", .source = R"({"n":1})"},
      {.id = "old", .source = R"({"n":2})"},
      {.id = "bad", .source = "{nope"},
      {.id = "old", .source = R"({"n":3})"},
      {.id = "new", .source = "{}", .create_only = true},
      {.id = "new", .source = "{}", .create_only = true},
      {.source = "{}"},
  };
  auto out = eng_->bulkIndexDocs(mr_, "logs", in);
  ASSERT_TRUE(out.has_value());
  const auto& o = *out;
  EXPECT_EQ(o[0].version, 2);
  EXPECT_EQ(o[1].version, 3);
  EXPECT_EQ(o[3].version, 4);
  EXPECT_EQ(o[2].err, Err::BadDocument);
  EXPECT_EQ(o[2].id, "bad");
  EXPECT_TRUE(o[4].created);
  // "new" was not in the store before the call; the conflict is with item 4 of this same batch.
  EXPECT_EQ(o[5].err, Err::DocumentConflict);
  EXPECT_EQ(o[6].id.size(), ms::kUuidLen);
  // Accepted documents take consecutive numbers; rejected ones take none.
  EXPECT_EQ(o[0].seq, start);
  EXPECT_EQ(o[1].seq, start + 1);
  EXPECT_EQ(o[3].seq, start + 2);
  EXPECT_EQ(o[4].seq, start + 3);
  EXPECT_EQ(o[6].seq, start + 4);
  EXPECT_EQ(state("logs").next_seq.load(), start + 5);
  auto got = eng_->getDoc(mr_, "logs", "old");
  EXPECT_EQ((*got)->source, R"({"n":3})");
  EXPECT_EQ((*got)->version, 4);
  // All records of the batch in one hand-over, in order.
  EXPECT_EQ(rec_.calls, 1);
  ASSERT_EQ(rec_.recs.size(), 5u);
  // Item 2 took no record, so the third record is item 3's, the last write of "old".
  EXPECT_EQ(rec_.recs[2].payload, R"({"n":3})");
}

// Four ids the store cannot take (an embedded NUL, empty, longer than kMaxIdBytes, invalid UTF-8)
// give BadId. Four vector values fail against the mapping's dimension 2: a third element, a text
// element, a scalar, and 1e300. Each failed item carries a reason, and the other items still go
// through.
TEST_F(EngineTest, DocumentsTheStoreCannotTakeFailAloneWithTheirReason) {
  create("v", R"({"mappings":{"properties":{"e":{"type":"knn_vector","dimension":2},
      "tag":{"type":"keyword"}}}})");
  eng_->op_sink = rec_.sink();
  // Built with an explicit length of 3, so the NUL stays inside the id; a plain literal would end
  // the string at it.
  const std::string nul_id("b\0c", 3);
  const std::string long_id(kMaxIdBytes + 1, 'x');
  // Only items 8 and 9 are accepted, so they take start and start+1.
  const uint64_t start = state("v").next_seq.load();
  const Engine::BulkDocIn in[] = {
      {.id = nul_id, .source = R"({"e":[1,2]})"},
      {.id = "", .source = "{}"},
      {.id = long_id, .source = "{}"},
      {.id = "\xff\xfe", .source = "{}"},
      {.id = "long", .source = R"({"e":[1,2,3]})"},
      {.id = "word", .source = R"({"e":[1,"x"]})"},
      {.id = "flat", .source = R"({"e":5})"},
      {.id = "huge", .source = R"({"e":[1,1e300]})"},
      {.id = "ok", .source = R"({"e":[1,2],"tag":"a"})"},
      {.id = "none", .source = R"({"e":null})"},
  };
  auto out = eng_->bulkIndexDocs(mr_, "v", in);
  ASSERT_TRUE(out.has_value());
  const auto& o = *out;
  for (size_t i : {0, 1, 2, 3}) {
    EXPECT_EQ(o[i].err, Err::BadId) << i;
    EXPECT_FALSE(o[i].reason.empty()) << i;
  }
  EXPECT_NE(o[0].reason.find("NUL"), std::string_view::npos);
  EXPECT_NE(o[2].reason.find("too long"), std::string_view::npos);
  EXPECT_NE(o[3].reason.find("UTF-8"), std::string_view::npos);
  for (size_t i : {4, 5, 6, 7}) EXPECT_EQ(o[i].err, Err::BadDocument) << i;
  // The reason names the field in brackets and both dimensions: the mapping says 2 and the source
  // gives 3.
  EXPECT_NE(o[4].reason.find("[e]"), std::string_view::npos) << o[4].reason;
  EXPECT_NE(o[4].reason.find("Expected: 2, Given: 3"), std::string_view::npos) << o[4].reason;
  EXPECT_NE(o[5].reason.find("element [1]"), std::string_view::npos) << o[5].reason;
  EXPECT_FALSE(o[8].err.has_value());
  // A null vector is accepted, unlike the malformed ones above.
  EXPECT_FALSE(o[9].err.has_value());
  // Refused documents take no sequence number and leave no record.
  EXPECT_EQ(o[8].seq, start);
  EXPECT_EQ(o[9].seq, start + 1);
  ASSERT_EQ(rec_.recs.size(), 2u);
  // Only "ok" and "none" are stored.
  EXPECT_EQ(*eng_->docCount("v"), 2u);

  // Reads and deletions of such ids find nothing instead of failing the other ids.
  const std::string_view ids[] = {nul_id, "ok", ""};
  // nul_id and "" simply find nothing here, while "ok" is still returned.
  auto got = eng_->bulkGetDocs(mr_, "v", ids);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE((*got)[0].has_value());
  EXPECT_TRUE((*got)[1].has_value());
  EXPECT_FALSE((*got)[2].has_value());
  auto del = eng_->bulkDeleteDocs(mr_, "v", ids);
  ASSERT_TRUE(del.has_value());
  // A deletion reports BadId for the NUL id, but the empty id is only not deleted, with no error.
  EXPECT_EQ((*del)[0].err, Err::BadId);
  EXPECT_TRUE((*del)[1].deleted);
  EXPECT_FALSE((*del)[2].err.has_value());
  EXPECT_FALSE((*del)[2].deleted);
  EXPECT_EQ(eng_->deleteDoc(mr_, "v", nul_id).error(), Err::BadId);

  // The single-document call has no per-item result, so the engine hands the reason back through
  // this pointer.
  std::string_view why;
  auto single =
      eng_->indexDoc(mr_, {.index = "v", .id = "s", .source = R"({"e":[1]})", .reason = &why});
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), Err::BadDocument);
  EXPECT_NE(why.find("Expected: 2, Given: 1"), std::string_view::npos) << why;
}

// What the store says about a failure it is made to have, as the library hands it out: taken
// and cleared by the binding at the failing call.
thread_local std::string t_store_text;

// The store's fetch and delete-by-filter are made to fail with ZVEC_INTERNAL and a text; the error
// each call returns must be Err::Engine carrying exactly that text.
TEST_F(EngineTest, CallsFailedByTheStoreCarryItsTextOfThatFailure) {
  create("logs");
  ASSERT_TRUE(put("logs", "x", R"({"n":1})").has_value());
  // The test starts from the real library table and swaps in only the entries it fakes. The unary
  // + turns each captureless lambda into a plain function pointer.
  store::Api a = store::libraryApi();
  a.zvec_collection_fetch = +[](zvec_collection_t*, const char* const*, size_t, const char* const*,
                                size_t, bool, zvec_doc_t***, size_t*) -> zvec_status_t {
    t_store_text = "fetch failed";
    return ZVEC_INTERNAL;
  };
  a.zvec_collection_delete_by_filter = +[](zvec_collection_t*, const char*) -> zvec_status_t {
    t_store_text = "delete failed";
    return ZVEC_INTERNAL;
  };
  a.zvec_get_last_error = +[](char** out) -> zvec_status_t {
    *out = t_store_text.empty() ? nullptr : strdup(t_store_text.c_str());
    return ZVEC_OK;
  };
  a.zvec_clear_last_error = +[] { t_store_text.clear(); };
  store::testing::ScopedApi scoped(a);

  const std::string_view ids[] = {"x"};
  auto got = eng_->bulkGetDocs(mr_, "logs", ids);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Err::Engine);
  EXPECT_EQ(got.error().text, "fetch failed");

  // The stored versions a deletion reads first.
  auto del = eng_->bulkDeleteDocs(mr_, "logs", ids);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error(), Err::Engine);
  EXPECT_EQ(del.error().text, "fetch failed");

  // Counted deletion by filter goes through the faked zvec_collection_delete_by_filter, so it
  // carries that call's text.
  auto n = eng_->deleteByFilterCounted("logs", "n >= 0");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), Err::Engine);
  EXPECT_EQ(n.error().text, "delete failed");

  // A failure of the engine's own (no store call failed) carries no text.
  auto missing = eng_->bulkGetDocs(mr_, "nope", ids);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Err::IndexNotFound);
  EXPECT_EQ(missing.error().text, "");
}

// A store whose writes all fail with the status and text given (the category ResourceExhausted
// also covers the store running out of memory; only the disk's text makes it NoSpace).
std::string g_refusal_text;
// Every write-side entry (upsert_each, delete, write, delete_by_filter, create_and_open, flush)
// fails with ZVEC_RESOURCE_EXHAUSTED. The batch entries also mark each item with that status. Each
// failure stores g_refusal_text for zvec_get_last_error to hand out, read from a plain global
// because captureless lambdas cannot capture it.
store::Api refusingWrites() {
  store::Api a = store::libraryApi();
  a.zvec_collection_upsert_each = +[](zvec_collection_t*, const zvec_doc_t* const*, size_t n,
                                      zvec_status_t* st) -> zvec_status_t {
    for (size_t i = 0; i < n; ++i) st[i] = ZVEC_RESOURCE_EXHAUSTED;
    t_store_text = g_refusal_text;
    return ZVEC_RESOURCE_EXHAUSTED;
  };
  a.zvec_collection_delete =
      +[](zvec_collection_t*, const char* const*, size_t, size_t*, size_t*) -> zvec_status_t {
    t_store_text = g_refusal_text;
    return ZVEC_RESOURCE_EXHAUSTED;
  };
  a.zvec_collection_write = +[](zvec_collection_t*, const zvec_doc_t* const*, const char* const*,
                                size_t n, zvec_status_t* st, size_t*) -> zvec_status_t {
    for (size_t i = 0; i < n; ++i) st[i] = ZVEC_RESOURCE_EXHAUSTED;
    t_store_text = g_refusal_text;
    return ZVEC_RESOURCE_EXHAUSTED;
  };
  a.zvec_collection_delete_by_filter = +[](zvec_collection_t*, const char*) -> zvec_status_t {
    t_store_text = g_refusal_text;
    return ZVEC_RESOURCE_EXHAUSTED;
  };
  a.zvec_collection_create_and_open =
      +[](const char*, const zvec_collection_schema_t*, const zvec_collection_options_t*,
          zvec_collection_t**) -> zvec_status_t {
    t_store_text = g_refusal_text;
    return ZVEC_RESOURCE_EXHAUSTED;
  };
  a.zvec_collection_flush = +[](zvec_collection_t*) -> zvec_status_t {
    t_store_text = g_refusal_text;
    return ZVEC_RESOURCE_EXHAUSTED;
  };
  a.zvec_get_last_error = +[](char** out) -> zvec_status_t {
    *out = t_store_text.empty() ? nullptr : strdup(t_store_text.c_str());
    return ZVEC_OK;
  };
  a.zvec_clear_last_error = +[] { t_store_text.clear(); };
  return a;
}

// For each text, every write road (single put, bulk index, single delete, mixed bulk, delete by
// filter, flush, index creation) must answer with the same Err. The two "No space left on device"
// texts give NoSpace, and "out of memory" gives Engine.
TEST_F(EngineTest, AStoreWriteRefusedForAFullDiskSaysNoSpaceOnEveryRoad) {
  create("logs");
  ASSERT_TRUE(put("logs", "x").has_value());
  const struct {
    const char* text;
    Err want;
  } causes[] = {
      {"storage: IO error: No space left on device: While appending to file: /d/000012.log: No "
       "space left on device",
       Err::NoSpace},
      {"cannot write /d/indexes/g3/scalars.tmp: No space left on device", Err::NoSpace},
      {"out of memory", Err::Engine},
  };
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.text);
    // Set before refusingWrites() builds the table, since its lambdas read the global at each
    // call.
    g_refusal_text = cause.text;
    // Declared inside the loop, so each cause gets a fresh table for one iteration only.
    store::testing::ScopedApi scoped(refusingWrites());
    auto one = put("logs", "y");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error(), cause.want);
    const Engine::BulkDocIn in[] = {{.id = "a", .source = "{}"}, {.id = "b", .source = "{}"}};
    auto many = eng_->bulkIndexDocs(mr_, "logs", in);
    ASSERT_TRUE(many.has_value());
    for (const auto& d : *many) EXPECT_EQ(d.err, cause.want);
    auto del = eng_->deleteDoc(mr_, "logs", "x");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error(), cause.want);
    // A write and a deletion in one call: both take the cause's error, and neither reports
    // deleted.
    const Engine::BulkDocIn mixed[] = {{.id = "c", .source = "{}"}, {.id = "x", .remove = true}};
    auto both = eng_->bulkWriteDocs(mr_, "logs", mixed);
    ASSERT_TRUE(both.has_value());
    for (const auto& d : *both) {
      EXPECT_EQ(d.err, cause.want);
      EXPECT_FALSE(d.deleted);
    }
    auto by_filter = eng_->deleteByFilterCounted("logs", "n >= 0");
    ASSERT_FALSE(by_filter.has_value());
    EXPECT_EQ(by_filter.error().err, cause.want);
    auto flushed = eng_->flush("logs");
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error(), cause.want);
    auto made = eng_->createIndex(mr_, "fresh", std::nullopt);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().err, cause.want);
    // A refused creation must not leave the index name behind.
    EXPECT_FALSE(eng_->exists("fresh"));
    // What was written before stays readable.
    auto got = eng_->getDoc(mr_, "logs", "x");
    ASSERT_TRUE(got.has_value() && got->has_value());
  }
  // The stored state is untouched; the next write with room goes through.
  EXPECT_EQ(*eng_->docCount("logs"), 1u);
  EXPECT_TRUE(put("logs", "y").has_value());
}

TEST_F(EngineTest, AStoreRefusalInsideABatchFailsOnlyThatDocument) {
  create("logs");
  eng_->op_sink = rec_.sink();
  // A store that skips the second document of every upsert and says so.
  store::Api a = store::libraryApi();
  // Forwards every document except the second to the real upsert_each, then reports
  // ZVEC_INVALID_ARGUMENT for that one.
  a.zvec_collection_upsert_each = +[](zvec_collection_t* c, const zvec_doc_t* const* docs, size_t n,
                                      zvec_status_t* st) -> zvec_status_t {
    std::vector<const zvec_doc_t*> kept;
    for (size_t i = 0; i < n; ++i)
      if (i != 1) kept.push_back(docs[i]);
    std::vector<zvec_status_t> inner(kept.size());
    const zvec_status_t r =
        ::zvec_collection_upsert_each(c, kept.data(), kept.size(), inner.data());
    // k advances only for kept documents, so with n = 3: st[0] = inner[0], st[1] is the refusal,
    // and st[2] = inner[1].
    for (size_t i = 0, k = 0; i < n; ++i) st[i] = i == 1 ? ZVEC_INVALID_ARGUMENT : inner[k++];
    return r;
  };
  store::testing::ScopedApi scoped(a);
  const Engine::BulkDocIn in[] = {
      {.id = "a", .source = "{}"}, {.id = "b", .source = "{}"}, {.id = "c", .source = "{}"}};
  auto out = eng_->bulkIndexDocs(mr_, "logs", in);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE((*out)[0].err.has_value());
  // A per-document refusal by the store maps to Err::Engine here, not to BadDocument.
  EXPECT_EQ((*out)[1].err, Err::Engine);
  EXPECT_FALSE((*out)[2].err.has_value());
  // Exactly the written documents are counted and logged.
  ASSERT_EQ(rec_.recs.size(), 2u);
  EXPECT_EQ(rec_.recs[0].id, "a");
  EXPECT_EQ(rec_.recs[1].id, "c");
  // The counter toward optimizing grows only by the two documents the store took.
  EXPECT_EQ(state("logs").docs_since_optimize.load(), 2u);
  const std::string_view ids[] = {"a", "b", "c"};
  auto got = eng_->bulkGetDocs(mr_, "logs", ids);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE((*got)[0].has_value());
  EXPECT_FALSE((*got)[1].has_value());
  EXPECT_TRUE((*got)[2].has_value());
}

// A store that refuses to take the text value "poison" into a document, as it would refuse a
// value it cannot hold; counts its upsert calls.
std::atomic<int> g_upsert_calls{0};
// zvec_doc_add_field_by_value refuses a STRING value whose bytes are exactly "poison" and forwards
// everything else. upsert_each forwards after counting its calls in g_upsert_calls.
store::Api poisonRefusingStore() {
  store::Api a = store::libraryApi();
  a.zvec_doc_add_field_by_value = +[](zvec_doc_t* doc, const char* col, zvec_data_type_t type,
                                      const void* value, size_t size) -> zvec_status_t {
    // The value is compared as exactly `size` bytes, so it does not rely on a terminating NUL.
    if (type == ZVEC_DATA_TYPE_STRING &&
        std::string_view(static_cast<const char*>(value), size) == "poison")
      return ZVEC_INVALID_ARGUMENT;
    return ::zvec_doc_add_field_by_value(doc, col, type, value, size);
  };
  a.zvec_collection_upsert_each = +[](zvec_collection_t* c, const zvec_doc_t* const* docs, size_t n,
                                      zvec_status_t* st) -> zvec_status_t {
    g_upsert_calls.fetch_add(1);
    return ::zvec_collection_upsert_each(c, docs, n, st);
  };
  return a;
}

// In both modes, and for each kind of refusal placed third in the batch, the two good items come
// back Aborted. firstRefused points at the refused item, nothing is logged, nothing is left
// pending, and the store still holds the old "keep" and no "fresh".
TEST_F(EngineTest, AnAllOrNothingBatchWithOneRefusedDocumentWritesNothing) {
  store::testing::ScopedApi scoped(poisonRefusingStore());
  create("logs");
  ASSERT_TRUE(put("logs", "keep", R"({"n":1})").has_value());
  ASSERT_TRUE(put("logs", "other", R"({"n":1})").has_value());
  // Read back so the stale case can give other_seq + 5, a number "other" does not have.
  const int64_t other_seq = (*eng_->getDoc(mr_, "logs", "other"))->seq;
  const std::string nul_id("b\0c", 3);
  struct Case {
    const char* what;
    Engine::BulkDocIn bad;
    Err want;
  } cases[] = {
      {"an id the store cannot hold", {.id = nul_id, .source = "{}"}, Err::BadId},
      {"a source that is no object", {.id = "bad", .source = "[1]"}, Err::BadDocument},
      {"a list in a single-valued field",
       {.id = "bad", .source = R"({"tag":["a","b"]})"},
       Err::BadDocument},
      {"create of an existing id",
       {.id = "other", .source = "{}", .create_only = true},
       Err::DocumentConflict},
      {"a stale precondition",
       {.id = "other", .source = "{}", .precond = Precond{other_seq + 5, 1}},
       Err::VersionConflict},
      {"a value the store refuses",
       {.id = "bad", .source = R"({"tag":"poison"})"},
       Err::BadDocument},
  };
  for (const bool deferred : {false, true}) {
    eng_->defer_apply = deferred;
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (deferred ? " (deferred)" : "");
      // Cleared and re-attached for each case, so the empty check covers only this case's batch.
      rec_.recs.clear();
      eng_->op_sink = rec_.sink();
      const Engine::BulkDocIn in[] = {
          {.id = "keep", .source = R"({"n":2})"}, {.id = "fresh", .source = "{}"}, c.bad};
      auto out = eng_->bulkIndexDocs(mr_, "logs", in, Engine::BulkMode::all_or_nothing);
      ASSERT_TRUE(out.has_value()) << what;
      EXPECT_EQ((*out)[2].err, c.want) << what;
      // firstRefused returns a pointer into the result vector, so it is checked by address; with
      // nothing refused it is nullptr.
      EXPECT_EQ(Engine::firstRefused(*out), &(*out)[2]) << what;
      EXPECT_EQ((*out)[0].err, Err::Aborted) << what;
      EXPECT_EQ((*out)[1].err, Err::Aborted) << what;
      EXPECT_TRUE(rec_.recs.empty()) << what;
      EXPECT_TRUE(state("logs").pending.empty()) << what;
      EXPECT_EQ((*eng_->getDoc(mr_, "logs", "keep"))->source, R"({"n":1})") << what;
      EXPECT_FALSE(eng_->getDoc(mr_, "logs", "fresh")->has_value()) << what;
    }
  }
  // Reset so the closing batch runs in the default mode and writes to the store.
  eng_->defer_apply = false;
  // Each mode still writes the documents in order around a refused one.
  const Engine::BulkDocIn in[] = {{.id = "keep", .source = R"({"n":2})"},
                                  {.id = "bad", .source = R"({"tag":"poison"})"}};
  // With no BulkMode given, "keep" is written even though the item after it is refused.
  auto each = eng_->bulkIndexDocs(mr_, "logs", in);
  ASSERT_TRUE(each.has_value());
  EXPECT_FALSE((*each)[0].err.has_value());
  EXPECT_EQ((*each)[1].err, Err::BadDocument);
  EXPECT_EQ((*eng_->getDoc(mr_, "logs", "keep"))->source, R"({"n":2})");
}

// In all-or-nothing mode, kUpsertBatch + 3 documents still reach the store in a single upsert_each
// call, which g_upsert_calls counts. Every document is logged and stored.
TEST_F(EngineTest, AnAllOrNothingBatchGoesToTheStoreInOneCall) {
  store::testing::ScopedApi scoped(poisonRefusingStore());
  create("logs");
  eng_->op_sink = rec_.sink();
  std::vector<std::string> ids;
  for (size_t i = 0; i < kUpsertBatch + 3; ++i) ids.push_back("d" + std::to_string(i));
  std::vector<Engine::BulkDocIn> in;
  for (const auto& id : ids) in.push_back({.id = id, .source = R"({"n":1})"});
  // The counter is a global shared by every test using poisonRefusingStore, so it is zeroed just
  // before the call it measures.
  g_upsert_calls = 0;
  auto out = eng_->bulkIndexDocs(mr_, "logs", in, Engine::BulkMode::all_or_nothing);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Engine::firstRefused(*out), nullptr);
  EXPECT_EQ(g_upsert_calls.load(), 1);
  EXPECT_EQ(rec_.recs.size(), in.size());
  EXPECT_EQ(*eng_->docCount("logs"), in.size());
}

// x starts at version 1. Traced: 1 with gt is refused and stays 1; 5 with gt passes and stores 5;
// 5 with gte passes and keeps 5; 4 with gte is refused and stays 5. A refusal's reason names the
// stored version it lost to.
TEST_F(EngineTest, ExternalVersionsAndConditionalDeletes) {
  create("logs");
  auto first = put("logs", "x");  // version 1
  ASSERT_TRUE(first.has_value());
  const auto seq = static_cast<int64_t>(first->seq);
  // External versions: above the stored one (or equal with gte) goes through and is kept.
  struct Case {
    const char* what;
    ExternalVersion ext;
    std::optional<Err> want;
    // The stored version after the case, and the version a refusal's reason must name.
    int64_t version_after;
  } cases[] = {
      {"equal, gt", {1, false}, Err::VersionConflict, 1},
      {"higher, gt", {5, false}, std::nullopt, 5},
      {"equal, gte", {5, true}, std::nullopt, 5},
      {"lower, gte", {4, true}, Err::VersionConflict, 5},
  };
  for (const auto& c : cases) {
    std::string_view why;
    auto r = eng_->indexDoc(
        mr_, {.index = "logs", .id = "x", .source = "{}", .external = c.ext, .reason = &why});
    // Success exactly when the case expects no error.
    EXPECT_EQ(r.has_value(), !c.want) << c.what;
    if (c.want) {
      EXPECT_EQ(r.error(), *c.want) << c.what;
      EXPECT_NE(why.find(fmt::format("current version [{}]", c.version_after)),
                std::string_view::npos)
          << c.what << ": " << why;
    }
    // x's stored version after each case, passed or refused.
    EXPECT_EQ((*eng_->getDoc(mr_, "logs", "x"))->version, c.version_after) << c.what;
  }
  // A new document with an external version takes that version (42), not 1.
  auto fresh = eng_->indexDoc(
      mr_, {.index = "logs", .id = "new", .source = "{}", .external = ExternalVersion{42, false}});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->version, 42);
  EXPECT_TRUE(fresh->created);

  // Deletions with a condition: a failed one deletes nothing.
  const int64_t x_seq = (*eng_->getDoc(mr_, "logs", "x"))->seq;
  // The external-version writes above rewrote x, so its number moved on from the first write's.
  ASSERT_NE(x_seq, seq);
  const Engine::BulkDelIn dels[] = {
      {.id = "x", .precond = Precond{seq, 1}},         // stale
      {.id = "new", .external = ExternalVersion{42}},  // not above
      {.id = "gone", .precond = Precond{0, 1}},        // missing
      {.id = "x", .precond = Precond{x_seq, 1}},       // current
  };
  auto out = eng_->bulkDeleteDocs(mr_, "logs", dels);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0].err, Err::VersionConflict);
  EXPECT_EQ((*out)[1].err, Err::VersionConflict);
  EXPECT_EQ((*out)[2].err, Err::VersionConflict);
  EXPECT_TRUE((*out)[3].deleted);
  // The deletion of "new" was refused, so the document stays.
  EXPECT_TRUE((*eng_->getDoc(mr_, "logs", "new")).has_value());
  EXPECT_FALSE((*eng_->getDoc(mr_, "logs", "x")).has_value());
}

// until_refused: a run of conditional deletions is carried out in order up to its first
// refusal; nothing after it is deleted or logged (each is Aborted), and what came before stays
// deleted. The same in deferred mode, where the deletions are only logged.
TEST_F(EngineTest, ARunUntilRefusedStopsAtItsFirstRefusal) {
  // Each mode gets its own index, so the second pass does not start from what the first left.
  // Setup writes always go straight to the store.
  for (const bool deferred : {false, true}) {
    const std::string name = deferred ? "logs_d" : "logs";
    SCOPED_TRACE(name);
    eng_->defer_apply = false;
    create(name);
    std::vector<int64_t> seqs;
    for (const std::string_view id : {"a", "b", "c", "d"}) {
      auto r = put(name, id);
      ASSERT_TRUE(r.has_value());
      seqs.push_back(static_cast<int64_t>(r->seq));
    }
    // This rewrite moves c's number past seqs[2], so c's deletion below fails its precondition.
    ASSERT_TRUE(put(name, "c", R"({"n":2})").has_value());  // c is no longer as it was read
    eng_->defer_apply = deferred;
    // Emptied so the record checks see only the deletions.
    rec_ = {};
    eng_->op_sink = rec_.sink();
    const Engine::BulkDelIn dels[] = {
        {.id = "a", .precond = Precond{seqs[0], 1}},
        {.id = "b", .precond = Precond{seqs[1], 1}},
        {.id = "c", .precond = Precond{seqs[2], 1}},
        {.id = "d", .precond = Precond{seqs[3], 1}},
    };
    auto out = eng_->bulkDeleteDocs(mr_, name, dels, Engine::BulkMode::until_refused);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE((*out)[0].deleted);
    EXPECT_TRUE((*out)[1].deleted);
    EXPECT_EQ((*out)[2].err, Err::VersionConflict);
    EXPECT_EQ((*out)[3].err, Err::Aborted);
    EXPECT_FALSE((*out)[3].deleted);
    // Only a and b are logged: c was refused and d was aborted after it.
    ASSERT_EQ(rec_.recs.size(), 2u);
    EXPECT_EQ(rec_.recs[0].id, "a");
    EXPECT_EQ(rec_.recs[1].id, "b");
    eng_->op_sink.reset();
    eng_->defer_apply = false;
    // In deferred mode the deletions were only logged, so they are applied here before the reads.
    if (deferred) {
      for (const auto& r : rec_.asRecords()) ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
    }
    // b is gone, while c and d are kept in both modes.
    EXPECT_FALSE(eng_->getDoc(mr_, name, "b")->has_value());
    EXPECT_TRUE(eng_->getDoc(mr_, name, "c")->has_value());
    EXPECT_TRUE(eng_->getDoc(mr_, name, "d")->has_value());
  }
}

// Deletions encode no document: however many a call holds, they go to the store in one write
// (one sync of its log), while documents to write go a batch at a time.
TEST_F(EngineTest, DeletionsAloneAreOneStoreWrite) {
  // A static counter, so the captureless lambda can reach it; it is zeroed just before the
  // deletions.
  static int deletes = 0;
  store::Api counting = store::libraryApi();
  counting.zvec_collection_delete =
      +[](zvec_collection_t* c, const char* const* ids, size_t n, size_t* ok, size_t* failed) {
        ++deletes;
        return ::zvec_collection_delete(c, ids, n, ok, failed);
      };
  store::testing::ScopedApi scoped(counting);
  create("logs");
  std::vector<std::string> ids;
  // 3 * kUpsertBatch documents: writing them needs several upserts, yet deleting them needs one
  // store call.
  for (size_t i = 0; i < 3 * kUpsertBatch; ++i) ids.push_back(fmt::format("d{}", i));
  std::vector<Engine::BulkDocIn> in;
  for (const auto& id : ids) in.push_back({.id = id, .source = "{}"});
  ASSERT_TRUE(eng_->bulkIndexDocs(mr_, "logs", in).has_value());
  const std::vector<std::string_view> all(ids.begin(), ids.end());
  deletes = 0;
  auto out = eng_->bulkDeleteDocs(mr_, "logs", all);
  ASSERT_TRUE(out.has_value());
  for (const auto& d : *out) EXPECT_TRUE(d.deleted);
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(*eng_->docCount("logs"), 0u);
}

// n = 2 * kUpsertBatch + 234 documents: mutation_version rises by 3, once per store write, while
// all n are stored and counted toward optimizing.
TEST_F(EngineTest, LargeBatchIsWrittenWholeInSeveralUpserts) {
  create("logs");
  std::vector<std::string> srcs;
  std::vector<std::string> ids;
  // Two full store writes and a part of one.
  const int n = 2 * static_cast<int>(kUpsertBatch) + 234;
  for (int i = 0; i < n; ++i) {
    ids.push_back(fmt::format("d{}", i));
    // Doubled braces print literal braces, so item i's source is {"n":i}.
    srcs.push_back(fmt::format(R"({{"n":{}}})", i));
  }
  std::vector<Engine::BulkDocIn> in;
  for (int i = 0; i < n; ++i) in.push_back({.id = ids[i], .source = srcs[i]});
  // Measured as a difference, since creating the index may already have raised it.
  const uint64_t version_before = state("logs").mutation_version.load();
  auto out = eng_->bulkIndexDocs(mr_, "logs", in);
  ASSERT_TRUE(out.has_value());
  for (const auto& d : *out) ASSERT_FALSE(d.err.has_value()) << d.id;
  EXPECT_EQ(*eng_->docCount("logs"), static_cast<uint64_t>(n));
  EXPECT_EQ(state("logs").mutation_version.load() - version_before, 3u);
  EXPECT_EQ(state("logs").docs_since_optimize.load(), static_cast<uint64_t>(n));
  const std::string last = fmt::format("d{}", n - 1);
  std::vector<std::string_view> some = {"d0", "d777", last};
  auto got = eng_->bulkGetDocs(mr_, "logs", some);
  ASSERT_TRUE(got.has_value());
  // Ids and sources share the index i, so "d777" holds {"n":777}.
  EXPECT_EQ((*got)[1]->source, R"({"n":777})");
}

// Deleting a missing id returns false and logs nothing. In the batch "a", "a", "b", only the first
// finds a document: the second comes after it was removed, and "b" never existed. Only that one
// deletion is logged.
TEST_F(EngineTest, DeletionsReportWhatTheyRemovedAndLogOnlyThat) {
  create("logs");
  auto a = put("logs", "a");
  ASSERT_TRUE(a.has_value());
  eng_->op_sink = rec_.sink();
  EXPECT_FALSE(*eng_->deleteDoc(mr_, "logs", "missing"));
  EXPECT_TRUE(rec_.recs.empty());
  const std::string_view ids[] = {"a", "a", "b"};
  auto out = eng_->bulkDeleteDocs(mr_, "logs", ids);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE((*out)[0].deleted);
  EXPECT_FALSE((*out)[1].deleted);
  EXPECT_FALSE((*out)[2].deleted);
  // The deletion takes the next number after the write before it, and its record carries it.
  EXPECT_EQ((*out)[0].seq, a->seq + 1);
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::delete_);
  EXPECT_EQ(rec_.recs[0].dseq, static_cast<int64_t>(a->seq + 1));
  // The index held only "a".
  EXPECT_EQ(*eng_->docCount("logs"), 0u);
  // The next write goes on above it.
  auto again = put("logs", "a");
  ASSERT_TRUE(again.has_value());
  // The deletion took a->seq + 1, so the next write goes on at a->seq + 2.
  EXPECT_EQ(again->seq, a->seq + 2);
}

// d0 to d9 hold n = 0 to 9. "n >= 7" removes 3 (7, 8, 9) and is logged with the filter text as
// payload. "n > 100" removes none and logs nothing, leaving 10 - 3 = 7.
TEST_F(EngineTest, DeleteByFilterCountsAndLogsOnlyWhenSomethingWent) {
  create("logs");
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(put("logs", fmt::format("d{}", i), fmt::format(R"({{"n":{}}})", i)).has_value());
  }
  eng_->op_sink = rec_.sink();
  EXPECT_EQ(*eng_->deleteByFilterCounted("logs", "n >= 7"), 3u);
  EXPECT_EQ(*eng_->deleteByFilterCounted("logs", "n > 100"), 0u);
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::delete_by_filter);
  EXPECT_EQ(rec_.recs[0].payload, "n >= 7");
  EXPECT_EQ(*eng_->docCount("logs"), 7u);
  EXPECT_EQ(eng_->deleteByFilterCounted("nope", "n > 1").error(), Err::IndexNotFound);
}

// Traced records in deferred mode: upsert "new" v1, upsert "new" v2, delete "stored", upsert
// "stored" v1, delete_by_filter. The refused create and the second deletion add none, which makes
// 5. Pending holds one entry for each of the two ids.
TEST_F(EngineTest, DeferredWritesArePendingUntilApplied) {
  create("logs");
  // Written before deferred mode, so "stored" is really in the store.
  ASSERT_TRUE(put("logs", "stored").has_value());
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;

  auto a = put("logs", "new");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->version, 1);
  EXPECT_FALSE(eng_->getDoc(mr_, "logs", "new")->has_value());  // reads never see pending
  // A second write builds on the pending one.
  auto b = put("logs", "new");
  EXPECT_EQ(b->version, 2);
  // The store has no "new"; the conflict comes from the pending write alone.
  EXPECT_EQ(put("logs", "new", "{}", Engine::OpType::create).error(), Err::DocumentConflict);

  // Deleting the stored one is pending too; deleting it again finds the pending deletion.
  EXPECT_TRUE(*eng_->deleteDoc(mr_, "logs", "stored"));
  EXPECT_FALSE(*eng_->deleteDoc(mr_, "logs", "stored"));
  EXPECT_TRUE(eng_->getDoc(mr_, "logs", "stored")->has_value());
  // Indexing over a pending deletion counts as new.
  auto c = put("logs", "stored");
  EXPECT_EQ(c->version, 1);
  EXPECT_TRUE(c->created);
  EXPECT_EQ(*eng_->deleteByFilterCounted("logs", "n > 100"), 0u);

  const auto recs = rec_.asRecords();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[2].op, oprecord::OpKind::delete_);
  // The logged deletion takes a number of its own.
  EXPECT_GT(recs[2].dseq, 0);
  EXPECT_EQ(recs[4].op, oprecord::OpKind::delete_by_filter);  // logged even when nothing matches
  EXPECT_EQ(state("logs").pending.size(), 2u);

  // Applying the records in order, as the raft apply thread does.
  for (const auto& r : recs) {
    ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
    // Only upserts and deletions leave pending entries to clear. A negative dseq is clamped to 0
    // before the unsigned cast.
    if (r.op == oprecord::OpKind::upsert || r.op == oprecord::OpKind::delete_) {
      eng_->clearPendingAt(r.index, r.id, static_cast<uint64_t>(std::max<int64_t>(r.dseq, 0)));
    }
  }
  EXPECT_TRUE(state("logs").pending.empty());
  // Both upserts of "new" were applied; "stored" ends at version 1 because it was written again
  // after its deletion.
  EXPECT_EQ((*eng_->getDoc(mr_, "logs", "new"))->version, 2);
  EXPECT_EQ((*eng_->getDoc(mr_, "logs", "stored"))->version, 1);
  EXPECT_EQ(rec_.recs.size(), 5u);  // applying logged nothing
}

// Two deferred writes to "a" leave one pending entry carrying the second's number. Clearing at
// dseq - 1 leaves it, since the entry is newer, and clearing at dseq removes it. clearAllPending
// drops b's entry, and an unknown index is ignored.
TEST_F(EngineTest, PendingEntriesClearOnlyUpToTheirNumber) {
  create("logs");
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;
  ASSERT_TRUE(put("logs", "a").has_value());
  auto second = put("logs", "a");
  const uint64_t dseq = second->seq;
  eng_->clearPendingAt("logs", "a", dseq - 1);
  ASSERT_EQ(state("logs").pending.size(), 1u);
  EXPECT_EQ(state("logs").pending.begin()->second.dseq, dseq);
  eng_->clearPendingAt("logs", "a", dseq);
  EXPECT_TRUE(state("logs").pending.empty());
  ASSERT_TRUE(put("logs", "b").has_value());
  eng_->clearAllPending();
  EXPECT_TRUE(state("logs").pending.empty());
  eng_->clearPendingAt("gone", "a", 1);  // silently nothing
}

// The counter starts at 0. The first 1023 writes store no checkpoint (it loads as 0), and the
// 1024th stores 1024. The 3000-document batch moves the counter to 1024 + 3000 = 4024, and the
// checkpoint already covers that.
TEST_F(EngineTest, CheckpointFollowsTheCounterAndBatchesReserveAhead) {
  create("logs");
  std::pmr::monotonic_buffer_resource tmp;
  const std::string uuid = uuidOf("logs");
  // The checkpoint is read from the index's place on disk: the data directory and the index's
  // uuid.
  const ms::IndexLoc loc{.data_dir = dir_, .uuid = uuid};
  putMany("logs", 1023);
  EXPECT_EQ(ms::loadSeqCheckpoint(tmp, loc), 0u);
  ASSERT_TRUE(put("logs", "one").has_value());
  EXPECT_EQ(ms::loadSeqCheckpoint(tmp, loc), 1024u);
  // A batch larger than the slack makes its last number durable before writing anything.
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(fmt::format("b{}", i));
  std::vector<Engine::BulkDocIn> in;
  for (const auto& id : ids) in.push_back({.id = id, .source = "{}"});
  ASSERT_TRUE(eng_->bulkIndexDocs(mr_, "logs", in).has_value());
  EXPECT_GE(ms::loadSeqCheckpoint(tmp, loc), 4024u);
  EXPECT_EQ(state("logs").next_seq.load(), 4024u);
}

// Records numbered 5000 and 5001 need a new checkpoint before they are written. With no disk space
// the run fails with NoSpace and leaves no documents, no counter change, and a checkpoint below
// 5002. The retry writes both, and after a reopen new numbers start above 5001.
TEST_F(EngineTest, ReplicatedUpsertRunIsRefusedWhenItsCheckpointCannotBeWritten) {
  create("logs");
  std::pmr::monotonic_buffer_resource tmp;
  const std::string uuid = uuidOf("logs");
  const ms::IndexLoc loc{.data_dir = dir_, .uuid = uuid};
  const uint64_t start = state("logs").next_seq.load();
  // Numbers far past the checkpoint's slack: the run needs a new checkpoint before it writes.
  const std::vector<oprecord::Record> run{{.index = "logs",
                                           .id = "a",
                                           .dseq = 5000,
                                           .version = 1,
                                           .payload = R"({"n":1})",
                                           .op = oprecord::OpKind::upsert},
                                          {.index = "logs",
                                           .id = "b",
                                           .dseq = 5001,
                                           .version = 1,
                                           .payload = R"({"n":2})",
                                           .op = oprecord::OpKind::upsert}};
  {
    // Scoped to this block, so the retry below runs with room on the disk.
    fsx::testing::ScopedFaults full({.disk_space = 0});
    auto out = eng_->applyReplicatedRun(mr_, run);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Err::NoSpace);
  }
  // Nothing of the run is in the store and no number of it was taken.
  EXPECT_FALSE(eng_->getDoc(mr_, "logs", "a")->has_value());
  EXPECT_FALSE(eng_->getDoc(mr_, "logs", "b")->has_value());
  EXPECT_EQ(*eng_->docCount("logs"), 0u);
  EXPECT_EQ(state("logs").next_seq.load(), start);
  EXPECT_LT(ms::loadSeqCheckpoint(tmp, loc), 5002u);

  // Retried with room on the disk, the run is written and its numbers are durable first.
  auto out = eng_->applyReplicatedRun(mr_, run);
  ASSERT_TRUE(out.has_value());
  // Each entry is an optional error, one for each record; empty means the record was written.
  EXPECT_FALSE((*out)[0]);
  EXPECT_FALSE((*out)[1]);
  EXPECT_GE(ms::loadSeqCheckpoint(tmp, loc), 5002u);
  // Reopening shows the checkpoint written before the run holds beyond this engine instance.
  reopen();
  auto next = put("logs", "c");
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(next->seq, 5001u);
}

// A bulk whose writes and deletions interleave over a few ids is carried out as one call: every
// item answers as it would alone in that place (created or updated and its version, deleted or
// not found, a create-only conflict, a failed condition), the documents end alike, the store
// is written once, and the log gets the records in item order. In deferred mode the same
// answers come from the pending table, and the records are the same.
TEST_F(EngineTest, AMixedBulkAnswersAsItsItemsOneByOneInOneStoreWrite) {
  // Each mode builds 60 items over ids d0 to d3. They are run one call at a time against "one" and
  // all in one call against "mix", starting from the same state. Then answers, records and final
  // documents are compared. zvec_collection_write calls are counted in `writes`.
  static int writes = 0;
  store::Api counting = store::libraryApi();
  counting.zvec_collection_write =
      +[](zvec_collection_t* c, const zvec_doc_t* const* docs, const char* const* ids, size_t n,
          zvec_status_t* st, size_t* removed) {
        ++writes;
        return ::zvec_collection_write(c, docs, ids, n, st, removed);
      };
  store::testing::ScopedApi scoped(counting);
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "direct");
    const std::string one = deferred ? "one_d" : "one", mix = deferred ? "mix_d" : "mix";
    create(one);
    create(mix);
    for (const auto& index : {one, mix}) ASSERT_TRUE(put(index, "d1", R"({"n":0})").has_value());
    eng_->defer_apply = deferred;
    std::vector<Engine::BulkDocIn> items;
    // A deque keeps earlier elements in place on push_back, so the string_views the items hold
    // stay valid; a vector could reallocate under them.
    std::deque<std::string> texts;  // items borrow them: never moved
    uint32_t x = 7;
    for (int i = 0; i < 60; ++i) {
      // A fixed-seed linear congruential step, so every run builds the same items. Bits from 16 up
      // pick the id (4 choices); bits from 8 up pick the kind: 2 of 5 plain writes, then
      // create-only, deletion and conditional deletion.
      x = x * 1103515245 + 12345;
      texts.push_back(fmt::format("d{}", (x >> 16) % 4));
      const std::string_view id = texts.back();
      switch ((x >> 8) % 5) {
        case 0:
        case 1:
          texts.push_back(fmt::format(R"({{"n":{}}})", i));
          items.push_back({.id = id, .source = texts.back()});
          break;
        case 2:
          texts.push_back(fmt::format(R"({{"n":{}}})", i));
          items.push_back({.id = id, .source = texts.back(), .create_only = true});
          break;
        case 3:
          items.push_back({.id = id, .remove = true});
          break;
        default:  // a condition on the sequence number this very call gave
          items.push_back(
              {.id = id, .precond = Precond{.seq_no = 1, .primary_term = 1}, .remove = true});
      }
    }
    rec_ = {};
    eng_->op_sink = rec_.sink();
    // One call for each item, in item order, against "one".
    std::vector<Engine::BulkDocOut> alone;
    for (const auto& item : items) {
      auto r = eng_->bulkWriteDocs(mr_, one, std::span(&item, 1));
      ASSERT_TRUE(r.has_value());
      alone.push_back((*r)[0]);
    }
    // Copied before rec_ is emptied for the combined call.
    const auto alone_recs = rec_.recs;
    rec_ = {};
    writes = 0;
    auto together = eng_->bulkWriteDocs(mr_, mix, items);
    ASSERT_TRUE(together.has_value());
    // Direct mode writes the whole mix in one store write; deferred mode writes nothing to the
    // store.
    EXPECT_EQ(writes, deferred ? 0 : 1);
    // The whole combined call reaches the sink in one hand-over.
    EXPECT_EQ(rec_.calls, 1);
    for (size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& a = alone[i];
      const auto& t = (*together)[i];
      EXPECT_EQ(t.err, a.err);
      EXPECT_EQ(t.created, a.created);
      EXPECT_EQ(t.deleted, a.deleted);
      EXPECT_EQ(t.version, a.version);
    }
    ASSERT_EQ(rec_.recs.size(), alone_recs.size());
    for (size_t i = 0; i < alone_recs.size(); ++i) {
      // Record op, id, version and payload must match one for one.
      EXPECT_EQ(rec_.recs[i].op, alone_recs[i].op) << i;
      EXPECT_EQ(rec_.recs[i].id, alone_recs[i].id) << i;
      EXPECT_EQ(rec_.recs[i].version, alone_recs[i].version) << i;
      EXPECT_EQ(rec_.recs[i].payload, alone_recs[i].payload) << i;
    }
    eng_->op_sink.reset();
    eng_->defer_apply = false;
    if (deferred) {
      // Applied as a follower would apply them, the records give both indexes alike too.
      for (const auto& [index, recs] : {std::pair{one, alone_recs}, std::pair{mix, rec_.recs}}) {
        std::vector<oprecord::Record> rs;
        for (const auto& r : recs)
          rs.push_back({.index = index,
                        .id = r.id,
                        .dseq = r.dseq,
                        .version = r.version,
                        .payload = r.payload,
                        .op = r.op});
        ASSERT_TRUE(eng_->applyReplicatedRun(mr_, rs).has_value());
      }
    }
    // d0 to d3 are all the ids the items can name.
    for (int d = 0; d < 4; ++d) {
      const std::string id = fmt::format("d{}", d);
      auto a = eng_->getDoc(mr_, one, id);
      auto t = eng_->getDoc(mr_, mix, id);
      ASSERT_TRUE(a.has_value() && t.has_value());
      ASSERT_EQ(a->has_value(), t->has_value()) << id;
      if (!a->has_value()) continue;
      EXPECT_EQ((*t)->source, (*a)->source) << id;
      EXPECT_EQ((*t)->version, (*a)->version) << id;
    }
  }
}

// An embedding service that answers with [len(text), 1, 0] for each input.
std::optional<std::vector<json::Value>> fakeEmbed(std::pmr::memory_resource& mr, const void* ep,
                                                  std::span<const EmbedInput> inputs,
                                                  std::string_view model, int32_t dims) {
  // ep is the test's int counter, passed as const void*, so the constness is cast away to count
  // each call, including failing ones.
  auto* calls = static_cast<int*>(const_cast<void*>(ep));
  ++*calls;
  // Returning nothing is how this service fails; the engine then reports EmbeddingFailed.
  if (model == "broken") return std::nullopt;
  EXPECT_EQ(dims, 3);
  std::vector<json::Value> out;
  for (const auto& in : inputs) {
    json::Value a = json::arr(mr);
    // The first element is the input's length, so "hello" gives [5,1,0].
    a.arrayRef().push_back(json::int_(static_cast<int64_t>(in.value.size())));
    a.arrayRef().push_back(json::int_(1));
    a.arrayRef().push_back(json::int_(0));
    out.push_back(a);
  }
  return out;
}

// Fields v and w both embed from body, and w's model fails. "a" lacks both, so it needs w and
// fails. "b" has both, so nothing is called. "c" lacks only v, so one call fills v with [5,1,0].
TEST_F(EngineTest, MissingVectorsAreEmbeddedBeforeIndexing) {
  create("vec", R"({"mappings":{"properties":{"body":{"type":"text"},
      "v":{"type":"knn_vector","dimension":3,"embed":{"source_field":"body","model":"m"}},
      "w":{"type":"knn_vector","dimension":3,"embed":{"source_field":"body","model":"broken"}}}}})");
  int calls = 0;
  eng_->inference_ep = EmbedService{.ep = &calls, .embed = &fakeEmbed};
  // Field w's model fails: any document needing it fails the call.
  EXPECT_EQ(put("vec", "a", R"({"body":"hello"})").error(), Err::EmbeddingFailed);
  // Both members present (null counts): nothing to embed, nothing called.
  calls = 0;
  // v is null and w is a vector, so both count as present.
  ASSERT_TRUE(put("vec", "b", R"({"body":"hello","v":null,"w":[1,1,1]})").has_value());
  EXPECT_EQ(calls, 0);
  auto r = put("vec", "c", R"({"body":"hello","w":[1,1,1]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls, 1);
  // The filled vector is appended after the source's existing members.
  EXPECT_EQ((*eng_->getDoc(mr_, "vec", "c"))->source,
            R"({"body":"hello","w":[1,1,1],"v":[5,1,0]})");
}

}  // namespace
}  // namespace kvl::engine::local

namespace kvl::engine::local {
namespace {

// An op sink that logs nothing, as a raft node does once it stops leading.
uint64_t refuse(void*, const oprecord::Record&) {
  // Returning 0 from both entries means the log took none of the records handed to it.
  return 0;
}
uint64_t refuseMany(void*, std::span<const oprecord::Record>) {
  return 0;
}

// A deferred write the sink refuses still returns success, but it must add no pending entry.
// Otherwise later writes of that id would build on a write no node will ever apply.
TEST_F(EngineTest, ADeferredWriteTheLogRefusesLeavesNothingPending) {
  create("logs");
  eng_->defer_apply = true;
  eng_->op_sink = rec_.sink();
  // Logged normally, so the pending table is not empty when its size is taken.
  ASSERT_TRUE(put("logs", "kept").has_value());
  const size_t before = state("logs").pending.size();
  eng_->op_sink = OpSink{.ctx = nullptr, .emit = &refuse, .emit_many = &refuseMany};
  ASSERT_TRUE(put("logs", "lost").has_value());
  EXPECT_EQ(state("logs").pending.size(), before);
  EXPECT_FALSE(state("logs").pending.contains("lost"));
  // A later write of the same id starts from what the store holds, not from the lost one.
  eng_->op_sink = rec_.sink();
  auto again = put("logs", "lost");
  ASSERT_TRUE(again.has_value());
  // Version 1: neither the store nor the pending table knows "lost".
  EXPECT_EQ(again->version, 1);
}

// Two deferred writes are logged, and a record with an unparseable payload and dseq 99 is put
// between them. The run reports BadDocument for that record only, writes the other two, and leaves
// nothing pending. Local numbering then goes past b's record but stays below 99.
TEST_F(EngineTest, ReplicatedUpsertRunsWriteOnceAndReportEachRecord) {
  create("logs");
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;
  ASSERT_TRUE(put("logs", "a").has_value());
  ASSERT_TRUE(put("logs", "b").has_value());
  auto recs = rec_.asRecords();
  ASSERT_EQ(recs.size(), 2u);
  const oprecord::Record bad{.index = "logs",
                             .id = "c",
                             .dseq = 99,
                             .version = 1,
                             .payload = "not json",
                             .op = oprecord::OpKind::upsert};
  // Inserted at position 1, so b's record is now recs[2].
  recs.insert(recs.begin() + 1, bad);
  auto out = eng_->applyReplicatedRun(mr_, recs);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  EXPECT_FALSE((*out)[0]);
  EXPECT_EQ((*out)[1], Err::BadDocument);
  EXPECT_FALSE((*out)[2]);
  EXPECT_TRUE(state("logs").pending.empty());
  EXPECT_EQ((*eng_->getDoc(mr_, "logs", "a"))->version, 1);
  EXPECT_TRUE(eng_->getDoc(mr_, "logs", "b")->has_value());
  // Applying the run added no records to the sink.
  EXPECT_EQ(rec_.recs.size(), 2u);  // applying logged nothing
  // A later local write numbers past the written records (not past the refused one).
  eng_->defer_apply = false;
  auto next = put("logs", "d");
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(next->seq, static_cast<uint64_t>(recs[2].dseq));
  // The refused record's number 99 was not taken by the counter.
  EXPECT_LT(next->seq, 99u);
  const oprecord::Record gone{
      .index = "nope", .id = "x", .version = 1, .payload = "{}", .op = oprecord::OpKind::upsert};
  // An unknown index fails the whole run, not just the record.
  EXPECT_EQ(eng_->applyReplicatedRun(mr_, std::span(&gone, 1)).error(), Err::IndexNotFound);
}

}  // namespace
}  // namespace kvl::engine::local
