// The collection's on-disk state: open loads the flushed files when they
// match the rows and falls back to rebuilding from the rows when anything is
// missing or stale; per-column index objects get every add, remove, save
// and load.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "capi_test_helpers.h"
#include "storage/collection.h"
#include "storage/rows.h"

using namespace zvec::storage;
namespace fs = std::filesystem;

namespace {

// Builds a document with three fields: "n" holds the 8 native bytes of the int64, "text" holds the
// string as-is, and "v" holds the raw fp32 bytes (vec.size() * 4 of them). "v" is appended only
// when vec is non-empty, so makeDoc("b", 2, "y") carries no vector field at all.
Document makeDoc(const std::string& pk, int64_t n, const std::string& text,
                 std::vector<float> vec = {}) {
  Document d;
  d.pk = pk;
  d.has_pk = true;
  d.fields.push_back(
      {"n", ZVEC_DATA_TYPE_INT64, false, std::string(reinterpret_cast<char*>(&n), 8)});
  d.fields.push_back({"text", ZVEC_DATA_TYPE_STRING, false, text});
  if (!vec.empty())
    d.fields.push_back({"v", ZVEC_DATA_TYPE_VECTOR_FP32, false,
                        std::string(reinterpret_cast<char*>(vec.data()), vec.size() * 4)});
  return d;
}

// Only the kind and range_opt are set; every other IndexDef member keeps its default.
IndexDef indexOf(zvec_index_type_t kind) {
  IndexDef d;
  d.kind = kind;
  d.range_opt = true;
  return d;
}

// `dimension` stays 0 for scalar columns; only the vector column in testSchema passes one.
ColumnDef column(const char* name, zvec_data_type_t type, std::optional<IndexDef> index = {},
                 uint32_t dimension = 0) {
  ColumnDef c;
  c.name = name;
  c.type = type;
  c.index = std::move(index);
  c.dimension = dimension;
  return c;
}

// "n" always carries an inverted index, "text" is indexed only when the caller passes a
// definition, and "v" is a 2-dimensional fp32 column with no index. add refuses duplicate names,
// as the schema test below shows, so the EXPECTs catch a repeated column.
Schema testSchema(std::optional<IndexDef> text_index = std::nullopt) {
  Schema s;
  s.name = "t";
  EXPECT_TRUE(s.add(column("n", ZVEC_DATA_TYPE_INT64, indexOf(ZVEC_INDEX_TYPE_INVERT))));
  EXPECT_TRUE(s.add(column("text", ZVEC_DATA_TYPE_STRING, text_index)));
  EXPECT_TRUE(s.add(column("v", ZVEC_DATA_TYPE_VECTOR_FP32, std::nullopt, 2)));
  return s;
}

// Passes pointers into `docs`, so the documents must outlive the upsert call. The test fails if
// the call returns an error or reports any failed document. The ASSERTs return only from this
// helper, not from the calling test.
void write(Collection& c, const std::vector<Document>& docs) {
  std::vector<const Document*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);
  auto r = c.upsert(ptrs);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_EQ(r->failed, 0u);
}

// Everything a reader can see, in insertion order.
std::vector<std::string> dump(Collection& c) {
  OutputSpec all;
  all.all_scalar = true;
  all.include_vector = true;
  // The empty filter with a limit of 1 << 20 (1048576) fetches every row. all_scalar and
  // include_vector ask for every field, so each line reads "pk|name=bytes|...", with "<null>"
  // standing for a null field.
  auto docs = c.filterQuery("", 1 << 20, all);
  EXPECT_TRUE(docs);
  std::vector<std::string> out;
  for (auto& d : *docs) {
    std::string line = d->pk;
    for (auto& f : d->fields) line += "|" + f.name + "=" + (f.null ? "<null>" : f.bytes);
    out.push_back(line);
  }
  // Checking the count against the rows returned makes a query that drops rows show up as a
  // mismatch.
  auto n = c.docCount();
  EXPECT_EQ(*n, out.size());
  return out;
}

