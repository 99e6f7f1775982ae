/*
 * Tests the helpers the migration code relies on. graphqlName accepts only names that start with
 * an ASCII letter or underscore and continue with letters, digits or underscores. countOf reads
 * only non-negative integers that fit in 64 bits, and anything else gives zero. InferredMapping
 * keeps reserved entries and replaces a repeated name where it stood. A Manager that has run no
 * job reports itself idle.
 */
#include "server/migrate/migrate.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

namespace kvl::server::migrate {
namespace {

// Dereferences stringify's result unchecked, so it assumes the arena can hold the text.
std::string text(std::pmr::memory_resource& arena, const json::Value& v) {
  return std::string(*json::stringify(arena, v));
}

TEST(GraphqlName, Table) {
  // A non-ASCII letter, an empty name, a leading digit, and any punctuation or space all fail.
  const std::pair<const char*, bool> cases[] = {
      {"Article", true}, {"_x9", true},   {"a", true},        {"", false},
      {"9a", false},     {"a-b", false},  {"a b", false},     {"Doc){x", false},
      {"é", false},      {"A_1_b", true}, {"a\"}}}{", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(graphqlName(name), ok) << name;
}

TEST(CountOf, OnlyNonNegativeIntegers) {
  std::pmr::monotonic_buffer_resource arena;
  // 99999999999999999999 is above the uint64_t maximum of 18446744073709551615, so it counts as 0
  // rather than wrapping.
  const std::pair<const char*, uint64_t> cases[] = {
      {"7", 7}, {"-3", 0}, {"1.5", 0}, {"\"12\"", 0}, {"null", 0}, {"99999999999999999999", 0},
  };
  for (const auto& [json_text, want] : cases)
    EXPECT_EQ(countOf(json::parse(arena, json_text)), want) << json_text;
  // An absent value counts as zero, just as a non-number does.
  EXPECT_EQ(countOf(std::nullopt), 0u);
}

TEST(InferredMapping, ReservedEntriesStayAndLaterFieldsReplaceInPlace) {
  std::pmr::monotonic_buffer_resource arena;
  InferredMapping m(arena);
  m.vector(3, "l2");
  m.field("document", "text", true);
  const auto fields = json::parse(
      arena, R"({"vector":[1],"document":"y","a":1,"b":true,"c":"s","d":null,"e":[1],"f":{},
                 "g":99999999999999999999,"h":2.5,"i":[null,"t"],"j":[true],"k":[]})");
  ASSERT_TRUE(fields);
  // Traced through typedByValue: "a" gives double, "b" boolean, "c" keyword, "e" [1] a double
  // list, "h" double, and "i" [null,"t"] a keyword list. "d" null, "f" {}, "g" (too big), "j"
  // [true] and "k" [] add nothing. "vector" and "document" keep the entries made above.
  for (const json::Member& f : fields->objectRef()) m.typedByValue(f.key, f.value);
  m.field("a", "keyword");  // a later entry of the same name replaces it in place
  // Lists of numbers or strings are list fields; other lists, and reserved names, are not.
  EXPECT_EQ(text(arena, m.body()),
            R"({"mappings":{"properties":{"vector":{"type":"knn_vector","dimension":3,)"
            R"("space_type":"l2"},"document":{"type":"text"},"a":{"type":"keyword"},)"
            R"("b":{"type":"boolean"},"c":{"type":"keyword"},"e":{"type":"double","array":true},)"
            R"("h":{"type":"double"},"i":{"type":"keyword","array":true}}}})");
}

TEST(Manager, IdleStatusBeforeAnyJob) {
  Manager mgr(std::pmr::new_delete_resource(), nullptr);
  std::pmr::monotonic_buffer_resource arena;
  // With no job started the status holds only the state.
  EXPECT_EQ(text(arena, mgr.statusJson(arena)), R"({"state":"idle"})");
}

}  // namespace
}  // namespace kvl::server::migrate
