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

std::string slurp(const std::string& p) {
  return fsx::readWhole(p).value_or("<missing>");
}

std::string encode(const Record& r) {
  std::pmr::string s;
  r.encodeTo(s);
  return std::string(s);
}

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
  };
  return recs;
}

TEST(OplogRecord, EncodesTheGoldenLinesAndDecodesThemBack) {
  const char* src = std::getenv("KVL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string golden =
      slurp(std::string(src) + "/tests/unit/oprecord/golden/oplog_lines.ndjson");
  std::string built;
  for (const Record& r : goldenRecords()) built += encode(r) + "\n";
  EXPECT_EQ(built, golden);

  std::pmr::monotonic_buffer_resource mr;
  size_t i = 0;
  std::string_view rest = golden;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    auto r = Record::decode(mr, rest.substr(0, nl));
    ASSERT_TRUE(r) << rest.substr(0, nl);
    EXPECT_EQ(encode(*r), encode(goldenRecords()[i]));
    ++i;
    rest.remove_prefix(nl + 1);
  }
  EXPECT_EQ(i, goldenRecords().size());
}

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
    if (r && c.ok) {
      EXPECT_EQ(encode(*r), c.want) << c.line;
    }
  }
}

}  // namespace
}  // namespace kvl::oprecord
