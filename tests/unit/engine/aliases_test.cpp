// Alias changes on the engine: the name rules, re-pointing, resolution through pins, persistence
// across a restart, that a change of several actions is whole or absent (also when the file
// cannot be written), that no index is made under an alias's name, and that aliases go with
// their index. In a cluster: changes reach the op sink as what they set and unset (in deferred
// mode only there), another node applying them ends with the same table, and applying a
// stretch of the log again leaves the table as it was.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/local.h"
#include "fsx.h"
#include "local_test_fixture.h"

namespace kvl::engine::local {
namespace {

namespace fs = std::filesystem;
using testutil::EngineTest;
using Act = Engine::AliasAction;
// Shorthands for the two action kinds, so the case tables below fit on one line per action.
constexpr auto kAdd = Act::Kind::add;
constexpr auto kRemove = Act::Kind::remove;

// Fixture adding a sorted view of the alias table to the engine fixture; tests compare whole
// tables against `Pairs` literals.
class AliasTest : public EngineTest {
 protected:
  // Copies each listed alias and its index into owned strings and sorts them, so the comparison
  // does not depend on listing order; if listing fails the expectation fails and an empty table is
  // returned.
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
  // The sink is attached after both creations, so only the two alias changes below reach `rec_`.
  eng_->op_sink = rec_.sink();
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  // Equal addresses mean the alias resolves to the very state object of its index, not to a copy.
  EXPECT_EQ(&state("a"), &state("x"));
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "y").has_value());
  EXPECT_EQ(pairs(), (Pairs{{"a", "y"}}));
  EXPECT_EQ(&state("a"), &state("y"));
  ASSERT_EQ(rec_.recs.size(), 2u) << "alias changes are logged for the other nodes";
  EXPECT_EQ(rec_.recs[1].op, oprecord::OpKind::alias_change);
  // The re-pointing is recorded as a plain set of the new target; nothing is unset because the
  // alias stays.
  EXPECT_EQ(rec_.recs[1].payload, R"({"set":{"a":"y"},"unset":[]})");
}

