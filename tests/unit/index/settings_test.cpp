// Index settings: every spelling reads the same setting, a request's settings come apart one
// by one, and each is taken or refused by name on the road it is given on.
#include "index/settings.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

namespace kvl::index::settings {
namespace {

// find looks under "index" first, then at the top, and accepts nested or dotted spellings split at
// any dot. It returns the stored value unconverted, so the string "true" stays a string. An
// "index" that is not an object and an array at the root both find nothing.
TEST(IndexSettings, EverySpellingFindsTheSameSetting) {
  struct Case {
    const char* settings;
    const char* want;  // the value found, as JSON; nullptr for none
  };
  const Case cases[] = {
      {R"({"index":{"blocks":{"write":true}}})", "true"},
      {R"({"index":{"blocks.write":"true"}})", R"("true")"},
      {R"({"index.blocks.write":false})", "false"},
      {R"({"index.blocks":{"write":1}})", "1"},
      {R"({"blocks":{"write":true}})", "true"},
      {R"({"blocks.write":true})", "true"},
      // Under "index" first, then at the top.
      {R"({"blocks.write":false,"index":{"blocks":{"write":true}}})", "true"},
      {R"({"index":{"blocks":{"read_only":true}}})", nullptr},
      {R"({"index":5})", nullptr},
      {"[1]", nullptr},
  };
  for (const Case& c : cases) {
    // A new arena for each case, so parsed values from one case are never reused by the next.
    std::pmr::monotonic_buffer_resource mr;
    const auto v = json::parse(mr, c.settings);
    ASSERT_TRUE(v) << c.settings;
    const json::Value* got = find(*v, "blocks.write");
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.settings;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.settings;
    EXPECT_EQ(*json::stringify(mr, *got), c.want) << c.settings;
  }
}

// flatten drops the "index" wrapper and the "index." prefix, and joins nested objects into dotted
// paths, as knn.algo_param.ef_search shows. It keeps analysis as one whole object and keeps a null
// value; the order follows the request.
TEST(IndexSettings, ARequestComesApartIntoItsSettings) {
  std::pmr::monotonic_buffer_resource mr;
  const auto v = json::parse(mr, R"({"index":{"refresh_interval":"1s","blocks":{"write":true},
    "analysis":{"analyzer":{"a":{"type":"standard"}}}},"index.number_of_replicas":2,
    "knn.algo_param":{"ef_search":8},"codec":null})");
  ASSERT_TRUE(v);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Given& g : flatten(mr, *v))
    got.emplace_back(std::string(g.path), std::string(*json::stringify(mr, g.value)));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"refresh_interval", R"("1s")"},
      {"blocks.write", "true"},
      {"analysis", R"({"analyzer":{"a":{"type":"standard"}}})"},
      {"number_of_replicas", "2"},
      {"knn.algo_param.ef_search", "8"},
      {"codec", "null"},
  };
  EXPECT_EQ(got, want);
}