// A stand-in index that records what the collection tells it. Each index object records
// into a recorder of its own; g_recorders names the newest object's per column (optimize
// renumbers into fresh index objects).
struct Recorder {
  // `live` holds the row numbers the index currently covers. `saves` counts image calls and
  // `loads` counts load calls.
  std::set<uint32_t> live;
  int saves = 0, loads = 0;
};
// The factory lambda has no captures and reaches the map through this pointer. The pointer must
// name a live map for as long as that factory is registered.
std::map<std::string, std::shared_ptr<Recorder>>* g_recorders;

class RecordingIndex : public ColumnIndex {
 public:
  // Sharing the recorder lets the test read what an index saw after the collection has destroyed
  // it.
  explicit RecordingIndex(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  zvec::Result<void> add(uint32_t num, std::string_view) override {
    r_->live.insert(num);
    return {};
  }
  void remove(uint32_t num, std::string_view) override { r_->live.erase(num); }
  void clear() override { r_->live.clear(); }
  // Writes the numbers one per line in ascending order, because std::set iterates sorted. load
  // parses exactly that format back.
  zvec::Result<std::string> image() const override {
    ++r_->saves;
    std::string out;
    for (auto n : r_->live) out += std::to_string(n) + "\n";
    return out;
  }
  // Replaces `live` with the numbers read from the file. Reading stops at end of file or at the
  // first token that is not a number.
  zvec::Result<void> load(const std::string& path) override {
    ++r_->loads;
    r_->live.clear();
    std::ifstream f(path);
    for (uint32_t n; f >> n;) r_->live.insert(n);
    return {};
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// Documents of wide collections index their field names; the index follows replacements,
// fields appended directly and a replaced field list.
TEST(StorageDocument, FieldsAreFoundByNameAtAnyWidth) {
  // Each round adds `width` distinct fields through set, then replaces f1 through set, so the
  // count is unchanged. It then appends "late" straight onto the vector, bypassing set, which
  // makes width + 1 fields.
  for (int width : {3, 16, 17, 500}) {
    Document d;
    for (int i = 0; i < width; ++i)
      d.set(Field{.name = "f" + std::to_string(i), .bytes = std::to_string(i)});
    d.set(Field{.name = "f1", .bytes = "again"});
    d.fields.push_back(Field{.name = "late", .bytes = "x"});
    ASSERT_EQ(d.fields.size(), static_cast<size_t>(width + 1)) << width;
    for (int i = 0; i < width; ++i) {
      const Field* f = d.find("f" + std::to_string(i));
      ASSERT_NE(f, nullptr) << width << " " << i;
      EXPECT_EQ(f->bytes, i == 1 ? "again" : std::to_string(i));
    }
    ASSERT_NE(d.find("late"), nullptr);
    EXPECT_EQ(d.find("nope"), nullptr);
    // Assigning the whole field list must make find forget every earlier name.
    d.fields = {Field{.name = "only", .bytes = "1"}};
    EXPECT_EQ(d.find("f0"), nullptr) << width;
    ASSERT_NE(d.find("only"), nullptr);
  }
}

// Schemas of thousands of columns find them by name, also after a decode.
TEST(StorageSchema, ColumnsAreFoundByNameAfterAddAndDecode) {
  Schema s;
  s.name = "wide";
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(s.add(ColumnDef{.name = "c" + std::to_string(i), .type = ZVEC_DATA_TYPE_INT64}));
  // A duplicate name is refused, so the schema keeps exactly 3000 columns.
  EXPECT_FALSE(s.add(ColumnDef{.name = "c5", .type = ZVEC_DATA_TYPE_INT64}));
  auto back = Schema::decode(s.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  for (const Schema* x : {&s, &*back}) {
    // find returns the column's position, or -1 for an unknown name.
    EXPECT_EQ(x->find("c0"), 0);
    EXPECT_EQ(x->find("c2999"), 2999);
    EXPECT_EQ(x->find("c3000"), -1);
  }
}

}  // namespace

TEST(StorageOpen, LoadsFlushedFilesOrRebuildsTheSameState) {
  // Each case damages the closed collection directory. `from_files` is true only for the undamaged
  // case; every damaged case must rebuild from the rows yet produce the same dump.
  struct Damage {
    const char* what;
    std::function<void(const std::string&)> apply;
    bool from_files;
  } cases[] = {
      {"nothing", [](const std::string&) {}, true},
      {"manifest removed", [](const std::string& d) { fs::remove(d + "/MANIFEST.zvs"); }, false},
      {"manifest truncated", [](const std::string& d) { fs::resize_file(d + "/MANIFEST.zvs", 20); },
       false},
      {"segment removed",
       [](const std::string& d) {
         // Segment directories are recognised as entries whose names are all digits:
         // find_first_not_of returns npos exactly then.
         for (auto& e : fs::directory_iterator(d))
           if (e.path().filename().string().find_first_not_of("0123456789") == std::string::npos)
             fs::remove_all(e.path());
       },
       false},
      {"scalar files removed", [](const std::string& d) { fs::remove_all(d + "/indexes"); }, false},
  };
  for (auto& dmg : cases) {
    SCOPED_TRACE(dmg.what);
    zvec_test::TempDir dir;
    auto path = dir.sub("c");
    std::vector<std::string> before;
    {
      auto c = Collection::create(path, testSchema(), {});
      ASSERT_TRUE(c) << c.error().msg;
      // The flush captures a and b. The changes after it (c added, a replaced with n=10, b
      // removed) exist only until close, so the dump must show them coming through the reopen.
      write(**c, {makeDoc("a", 1, "x", {1, 2}), makeDoc("b", 2, "y")});
      ASSERT_TRUE((*c)->flush());
      write(**c, {makeDoc("c", 3, "z", {3, 4}), makeDoc("a", 10, "x2")});
      ASSERT_TRUE((*c)->remove(std::vector<std::string_view>{"b"}));
      before = dump(**c);
      ASSERT_TRUE((*c)->close());
    }
    dmg.apply(path);
    auto c = Collection::open(path, {});
    ASSERT_TRUE(c) << c.error().msg;
    EXPECT_EQ((*c)->openedFromFiles(), dmg.from_files);
    EXPECT_EQ(dump(**c), before);
    // Only c (n=3) and the replaced a (n=10) remain with n >= 3, which gives 2 hits.
    auto hits = (*c)->filterQuery("n >= 3", 10, {});
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 2u);
    // Keys alone are those of the documents, in the same order, cut at the same top-k.
    for (size_t k : {0, 1, 2, 10}) {
      auto docs = (*c)->filterQuery("n >= 1", k, {});
      auto keys = (*c)->filterKeys("n >= 1", k);
      ASSERT_TRUE(docs && keys);
      std::vector<std::string> want, got;
      for (const auto& d : *docs) want.push_back(d->pk);
      size_t begin = 0;
      // filterKeys packs all keys into one byte string and lists the end offset of each key.
      // Consecutive offsets slice them apart: ends {1,2} over "ac" give "a" and "c".
      for (size_t end : keys->ends) {
        got.push_back(keys->bytes.substr(begin, end - begin));
        begin = end;
      }
      // The last offset must reach the end of the bytes, so nothing trails after the final key.
      EXPECT_EQ(begin, keys->bytes.size()) << k;
      EXPECT_EQ(got, want) << k;
    }
    // The store keeps working after either path.
    write(**c, {makeDoc("d", 4, "w")});
    ASSERT_TRUE((*c)->close());
    auto again = Collection::open(path, {});
    ASSERT_TRUE(again);
    // close writes the files again, so the second open loads them whatever damage the first open
    // faced.
    EXPECT_TRUE((*again)->openedFromFiles());
    EXPECT_EQ(dump(**again).size(), before.size() + 1);
  }
}

TEST(StorageIndexHook, ColumnIndexesFollowWritesAndPersist) {
  std::map<std::string, std::shared_ptr<Recorder>> newest;
  g_recorders = &newest;
  // The previous factory is kept so it can be put back at the end of the test and later tests see
  // it.
  auto previous = indexFactory(ZVEC_INDEX_TYPE_FTS);
  // Every index object the collection creates gets a fresh recorder, which replaces the column's
  // entry in the map. The map therefore always names the newest index.
  registerIndexFactory(ZVEC_INDEX_TYPE_FTS, [](const ColumnDef& col, const IndexDef&) {
    auto r = std::make_shared<Recorder>();
    (*g_recorders)[col.name] = r;
    return zvec::Result<std::unique_ptr<ColumnIndex>>(std::make_unique<RecordingIndex>(r));
  });
  auto recorders = [&newest](const std::string& col) -> Recorder& { return *newest.at(col); };
  zvec_test::TempDir dir;
  auto path = dir.sub("c");
  {
    auto c = Collection::create(path, testSchema(indexOf(ZVEC_INDEX_TYPE_FTS)), {});
    ASSERT_TRUE(c) << c.error().msg;
    write(**c, {makeDoc("a", 1, "x"), makeDoc("b", 2, "y"), makeDoc("c", 3, "z")});
    // Rows are numbered 0, 1, 2 in write order.
    EXPECT_EQ(recorders("text").live, (std::set<uint32_t>{0, 1, 2}));
    write(**c, {makeDoc("a", 1, "x2")});  // replaced: old number out, new in
    ASSERT_TRUE((*c)->remove(std::vector<std::string_view>{"b"}));
    // Replacing a retires 0 and adds 3, and removing b retires 1, which leaves {2, 3}.
    EXPECT_EQ(recorders("text").live, (std::set<uint32_t>{2, 3}));
    // optimize renumbers the two survivors into a fresh index object. The save count shows that
    // this new index was written out.
    ASSERT_TRUE((*c)->optimize());  // renumbered densely
    EXPECT_EQ(recorders("text").live, (std::set<uint32_t>{0, 1}));
    EXPECT_GE(recorders("text").saves, 1);
    ASSERT_TRUE((*c)->close());
  }
  // Clearing the set means anything present after open can only have come from load.
  recorders("text").live.clear();
  {
    auto c = Collection::open(path, {});
    ASSERT_TRUE(c);
    // The recorder read here is the one that open's factory call created, so exactly one load
    // means the file was used.
    EXPECT_EQ(recorders("text").loads, 1) << "loaded from its file, not rebuilt";
    EXPECT_EQ(recorders("text").live, (std::set<uint32_t>{0, 1}));
    // Dropping and re-creating the index rebuilds it over the rows.
    ASSERT_TRUE((*c)->dropIndex("text"));
    // After the clear, every number that appears must come from createIndex walking the rows.
    recorders("text").live.clear();
    ASSERT_TRUE((*c)->createIndex("text", indexOf(ZVEC_INDEX_TYPE_FTS)));
    EXPECT_EQ(recorders("text").live, (std::set<uint32_t>{0, 1}));
    ASSERT_TRUE((*c)->close());
  }
  registerIndexFactory(ZVEC_INDEX_TYPE_FTS, previous);
}

TEST(StorageCodec, CorruptRecordsAreErrorsNotCrashes) {
  Schema s = testSchema();
  auto enc = s.encode();
  auto back = Schema::decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Encodes one row with sequence 7. The loops then feed every strict prefix, from length 0 up to
  // size - 1, of both the row and the schema encoding.
  std::string row = encodeRow(s, 7, makeDoc("a", 5, "hello", {1, 2}));
  for (size_t cut = 0; cut < row.size(); ++cut) {
    Document d;
    // `seq` and `d` are output slots only; every call must fail before their contents matter.
    uint64_t seq;
    EXPECT_FALSE(decodeRow(s, std::string_view(row).substr(0, cut), &seq, &d)) << cut;
  }
  for (size_t cut = 0; cut < enc.size(); ++cut)
    EXPECT_FALSE(Schema::decode(std::string_view(enc).substr(0, cut))) << cut;
}