// The road of a cluster: what one node logs, another applies; the tables agree after every
// step, and applying the log again from any record on changes nothing.
TEST_F(AliasTest, ChangesAreLoggedAsWhatTheySetAndAnotherNodeEndsWithTheSameTable) {
  // The sink is attached before the creations, so the recorded log also holds the `create_index`
  // records a follower needs to replay from an empty engine.
  eng_->op_sink = rec_.sink();
  create("x");
  create("y");
  // Applies one change and stops the test on refusal, printing the error's name.
  const auto check = [&](std::vector<Act> acts) {
    auto r = eng_->applyAliasActions(mr_, acts);
    ASSERT_TRUE(r.has_value()) << errName(r.error().err);
  };
  check({{kAdd, "zz", "x"}, {kAdd, "a1", "x"}});
  // `a1` already points at `x`, so no record is written; the count of three changes checked below
  // depends on this.
  check({{kAdd, "a1", "x"}});  // changes nothing, logs nothing
  check({{kRemove, "zz", std::nullopt}, {kAdd, "a1", "y"}, {kAdd, "b", "y"}});
  // Aliases given at creation travel inside the `create_index` record, not as a separate
  // `alias_change`.
  create("z", R"({"aliases":{"za":{},"zb":{"is_write_index":true}}})");
  check({{kRemove, "b", "y"}});
  ASSERT_TRUE(eng_->deleteIndex(mr_, "x").has_value());
  const Pairs want{{"a1", "y"}, {"za", "z"}, {"zb", "z"}};
  EXPECT_EQ(pairs(), want);
  std::vector<std::string> changes;
  for (const auto& r : rec_.recs)
    if (r.op == oprecord::OpKind::alias_change) changes.push_back(r.payload);
  // The three changes are the first `check`, the move that unsets `zz`, and the removal of `b`;
  // creating `z` and deleting `x` (no longer aliased by then) add none.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2], R"({"set":{},"unset":["b"]})");
  EXPECT_NE(changes[1].find(R"("unset":["zz"])"), std::string::npos) << changes[1];
  const auto made_z = std::find_if(rec_.recs.begin(), rec_.recs.end(), [](const auto& r) {
    return r.op == oprecord::OpKind::create_index && r.index == "z";
  });
  ASSERT_NE(made_z, rec_.recs.end());
  // The recorded creation keeps the alias names but not `is_write_index`, which was given for
  // `zb`.
  EXPECT_NE(made_z->payload.find(R"("aliases":{"za":{},"zb":{}})"), std::string::npos)
      << made_z->payload;

  // A second engine in its own empty directory plays the other node.
  const std::string other = testutil::makeTempDir("follower");
  {
    auto follower = Engine::init(other);
    ASSERT_TRUE(follower.has_value());
    Engine& f = **follower;
    // Same sorted view as `pairs()`, but of the follower's table.
    const auto table = [&] {
      auto l = f.listAliases(mr_);
      Pairs out;
      for (const auto& p : *l) out.emplace_back(std::string(p.alias), std::string(p.index));
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto recs = rec_.asRecords();
    // First a full replay in log order, which must end with the leader's table.
    for (size_t i = 0; i < recs.size(); ++i)
      ASSERT_TRUE(f.applyReplicated(mr_, recs[i]).has_value()) << i;
    EXPECT_EQ(table(), want);
    ::testing::internal::CaptureStderr();
    // For every start point the suffix of the log is applied again on top of the finished state;
    // the table must stay exactly `want` each time.
    for (size_t from = 0; from < recs.size(); ++from) {
      for (size_t i = from; i < recs.size(); ++i)
        ASSERT_TRUE(f.applyReplicated(mr_, recs[i]).has_value()) << from << " " << i;
      EXPECT_EQ(table(), want) << "applied again from record " << from;
    }
    ignoreResult(::testing::internal::GetCapturedStderr(), "warnings of aliases passed over");
  }
  // The follower engine is gone with its scope before its directory is removed.
  testutil::fs::remove_all(other);
}

TEST_F(AliasTest, InDeferredModeAChangeIsOnlyLoggedAndMadeWhenApplied) {
  create("x");
  eng_->op_sink = rec_.sink();
  // In deferred mode the engine only hands each change to the sink; its own table and indexes
  // change when the records come back through `applyReplicated`.
  eng_->defer_apply = true;
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  // Checked against the table as it is, and made nowhere yet, this node included.
  EXPECT_EQ(eng_->addAlias(mr_, "b", "nope").error(), Err::IndexNotFound);
  ASSERT_TRUE(
      eng_->createIndex(mr_, "w", json::parse(mr_, R"({"aliases":{"wa":{}}})")).has_value());
  EXPECT_EQ(pairs(), Pairs{});
  EXPECT_FALSE(eng_->exists("w"));
  ASSERT_EQ(rec_.recs.size(), 2u);
  eng_->defer_apply = false;
  // Applying the two recorded changes with deferral off makes them real here.
  for (const auto& r : rec_.asRecords()) ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
  EXPECT_EQ(pairs(), (Pairs{{"a", "x"}, {"wa", "w"}}));
  // The applied changes were persisted, not only held in memory.
  reopen();
  EXPECT_EQ(pairs(), (Pairs{{"a", "x"}, {"wa", "w"}}));
}

TEST_F(AliasTest, AliasesGivenAtCreationAreCheckedAndWrittenWithTheIndex) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "old", "x").has_value());
  struct Case {
    const char* body;
    std::optional<Err> fails;
  };
  // Every case creates `n`; the failing ones come first because the last one creates `n`, after
  // which any further creation would fail as already existing.
  const Case cases[] = {
      {R"({"aliases":{"x":{}}})", Err::IndexAlreadyExists},  // an index's name
      {R"({"aliases":{"n":{}}})", Err::BadMapping},          // the index's own name
      {R"({"aliases":{"_a":{}}})", Err::BadMapping},
      {R"({"aliases":["a"]})", Err::BadMapping},
      {R"({"aliases":{"a":{},"old":{}}})", std::nullopt},  // "old" moves to the new index
  };
  for (const Case& c : cases) {
    auto r = eng_->createIndex(mr_, "n", json::parse(mr_, c.body));
    EXPECT_EQ(r.has_value(), !c.fails) << c.body;
    // The error is compared only when a failure was both expected and got; a success/failure
    // mismatch is already reported above.
    if (!r && c.fails) {
      EXPECT_EQ(r.error().err, *c.fails) << c.body;
    }
    // A refused creation must leave no index behind.
    if (c.fails) {
      EXPECT_FALSE(eng_->exists("n")) << c.body;
    }
  }
  // The successful case added `a` and moved `old` from `x` to the new index.
  EXPECT_EQ(pairs(), (Pairs{{"a", "n"}, {"old", "n"}}));
  EXPECT_EQ(&state("old"), &state("n"));
  reopen();
  EXPECT_EQ(pairs(), (Pairs{{"a", "n"}, {"old", "n"}}));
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
  // An alias may only name an index; `b` over the alias `a` is refused as not found. Names
  // starting with `_`, the empty name and upper-case names break the name rule.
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
  // None of the refusals left anything in the table.
  EXPECT_EQ(pairs(), (Pairs{{"a", "x"}}));
}

