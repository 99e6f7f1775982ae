// The operation record: its one-line JSON form against golden lines, and what decoding
// requires of a line and reads leniently.
#include "oprecord/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "fsx.h"

namespace kvl::oprecord {
namespace {

// Gives the whole file, or the text "<missing>" when readWhole has no value, so an absent golden
// file shows up as a failed comparison against the built lines rather than a crash.
std::string slurp(const std::string& p) {
  return fsx::readWhole(p).value_or("<missing>");
}

// Encodes into a pmr string on the default resource and copies it out, so every comparison below
// works on plain std::string.
std::string encode(const Record& r) {
  std::pmr::string s;
  r.encodeTo(s);
  return std::string(s);
}

// Built once, in golden-file order: entry i is line i + 1 of the file. The records mix kinds with
// and without optional members, a negative dseq, and a payload whose newline, tab, quote and
// backslash must be escaped to stay on one line. The term 8589934615 is 2 * 2^32 + 23: a count of
// 2 in the high half and 23 in the low bits.
const std::vector<Record>& goldenRecords() {
  static const std::vector<Record> recs = {
      {.seq = 1,
       .index = "books",
       .id = "b1",
       .dseq = 7,
       .version = 2,
       .payload = R"({"title":"Dune"})",
       .op = OpKind::upsert},
      {.seq = 2, .index = "books", .id = "b1", .op = OpKind::delete_},
      {.seq = 3,
       .index = "films",
       .term = 4,
       .payload = R"({"settings":{},"mappings":{}})",
       .op = OpKind::create_index},
      {.seq = 4, .op = OpKind::delete_index},
      {.seq = 5, .index = "films", .payload = R"({"properties":{}})", .op = OpKind::put_mapping},
      {.seq = 6,
       .index = "films",
       .dseq = -3,
       .payload = "year < 1990\n\ttab \"q\" \\",
       .op = OpKind::delete_by_filter},
      {.seq = 7, .term = 9, .payload = "add 127.0.0.1:9201", .op = OpKind::config_change},
      {.seq = 8,
       .index = "films",
       .payload = R"({"index.mapping.total_fields.limit":5})",
       .op = OpKind::put_settings},
      {.seq = 9,
       .term = 2,
       .payload = R"({"set":{"shelf":"books"},"unset":["old"]})",
       .op = OpKind::alias_change},
      {.seq = 10,
       .payload = R"({"set":{"logs":{"index_patterns":["logs-*"]}},"unset":[]})",
       .op = OpKind::template_change},
      {.seq = 11,
       .index = "films",
       .payload = R"({"settings":{},"mappings":{},"aliases":{"cinema":{}}})",
       .op = OpKind::create_index},
      {.seq = 12, .index = "books", .id = "b2", .dseq = 8, .version = 9, .op = OpKind::delete_},
      // A single primary's record carries the epoch of its stint as "term": the count of stints
      // in the high 32 bits, random low bits.
      {.seq = 13,
       .index = "books",
       .id = "b3",
       .dseq = 9,
       .version = 1,
       .term = 8589934615,
       .payload = R"({"title":"Emma"})",
       .op = OpKind::upsert},
  };
  return recs;
}

// Checks both directions. The encodings of the golden records, each followed by a newline, must
// equal the file byte for byte. Each line of the file must decode to a record whose encoding
// matches the one at the same position.
TEST(OplogRecord, EncodesTheGoldenLinesAndDecodesThemBack) {
  const char* src = std::getenv("KVL_SOURCE_DIR");
  // The golden path is built from the source tree, so the test stops here when the variable is
  // unset.
  ASSERT_NE(src, nullptr);
  const std::string golden =
      slurp(std::string(src) + "/tests/unit/oprecord/golden/oplog_lines.ndjson");
  std::string built;
  for (const Record& r : goldenRecords()) built += encode(r) + "\n";
  EXPECT_EQ(built, golden);

  // Decoded records take their memory from this arena, which only grows over the loop.
  std::pmr::monotonic_buffer_resource mr;
  size_t i = 0;
  std::string_view rest = golden;
  // Takes one line per pass, up to its newline. The built text ends in a newline, so a file equal
  // to it leaves rest empty after its last line.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    auto r = Record::decode(mr, rest.substr(0, nl));
    ASSERT_TRUE(r) << rest.substr(0, nl);
    // Equality goes through the encoder, so any member that decode lost or changed shows up as a
    // different line.
    EXPECT_EQ(encode(*r), encode(goldenRecords()[i]));
    ++i;
    rest.remove_prefix(nl + 1);
  }
  // Catches a file with fewer lines than there are golden records.
  EXPECT_EQ(i, goldenRecords().size());
}

// Decoding needs seq as an integer (not "3" or 3.0), op as one of the exact lowercase names, and
// index as a string. Members may come in any order, and unknown ones are ignored. Optional members
// of the wrong type leave nothing in the re-encoded line instead of failing it: a numeric id, a
// null payload, a textual dseq, a fractional version or a negative term. Any line that is not one
// whole object fails, the empty one included.
TEST(OplogRecord, DecodeRequiresSeqOpAndIndexAndReadsOptionalMembersLeniently) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view want;  // re-encoded record when ok
  };
  const Case cases[] = {
      {R"({"seq":3,"op":"delete","index":"a"})", true, R"({"seq":3,"op":"delete","index":"a"})"},
      {R"({"index":"a","op":"delete","seq":3,"x":[1]})", true,
       R"({"seq":3,"op":"delete","index":"a"})"},
      {R"({"seq":3,"op":"delete","index":"a","id":5,"payload":null,"dseq":"7","version":1.5})",
       true, R"({"seq":3,"op":"delete","index":"a"})"},
      {R"({"seq":3,"op":"delete","index":"a","term":-2})", true,
       R"({"seq":3,"op":"delete","index":"a"})"},
      {R"({"seq":3,"op":"upsert","index":"a","dseq":-4})", true,
       R"({"seq":3,"op":"upsert","index":"a","dseq":-4})"},
      {R"({"op":"delete","index":"a"})", false, ""},
      {R"({"seq":"3","op":"delete","index":"a"})", false, ""},
      {R"({"seq":3.0,"op":"delete","index":"a"})", false, ""},
      {R"({"seq":3,"op":"Delete","index":"a"})", false, ""},
      {R"({"seq":3,"op":"remove","index":"a"})", false, ""},
      {R"({"seq":3,"op":"delete"})", false, ""},
      {R"({"seq":3,"op":"delete","index":1})", false, ""},
      {R"([{"seq":3}])", false, ""},
      {R"({"seq":3,"op":"delete","index":"a")", false, ""},
      {"", false, ""},
  };
  std::pmr::monotonic_buffer_resource mr;
  for (const Case& c : cases) {
    auto r = Record::decode(mr, c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.line;
    // The wanted text is compared only when both decoding and the case succeed; a mismatch in
    // success is already reported above.
    if (r && c.ok) {
      EXPECT_EQ(encode(*r), c.want) << c.line;
    }
  }
}

