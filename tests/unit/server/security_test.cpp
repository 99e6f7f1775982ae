/*
 * Table tests for the access-control helpers: glob matching of whole index names, parsing of the
 * key list into ApiKey entries, the per-index permission check by role, and the SHA-256 digest
 * with its comparison. One test passes parseKeys output straight to allows, which ties the
 * parser's handling of blank patterns to the permission check.
 */
#include "server/security.h"

#include <gtest/gtest.h>

namespace kvl::server::security {
namespace {

// The pattern must cover the whole name, and "*" stands for any run of characters, including an
// empty one. No other wildcard character appears in the table.
TEST(GlobMatch, WholeNameWildcardTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // "a*a" against "a" is refused because the single "a" cannot serve as both the leading and the
  // trailing literal. An empty pattern matches only the empty name.
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"logs", "logs", true},
      {"logs", "logs2", false},
      {"logs", "Logs", false},  // case-sensitive
      {"logs-*", "logs-", true},
      {"logs-*", "logs-2024", true},
      {"logs-*", "logs", false},
      {"*-prod", "a-prod", true},
      // A first-occurrence scan would stop at the inner "-prod" and refuse.
      {"*-prod", "a-prod-b-prod", true},
      {"*-prod", "a-prod-b", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"**", "x", true},
      {"*a*", "bab", true},
      {"*a*", "bbb", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(GlobMatch, HostilePatternStaysFast) {
  // Many stars against a long near-miss must not explode (backtracking is
  // limited to the last star).
  const std::string name(5000, 'a');
  // The name holds no "b", so the answer is false whatever the matcher does. The case is only
  // useful if the matcher is slow on it.
  EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*a*a*b", name));
}

// Entries are split on ";", fields on "|" and patterns on ",", with blanks around fields and
// patterns trimmed, as " admin " and " metrics " show. A missing role field gives read, as k1
// shows, and an unknown role text also falls back to read.
TEST(ParseKeys, EntriesFieldsAndSkips) {
  const auto keys = parseKeys(
      " k1 | s1 | logs-*, metrics ,, ;"
      "k2|s2||write;"         // empty patterns: skipped
      "k3|s3|x|ADMIN;"        // role compared exactly: read
      "k4|s4|y|write|extra;"  // past the fourth field ignored
      "k5|s5;"                // too few fields: skipped
      "\t\r\n;"               // blank entry
      "k6| |z;"               // blank secret: skipped
      "k7|s7|q| admin ");
  // Four entries survive, in input order: k1, k3, k4 and k7.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].name, "k1");
  EXPECT_EQ(keys[0].secret, "s1");
  EXPECT_EQ(keys[0].patterns, (std::vector<std::string>{"logs-*", "metrics"}));
  EXPECT_EQ(keys[0].role, Role::read);
  EXPECT_EQ(keys[1].name, "k3");
  EXPECT_EQ(keys[1].role, Role::read);
  EXPECT_EQ(keys[2].name, "k4");
  EXPECT_EQ(keys[2].role, Role::write);
  EXPECT_EQ(keys[3].name, "k7");
  EXPECT_EQ(keys[3].role, Role::admin);
}

TEST(ParseKeys, PatternsMayEndUpEmpty) {
  // A pattern field of only commas and blanks keeps the key but leaves it with no patterns. With
  // the default read role, such a key is allowed nothing.
  const auto keys = parseKeys("k|s| , ,");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].patterns.empty());
  EXPECT_FALSE(allows(keys[0], "anything", false));
}

TEST(Allows, FirstMatchingPatternDecidesByRole) {
  const ApiKey reader{
      .name = "r", .secret = "s", .patterns = {"logs-*", "metrics"}, .role = Role::read};
  const ApiKey writer{.name = "w", .secret = "s", .patterns = {"logs-*"}, .role = Role::write};
  const ApiKey admin{.name = "a", .secret = "s", .patterns = {}, .role = Role::admin};
  struct Case {
    const ApiKey* key;
    const char* index;
    bool write;
    bool allowed;
  };
  // A read key is refused a write even on an index it matches. An admin key with an empty pattern
  // list is still allowed "whatever", so for admin the patterns are not needed.
  const Case cases[] = {
      {&reader, "logs-a", false, true}, {&reader, "metrics", false, true},
      {&reader, "logs-a", true, false}, {&reader, "other", false, false},
      {&writer, "logs-a", true, true},  {&writer, "other", true, false},
      {&admin, "whatever", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allows(*c.key, c.index, c.write), c.allowed) << c.key->name << " " << c.index;
  // keyMatchesIndex looks at patterns only, not at the role. A pattern without a star must match
  // the index name exactly.
  EXPECT_TRUE(keyMatchesIndex(reader, "metrics"));
  EXPECT_FALSE(keyMatchesIndex(reader, "metrics2"));
}

TEST(Digest, EqualOnlyForSameBytes) {
  EXPECT_TRUE(digestEqual(sha256("secret"), sha256("secret")));
  // A single trailing space changes the digest, so the comparison works on digest bytes, not on
  // some trimmed form of the text.
  EXPECT_FALSE(digestEqual(sha256("secret"), sha256("secret ")));
  // Known vector: SHA-256 of the empty text begins e3 b0 c4 42.
  const Digest d = sha256("");
  EXPECT_EQ(d[0], 0xe3);
  EXPECT_EQ(d[1], 0xb0);
  // Index 31 is the last of the 32 digest bytes.
  EXPECT_EQ(d[31], 0x55);
}

}  // namespace
}  // namespace kvl::server::security