TEST_F(AliasTest, RemovalAndPersistenceAcrossRestart) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "keep", "x").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "drop", "x").has_value());
  ASSERT_TRUE(eng_->removeAlias(mr_, "drop").has_value());
  // Removing an alias that is no longer there is refused as not found.
  auto again = eng_->removeAlias(mr_, "drop");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Err::IndexNotFound);

  reopen();
  EXPECT_EQ(pairs(), (Pairs{{"keep", "x"}}));
  EXPECT_EQ(&state("keep"), &state("x"));
}

TEST_F(AliasTest, AliasesGoWithTheirIndexAndANewIndexOfTheNameStartsWithout) {
  create("x");
  create("y");
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "b", "x").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "c", "y").has_value());
  // Deleting `x` takes both of its aliases and leaves `y`'s alone.
  ASSERT_TRUE(eng_->deleteIndex(mr_, "x").has_value());
  EXPECT_EQ(pairs(), (Pairs{{"c", "y"}}));
  // The alias name no longer resolves, whether for use or for removal.
  EXPECT_EQ(eng_->acquire("a").error(), Err::IndexNotFound);
  EXPECT_EQ(eng_->removeAlias(mr_, "a").error(), Err::IndexNotFound);
  create("x");
  EXPECT_FALSE(eng_->exists("a")) << "a new index of the name does not inherit the alias";
  reopen();
  EXPECT_EQ(pairs(), (Pairs{{"c", "y"}})) << "the deletion reached the cluster metadata";
}

// `removeAliasOf` removes an alias only through the index it is on; that index may also be named
// by another of its own aliases.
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
  // The order matters: `ax` is removed through `ax2` while `ax2` still stands, and all refusals
  // are `IndexNotFound`.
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
  // Only `ax2` remains, as `ax` and `ay` were removed by the two successful cases.
  EXPECT_EQ(pairs(), (Pairs{{"ax2", "x"}}));
}

TEST_F(AliasTest, ResolveNameGivesTheIndexBehindAName) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  // An index's own name resolves to itself, an alias to its index, anything else to nothing.
  EXPECT_EQ(eng_->resolveName("x"), "x");
  EXPECT_EQ(eng_->resolveName("a"), "x");
  EXPECT_EQ(eng_->resolveName("nope"), std::nullopt);
  // The alias goes with its index: the name stands for nothing afterwards.
  ASSERT_TRUE(eng_->deleteIndex(mr_, "x").has_value());
  EXPECT_EQ(eng_->resolveName("a"), std::nullopt);
}

