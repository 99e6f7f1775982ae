// Alias changes on the engine: the name rules, re-pointing, resolution through pins, persistence
// across a restart, and that alias changes never reach the op sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/local.h"
#include "local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;

class AliasTest : public EngineTest {
 protected:
  std::vector<std::pair<std::string, std::string>> pairs() {
    auto l = eng_->listAliases(mr_);
    EXPECT_TRUE(l.has_value());
    std::vector<std::pair<std::string, std::string>> out;
    if (!l) return out;
    for (const auto& p : *l) out.emplace_back(std::string(p.alias), std::string(p.index));
    std::sort(out.begin(), out.end());
    return out;
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
};

TEST_F(AliasTest, RepointingKeepsOneAliasAndPinsResolveToTheCurrentTarget) {
  create("x");
  create("y");
  eng_->op_sink = rec_.sink();
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  EXPECT_EQ(&state("a"), &state("x"));
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "y").has_value());
  EXPECT_EQ(pairs(), (Pairs{{"a", "y"}}));
  EXPECT_EQ(&state("a"), &state("y"));
  EXPECT_TRUE(rec_.recs.empty()) << "alias changes are local to the node";
}

TEST_F(AliasTest, RefusedAliasesLeaveTheTableUnchanged) {
  create("x");
  create("y");
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  struct Case {
    const char* alias;
    const char* target;
    Err want;
  };
  const Case cases[] = {
      {"b", "a", Err::IndexNotFound},       // an alias over an alias
      {"b", "nope", Err::IndexNotFound},    // no such index
      {"y", "x", Err::IndexAlreadyExists},  // would shadow an index
      {"_a", "x", Err::BadMapping},         // name rule
      {"", "x", Err::BadMapping},          {"Big", "x", Err::BadMapping},
  };
  for (const Case& c : cases) {
    auto r = eng_->addAlias(mr_, c.alias, c.target);
    ASSERT_FALSE(r.has_value()) << c.alias << " -> " << c.target;
    EXPECT_EQ(r.error(), c.want) << c.alias << " -> " << c.target;
  }
  EXPECT_EQ(pairs(), (Pairs{{"a", "x"}}));
}

TEST_F(AliasTest, RemovalAndPersistenceAcrossRestart) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "keep", "x").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "drop", "x").has_value());
  ASSERT_TRUE(eng_->removeAlias(mr_, "drop").has_value());
  auto again = eng_->removeAlias(mr_, "drop");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Err::IndexNotFound);

  reopen();
  EXPECT_EQ(pairs(), (Pairs{{"keep", "x"}}));
  EXPECT_EQ(&state("keep"), &state("x"));
}

TEST_F(AliasTest, AliasOutlivesItsIndexButNoLongerResolves) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  ASSERT_TRUE(eng_->deleteIndex(mr_, "x").has_value());
  EXPECT_EQ(pairs(), (Pairs{{"a", "x"}}));
  auto pinned = eng_->acquire("a");
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error(), Err::IndexNotFound);
  // Removal does not care whether the target still exists.
  EXPECT_TRUE(eng_->removeAlias(mr_, "a").has_value());
}

TEST_F(AliasTest, RemovalThroughAnIndexTakesOnlyThatIndexsAlias) {
  create("x");
  create("y");
  ASSERT_TRUE(eng_->addAlias(mr_, "ax", "x").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "ax2", "x").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "ay", "y").has_value());
  struct Case {
    const char* alias;
    const char* index;
    bool removed;
  };
  const Case cases[] = {
      {"ay", "x", false},     // another index's alias
      {"ay", "ax", false},    // nor through an alias of another index
      {"nope", "x", false},   // no such alias
      {"ax", "nope", false},  // no such index
      {"ax", "ax2", true},    // the index named through its other alias
      {"ay", "y", true},
  };
  for (const Case& c : cases) {
    auto r = eng_->removeAliasOf(mr_, c.alias, c.index);
    EXPECT_EQ(r.has_value(), c.removed) << c.alias << " of " << c.index;
    if (!r) {
      EXPECT_EQ(r.error(), Err::IndexNotFound) << c.alias << " of " << c.index;
    }
  }
  EXPECT_EQ(pairs(), (Pairs{{"ax2", "x"}}));
}

TEST_F(AliasTest, ResolveNameGivesTheIndexBehindAName) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  EXPECT_EQ(eng_->resolveName("x"), "x");
  EXPECT_EQ(eng_->resolveName("a"), "x");
  EXPECT_EQ(eng_->resolveName("nope"), std::nullopt);
  // An alias still names its index after the index is gone, so rights follow the old target.
  ASSERT_TRUE(eng_->deleteIndex(mr_, "x").has_value());
  EXPECT_EQ(eng_->resolveName("a"), "x");
}

}  // namespace
}  // namespace kvl::engine::local
