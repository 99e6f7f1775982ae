// Cutting a sequence into runs of distinct keys: a run ends before a repeated key, before an
// element that does not join, and at the given end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "runs.h"

namespace kvl {
namespace {

// The runs a sequence is cut into, written as the keys of each run joined by "|" (runs
// separated by " "); an upper-case key does not join the run before it.
std::string cut(const std::vector<std::string>& keys, size_t cap = 1000) {
  std::string out;
  for (size_t i = 0; i < keys.size();) {
    const size_t j = distinctRunEnd(
        i, std::min(keys.size(), i + cap), [&](size_t k) { return std::islower(keys[k][0]) != 0; },
        [&](size_t k) -> std::string_view { return keys[k]; });
    if (!out.empty()) out += ' ';
    for (size_t k = i; k < j; ++k) out += (k == i ? "" : "|") + keys[k];
    i = j;
  }
  return out;
}

TEST(DistinctRuns, ARunEndsBeforeARepeatedKeyAJoinRefusalOrTheEnd) {
  struct Case {
    std::vector<std::string> keys;
    size_t cap;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a"}, 1000, "a"},
      {{"a", "b", "c"}, 1000, "a|b|c"},
      // The second "a" starts the next run, so it is written after the first.
      {{"a", "b", "a", "c"}, 1000, "a|b a|c"},
      {{"a", "a", "a"}, 1000, "a a a"},
      // Keys seen in an earlier run do not end a later one.
      {{"a", "b", "b", "a"}, 1000, "a|b b|a"},
      // An element that does not join ends the run; it may start one itself.
      {{"a", "B", "c"}, 1000, "a B|c"},
      // The end given caps a run without losing or repeating an element.
      {{"a", "b", "c", "d", "e"}, 2, "a|b c|d e"},
      {{"a", "b", "a", "d"}, 3, "a|b a|d"},
      {{"", "x", ""}, 1000, "|x "},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(c.keys, c.cap), c.want) << c.want;
}

TEST(DistinctRuns, ManyDistinctKeysAreOneRunUntilOneRepeats) {
  std::vector<std::string> keys;
  keys.reserve(200001);
  for (int i = 0; i < 200000; ++i) keys.push_back("doc-" + std::to_string(i));
  const auto key = [&](size_t k) -> std::string_view { return keys[k]; };
  const auto all = [](size_t) { return true; };
  EXPECT_EQ(distinctRunEnd(0, keys.size(), all, key), keys.size());
  keys.push_back("doc-17");
  EXPECT_EQ(distinctRunEnd(0, keys.size(), all, key), keys.size() - 1);
}

}  // namespace
}  // namespace kvl