TEST_F(AliasTest, ActionsOfOneChangeApplyWholeOrNotAtAll) {
  create("x");
  create("y");
  struct Case {
    const char* what;
    std::vector<Act> acts;
    // `at` is the 0-based position of the refused action in the list, so 1 names the second
    // action.
    std::optional<std::pair<Err, size_t>> fails;  // the error and the action it names
    Pairs after;                                  // when it succeeds
  };
  // Each successful case ends with `al` moved, replaced or removed and `keep` kept or removed as
  // its actions say; each failing one fails on its second action after a first that would have
  // succeeded alone.
  const Case cases[] = {
      {"a move: remove, then add elsewhere",
       {{kRemove, "al", std::nullopt}, {kAdd, "al", "y"}},
       std::nullopt,
       {{"al", "y"}, {"keep", "x"}}},
      {"a remove naming the index it is on, then an add",
       {{kRemove, "al", "x"}, {kAdd, "al2", "y"}},
       std::nullopt,
       {{"al2", "y"}, {"keep", "x"}}},
      {"an add replacing the alias, then a remove of another",
       {{kAdd, "al", "y"}, {kRemove, "keep", "x"}},
       std::nullopt,
       {{"al", "y"}}},
      {"the second add names no index",
       {{kAdd, "b", "x"}, {kAdd, "c", "nope"}},
       {{Err::IndexNotFound, 1}},
       {}},
      {"the same alias removed twice",
       {{kRemove, "al", std::nullopt}, {kRemove, "al", std::nullopt}},
       {{Err::IndexNotFound, 1}},
       {}},
      {"a remove from an index the alias is not on",
       {{kAdd, "b", "x"}, {kRemove, "al", "y"}},
       {{Err::IndexNotFound, 1}},
       {}},
      {"an alias named like an index",
       {{kAdd, "b", "x"}, {kAdd, "y", "x"}},
       {{Err::IndexAlreadyExists, 1}},
       {}},
      {"a bad alias name after a good action",
       {{kRemove, "keep", std::nullopt}, {kAdd, "_b", "x"}},
       {{Err::BadMapping, 1}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the same table: `al` and `keep`, both on `x`.
    eng_->aliases.clear();
    ASSERT_TRUE(eng_->addAlias(mr_, "al", "x").has_value());
    ASSERT_TRUE(eng_->addAlias(mr_, "keep", "x").has_value());
    const Pairs before = pairs();
    auto r = eng_->applyAliasActions(mr_, c.acts);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().err, c.fails->first);
      EXPECT_EQ(r.error().at, c.fails->second);
    } else {
      ASSERT_TRUE(r.has_value()) << errName(r.error().err);
    }
    // A refused change must leave exactly the table from before, also after a restart, so nothing
    // of its first action was written.
    const Pairs want = c.fails ? before : c.after;
    EXPECT_EQ(pairs(), want);
    reopen();
    EXPECT_EQ(pairs(), want) << "after a restart";
  }
}