// refusal returns nothing when the setting is taken, otherwise a message. The same value can pass
// on create and fail on update, and strings are accepted in place of numbers and booleans, such as
// "3" and "false". Null on update is a reset, which is no change when nothing is set, and null at
// creation sets nothing. An unsupported setting or a create-only setting on update is refused even
// when null.
TEST(IndexSettings, EachSettingIsTakenOrRefusedByName) {
  using R = Road;
  struct Case {
    const char* path;
    const char* value;
    Road road;
    const char* refused;  // a part of the refusal; nullptr when taken
  };
  const Case cases[] = {
      {"number_of_shards", "1", R::create, nullptr},
      {"number_of_shards", R"("3")", R::create, nullptr},
      {"number_of_shards", "0", R::create, "must be an integer from 1 to 1024"},
      {"number_of_shards", "1", R::update, "can only be given when the index is created"},
      {"number_of_replicas", R"("0")", R::update, nullptr},
      {"number_of_replicas", "-1", R::update, "non-negative"},
      {"auto_expand_replicas", R"("0-all")", R::create, nullptr},
      {"auto_expand_replicas", "false", R::update, nullptr},
      {"auto_expand_replicas", R"("1")", R::update, "[index.auto_expand_replicas]"},
      {"refresh_interval", R"("30s")", R::update, nullptr},
      {"refresh_interval", R"("1.5m")", R::update, nullptr},
      {"refresh_interval", "-1", R::update, nullptr},
      {"refresh_interval", R"("30")", R::update, "a time value"},
      {"gc_deletes", R"("60s")", R::create, nullptr},
      {"gc_deletes", R"("1m")", R::update, nullptr},
      {"gc_deletes", R"("0")", R::update, nullptr},
      {"gc_deletes", "0", R::update, nullptr},
      {"gc_deletes", R"("-1")", R::update, "a time value of 0 or more"},
      {"gc_deletes", R"("sixty")", R::create, "a time value of 0 or more"},
      {"gc_deletes", "60", R::update, "a time value of 0 or more"},
      {"mapping.depth.limit", "50", R::update, nullptr},
      {"mapping.depth.limit", R"("20")", R::create, nullptr},
      {"mapping.depth.limit", "0", R::create, "an integer from 1 to 256"},
      {"mapping.depth.limit", "257", R::update, "an integer from 1 to 256"},
      {"mapping.field_name_length.limit", "100", R::update, nullptr},
      {"mapping.field_name_length.limit", R"("x")", R::create, "a positive integer"},
      {"max_result_window", "500", R::update, nullptr},
      {"max_result_window", "10001", R::create, "from 1 to 10000"},
      {"blocks.write", "true", R::update, nullptr},
      {"blocks.write", R"("false")", R::create, nullptr},
      {"blocks.write", "1", R::update, "true or false"},
      {"knn", "true", R::create, nullptr},
      {"knn", "true", R::update, "can only be given when the index is created"},
      {"knn.algo_param.ef_search", "2147483648", R::update, "a positive integer"},
      {"analysis", "{}", R::create, nullptr},
      {"analysis", "{}", R::update, "can only be given when the index is created"},
      {"analysis", "[]", R::create, "an object"},
      {"analysis.analyzer.a.type", R"("standard")", R::create, "one [index.analysis] object"},
      {"codec", R"("best_compression")", R::create, "[index.codec] is not supported"},
      {"hidden", "true", R::update, "[index.hidden] is not supported"},
      // Resetting what is not there is no change; null at creation is no setting.
      {"blocks.read_only_allow_delete", "null", R::update, nullptr},
      {"refresh_interval", "null", R::create, nullptr},
      {"codec", "null", R::create, "[index.codec] is not supported"},
      {"number_of_shards", "null", R::update, "can only be given when the index is created"},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    const auto v = json::parse(mr, c.value);
    ASSERT_TRUE(v) << c.value;
    const auto why = refusal({.path = c.path, .value = *v}, c.road);
    const std::string what = std::string(c.path) + " = " + c.value;
    if (c.refused == nullptr) {
      // The streamed message is built only when the expectation fails, that is, only when why
      // holds a value, so dereferencing it is reached only then.
      EXPECT_FALSE(why) << what << ": " << *why;
      continue;
    }
    ASSERT_TRUE(why) << what;
    EXPECT_NE(why->find(c.refused), std::string::npos) << what << ": " << *why;
    // Every refusal names the setting by "index." and the first five characters of its path. For
    // example, "index.numbe" matches [index.number_of_shards], "index.analy" matches
    // [index.analysis] for a dotted analysis path, and "knn" gives "index.knn".
    EXPECT_NE(why->find("index." + std::string(c.path).substr(0, 5)), std::string::npos) << *why;
  }
}

TEST(IndexSettings, TheReadersOfAppliedSettings) {
  std::pmr::monotonic_buffer_resource mr;
  auto read = [&](const char* text) { return *json::parse(mr, text); };
  // Absent, out of range (0 or 20000) or unreadable values fall back to kMaxResultWindow, while
  // the string "50" is read as 50.
  EXPECT_EQ(maxResultWindow(read("{}")), kMaxResultWindow);
  EXPECT_EQ(maxResultWindow(read(R"({"index":{"max_result_window":"50"}})")), 50);
  EXPECT_EQ(maxResultWindow(read(R"({"max_result_window":20000})")), kMaxResultWindow);
  EXPECT_EQ(maxResultWindow(read(R"({"max_result_window":0})")), kMaxResultWindow);
  // Only true or the string "true" blocks writes; "yes" and a null root do not.
  EXPECT_TRUE(writeBlocked(read(R"({"index.blocks.write":"true"})")));
  EXPECT_FALSE(writeBlocked(read(R"({"index":{"blocks":{"write":false}}})")));
  EXPECT_FALSE(writeBlocked(read(R"({"index":{"blocks":{"write":"yes"}}})")));
  EXPECT_FALSE(writeBlocked(read("null")));
  // Units run from micros to days: 1.5m is 90,000 ms, and 1500micros is 1.5 ms, which the reader
  // turns into 1. Both "0" and 0 give 0, while "-1" and unknown words give kGcDeletesMs.
  struct Gc {
    const char* settings;
    int64_t ms;
  } gcs[] = {
      {"{}", kGcDeletesMs},
      {R"({"index":{"gc_deletes":"1s"}})", 1000},
      {R"({"index.gc_deletes":"1.5m"})", 90'000},
      {R"({"gc_deletes":"250ms"})", 250},
      {R"({"gc_deletes":"2h"})", 7'200'000},
      {R"({"gc_deletes":"1d"})", 86'400'000},
      {R"({"gc_deletes":"1500micros"})", 1},
      {R"({"gc_deletes":"0"})", 0},
      {R"({"gc_deletes":0})", 0},
      {R"({"gc_deletes":"-1"})", kGcDeletesMs},
      {R"({"gc_deletes":"soon"})", kGcDeletesMs},
  };
  for (const Gc& g : gcs) EXPECT_EQ(gcDeletesMs(read(g.settings)), g.ms) << g.settings;
}

}  // namespace
}  // namespace kvl::index::settings