// A log cut into runs the way appliers take it: upserts and deletes of one index run together
// whatever their order, repeated ids included; any other kind, another index, or the length
// bound ends a run. Every record lands in exactly one run, in log order.
TEST(OplogRecord, DocumentRunsMixUpsertsAndDeletesOfOneIndexAndEndAtAnythingElse) {
  using K = OpKind;
  // Only kind and index vary, because only they can end a run. Every record gets the id "same",
  // which shows that repeated ids do not split a run.
  struct R {
    K op;
    std::string_view index;
  };
  struct Case {
    std::string_view name;
    std::vector<R> log;
    size_t max_len;
    std::vector<size_t> runs;  // lengths, in order; index-level records count as runs of 1
  };
  const std::vector<Case> cases = {
      {"mixed kinds of one index",
       {{K::upsert, "a"}, {K::delete_, "a"}, {K::upsert, "a"}, {K::delete_, "a"}},
       100,
       {4}},
      {"another index",
       {{K::upsert, "a"}, {K::delete_, "a"}, {K::upsert, "b"}, {K::delete_, "b"}},
       100,
       {2, 2}},
      {"index-level records stand alone",
       {{K::create_index, "a"},
        {K::upsert, "a"},
        {K::put_mapping, "a"},
        {K::delete_, "a"},
        {K::delete_by_filter, "a"},
        {K::put_settings, "a"},
        {K::upsert, "a"},
        {K::config_change, ""},
        {K::delete_index, "a"}},
       100,
       {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"the length bound",
       {{K::upsert, "a"}, {K::delete_, "a"}, {K::upsert, "a"}, {K::delete_, "a"}, {K::upsert, "a"}},
       2,
       {2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> recs;
    for (size_t i = 0; i < c.log.size(); ++i)
      recs.push_back({.seq = i + 1, .index = c.log[i].index, .id = "same", .op = c.log[i].op});
    std::vector<size_t> runs;
    // A document-writing kind asks documentRunEnd for the exclusive end of the run beginning at i,
    // capped at max_len records; any other kind is a run of one. In the length-bound case, five
    // writes and a cap of 2 give ends 2, 4 and 5, so the runs are {2, 2, 1}.
    for (size_t i = 0; i < recs.size();) {
      const size_t j = writesDocument(recs[i].op) ? documentRunEnd(recs, i, c.max_len) : i + 1;
      // Each run must take at least one record, or the loop would never advance.
      ASSERT_GT(j, i);
      runs.push_back(j - i);
      i = j;
    }
    EXPECT_EQ(runs, c.runs);
  }
}

}  // namespace
}  // namespace kvl::oprecord