TEST_F(AliasTest, AChangeTheFileCannotTakeIsUndone) {
  create("x");
  create("y");
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "x").has_value());
  struct Case {
    const char* what;
    fsx::testing::Faults faults;
    Err want;
  };
  // A full disk maps to `NoSpace`; failed syncs and renames map to `Engine`.
  const Case cases[] = {
      {"a full disk", {.disk_space = 0}, Err::NoSpace},
      {"a failed sync of the new file", {.fail_fsyncs = 1}, Err::Engine},
      {"a failed rename", {.fail_renames = 1}, Err::Engine},
      // The new file is in place when the directory sync fails: the old one is written back.
      {"a failed sync of the directory",
       {.fail_fsyncs = 1, .fsyncs_before_failure = 1},
       Err::Engine},
  };
  // Each of the three ways to change aliases is run under the same faults, each in its own scope
  // so the faults end with it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      fsx::testing::ScopedFaults f(c.faults);
      auto moved = eng_->applyAliasActions(
          mr_, std::vector<Act>{{kRemove, "al", std::nullopt}, {kAdd, "al", "y"}});
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().err, c.want);
    }
    {
      fsx::testing::ScopedFaults f(c.faults);
      EXPECT_EQ(eng_->addAlias(mr_, "more", "y").error(), c.want);
    }
    {
      fsx::testing::ScopedFaults f(c.faults);
      EXPECT_EQ(eng_->removeAlias(mr_, "al").error(), c.want);
    }
    // Every refused change left `al` on `x`, both in the live table and in what a restart reads.
    EXPECT_EQ(pairs(), (Pairs{{"al", "x"}}));
    EXPECT_EQ(&state("al"), &state("x"));
    reopen();
    EXPECT_EQ(pairs(), (Pairs{{"al", "x"}})) << "after a restart";
  }
}

TEST_F(AliasTest, NoIndexIsMadeUnderAnAliassName) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "x").has_value());
  // A snapshot of `x` serves as the source for the restore case below.
  const std::string copy = dir_ + "/copy-of-x";
  ASSERT_TRUE(eng_->snapshotIndex(mr_, {.index = "x", .dest_dir = copy}).has_value());
  // Counts the entries under `indices` so a half-made index directory would show up at the end.
  const size_t dirs_before = std::distance(fs::directory_iterator(dir_ + "/indices"), {});
  // The sink is attached only now, so any record it receives comes from the refused creations.
  eng_->op_sink = rec_.sink();
  struct Case {
    const char* road;
    std::function<std::optional<Err>()> run;
  };
  const Case cases[] = {
      {"create",
       [&]() -> std::optional<Err> {
         auto r = eng_->createIndex(mr_, "al", std::nullopt);
         return r ? std::nullopt : std::optional<Err>(r.error().err);
       }},
      {"create in deferred mode",
       [&]() -> std::optional<Err> {
         eng_->defer_apply = true;
         auto r = eng_->createIndex(mr_, "al", std::nullopt);
         eng_->defer_apply = false;
         return r ? std::nullopt : std::optional<Err>(r.error().err);
       }},
      {"clone",
       [&]() -> std::optional<Err> {
         auto r = eng_->cloneIndex(mr_, {.source = "x", .target = "al"});
         return r ? std::nullopt : std::optional<Err>(r.error());
       }},
      {"restore",
       [&]() -> std::optional<Err> {
         // Restore reports a structured error; its kind and reason are checked here and turned
         // into `Err::AliasExists` so all cases compare alike.
         auto r = eng_->restoreIndex(mr_, {.source_dir = copy, .target = "al"});
         if (r) return std::nullopt;
         EXPECT_EQ(r.error().kind, Engine::RestoreError::Kind::AliasExists);
         EXPECT_EQ(r.error().reason, Engine::kAliasNameTaken);
         return Err::AliasExists;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), Err::AliasExists) << c.road;
    EXPECT_EQ(eng_->indexCount(), 1u) << c.road;
    // The alias still leads to `x` after each refused creation.
    EXPECT_EQ(&state("al"), &state("x")) << c.road << ": the alias still answers for x";
  }
  EXPECT_TRUE(rec_.recs.empty()) << "a refused creation logs nothing";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/indices"), {}), dirs_before);
  reopen();
  EXPECT_EQ(pairs(), (Pairs{{"al", "x"}}));
  EXPECT_EQ(eng_->indexCount(), 1u);
}

TEST_F(AliasTest, AReplicatedCreationTakesTheNameFromALocalAlias) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "x").has_value());
  // This node's aliases are its own; the cluster's index must exist here as everywhere.
  ::testing::internal::CaptureStderr();
  // A replicated creation under a local alias's name wins: the index is made and the alias of `x`
  // is dropped with a warning.
  auto applied = eng_->applyReplicated(
      mr_, {.index = "al", .payload = "{}", .op = oprecord::OpKind::create_index});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied.has_value()) << errName(applied.error());
  // `al` is now an index of its own, no longer `x`.
  EXPECT_NE(&state("al"), &state("x"));
  EXPECT_EQ(pairs(), Pairs{});
  EXPECT_NE(err.find("warning: alias al of index x dropped"), std::string::npos) << err;
  reopen();
  EXPECT_EQ(pairs(), Pairs{});
  // Both `x` and the replicated `al` survive a restart, and no alias comes back.
  EXPECT_EQ(eng_->indexCount(), 2u);
}

TEST_F(AliasTest, StartUpDropsAliasesThatNameNoListedIndexOrAreHidden) {
  create("x");
  create("y");
  ASSERT_TRUE(eng_->addAlias(mr_, "a", "x").has_value());
  const std::string path = dir_ + "/cluster_meta.json";
  // As older servers left them: an alias of a deleted index, one hidden by an index.
  std::string text = *fsx::readWhole(path);
  // The stored table is found by its text and extended in place.
  const std::string kept = R"("aliases":{"a":"x")";
  ASSERT_NE(text.find(kept), std::string::npos) << text;
  // Appends an alias of the missing index `gone` and an alias named like the index `y` after the
  // existing entry.
  text.replace(text.find(kept), kept.size(), kept + R"(,"b":"gone","y":"x")");
  // The temporary stream truncates the file, writes the edited text and is closed at the end of
  // the statement, before the engine opens it.
  std::ofstream(path, std::ios::trunc) << text;
  ::testing::internal::CaptureStderr();
  // Start-up keeps `a`, drops the two bad entries with one warning each, and writes the file again
  // without them.
  open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pairs(), (Pairs{{"a", "x"}}));
  EXPECT_NE(err.find("warning: alias b of index gone dropped: no such index"), std::string::npos)
      << err;
  EXPECT_NE(err.find("warning: alias y of index x dropped: an index has its name"),
            std::string::npos)
      << err;
  EXPECT_EQ(fsx::readWhole(path)->find("gone"), std::string::npos) << "the file is mended too";
  create("gone");
  // The dropped alias does not come back when an index of the name it pointed at is created.
  EXPECT_FALSE(eng_->exists("b"));
}

TEST_F(AliasTest, ListsOfNamesResolveToDistinctIndexes) {
  create("x");
  create("y");
  ASSERT_TRUE(eng_->addAlias(mr_, "ax", "x").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "ay", "y").has_value());
  // Written straight into the table, bypassing the checks, to get an alias whose index does not
  // exist.
  eng_->aliases.insert_or_assign("dangling", "gone");
  using Names = std::vector<std::string_view>;
  using Out = std::vector<std::string>;
  struct Case {
    Names in;
    std::expected<Out, size_t> want;
  };
  // Names resolve to their indexes with duplicates dropped and first-seen order kept, so
  // `ax,y,x,ay` gives `x,y`; the first name that resolves to no index fails the call with its
  // position, 1 for `nope` and 0 for `dangling`.
  const Case cases[] = {
      {{"x", "x"}, Out{"x"}},
      {{"x", "ax"}, Out{"x"}},
      {{"ax", "y", "x", "ay"}, Out{"x", "y"}},
      {{"ay", "ax"}, Out{"y", "x"}},
      {{"x", "nope"}, std::unexpected(1)},
      {{"dangling", "x"}, std::unexpected(0)},
  };
  for (const Case& c : cases) {
    // The failure message lists the input names joined by commas.
    EXPECT_EQ(eng_->resolveIndexes(c.in), c.want) << fmt::format("{}", fmt::join(c.in, ","));
  }
}

}  // namespace
}  // namespace kvl::engine::local
