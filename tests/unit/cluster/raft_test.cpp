// The Raft participant: message codecs, the state rules, "raft.json", the election time-out,
// and the receiving side against a real operation log.
#include "cluster/raft.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "fsx.h"

namespace kvl::cluster::raft {
namespace {

namespace fs = std::filesystem;

// Gives each fixture its own directory under /tmp and deletes it with everything inside when the
// object goes away, so no raft.json, log file or install marker carries over from one test to the
// next.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing six X characters in place, so the template has to be a
    // writable array and not a pointer to a string literal.
    char tmpl[] = "/tmp/kvl-raft-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Builds an upsert in index "books" whose dseq, version and payload never change; only seq, term
// and id vary, so the tables compare log positions and terms without caring about content. For
// example, rec(3, 5) is seq 3, term 5, id "a".
oprecord::Record rec(uint64_t seq, uint64_t term, std::string_view id = "a") {
  return {.seq = seq,
          .index = "books",
          .id = id,
          .dseq = 1,
          .version = 1,
          .term = term,
          .payload = R"({"t":1})",
          .op = oprecord::OpKind::upsert};
}

// ---- codecs -----------------------------------------------------------------------------------

TEST(RaftCodec, EncodesKeysInOrder) {
  // The codecs allocate into the resource they are given. A monotonic resource frees nothing until
  // it is destroyed, so every encoded string and decoded message stays usable for the whole test.
  std::pmr::monotonic_buffer_resource mr;
  // These are exact string comparisons, so they fix the key order: term, then candidate, then the
  // log position split into last_index and last_term. An encoder that reorders keys fails here
  // even though its JSON means the same.
  EXPECT_EQ(*encodeVoteReq(mr, {.term = 3, .candidate = "127.0.0.1:9200", .last = {7, 2}}),
            R"({"term":3,"candidate":"127.0.0.1:9200","last_index":7,"last_term":2})");
  EXPECT_EQ(*encodeVoteResp(mr, {.term = 4, .granted = true}), R"({"term":4,"granted":true})");
  // With no reason set, no "reason" key is written at all; the refusal below shows it being
  // appended last.
  EXPECT_EQ(*encodeAppendResp(mr, {.term = 4, .success = false, .last_index = 9}),
            R"({"term":4,"success":false,"last_index":9})");
  // A refusal's reason only when it has one; older versions read past it.
  const auto refused = *encodeAppendResp(
      mr, {.term = 4, .success = false, .last_index = 9, .reason = "entry 10 could not be read"});
  EXPECT_EQ(refused,
            R"({"term":4,"success":false,"last_index":9,"reason":"entry 10 could not be read"})");
  EXPECT_EQ(decodeAppendResp(mr, refused)->reason, "entry 10 could not be read");
  // A response without "reason" decodes to an empty reason and is not rejected.
  EXPECT_EQ(decodeAppendResp(mr, R"({"term":4,"success":false,"last_index":9})")->reason, "");
  // An empty entry list is still written as "entries":[] and is never left out.
  AppendArgs a{.term = 5, .leader = "h:1", .prev = {2, 1}, .leader_commit = 2, .entries = {}};
  EXPECT_EQ(
      *encodeAppendArgs(mr, a),
      R"({"term":5,"leader":"h:1","prev_index":2,"prev_term":1,"leader_commit":2,"entries":[]})");
  // Each entry is written as seq, op, index, id, dseq, version, term, payload. The payload goes in
  // as an escaped JSON string, not as a nested object.
  a.entries = {rec(3, 5)};
  EXPECT_EQ(*encodeAppendArgs(mr, a),
            R"({"term":5,"leader":"h:1","prev_index":2,"prev_term":1,"leader_commit":2,)"
            R"("entries":[{"seq":3,"op":"upsert","index":"books","id":"a","dseq":1,"version":1,)"
            R"("term":5,"payload":"{\"t\":1}"}]})");
  // Members come out in the order given ("h:2" before "h:1"); the encoder does not sort them.
  SnapshotArgs s{.term = 6,
                 .leader = "h:1",
                 .last_included_index = 10,
                 .last_included_term = 5,
                 .records = {},
                 .members = {"h:2", "h:1"}};
  EXPECT_EQ(*encodeSnapshotArgs(mr, s),
            R"({"term":6,"leader":"h:1","last_included_index":10,"last_included_term":5,)"
            R"("records":[],"members":["h:2","h:1"]})");
}

// Each message is decoded from its own encoding, so a field that the encoder writes under one key
// and the decoder reads under another shows up as a mismatch here.
TEST(RaftCodec, RoundTripsEveryMessage) {
  std::pmr::monotonic_buffer_resource mr;
  const auto v =
      decodeVoteReq(mr, *encodeVoteReq(mr, {.term = 9, .candidate = "x:1", .last = {4, 3}}));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->term, 9u);
  EXPECT_EQ(v->candidate, "x:1");
  EXPECT_EQ(v->last.index, 4u);
  EXPECT_EQ(v->last.term, 3u);
  AppendArgs a{.term = 5,
               .leader = "h:1",
               .prev = {2, 1},
               .leader_commit = 2,
               .entries = {rec(3, 5), rec(4, 5, "b")}};
  const auto d = decodeAppendArgs(mr, *encodeAppendArgs(mr, a));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->entries.size(), 2u);
  EXPECT_EQ(d->entries[1].seq, 4u);
  EXPECT_EQ(d->entries[1].id, "b");
  EXPECT_EQ(d->entries[1].payload, R"({"t":1})");
  EXPECT_EQ(d->prev.index, 2u);
  EXPECT_EQ(d->leader_commit, 2u);
  // The records list is decoded even though its one record is a create_index with no id. In the
  // members list, the number 7 is dropped and the two strings are kept in order.
  const auto s = decodeSnapshotArgs(
      mr,
      R"({"term":6,"leader":"h:1","last_included_index":10,"last_included_term":5,)"
      R"("records":[{"seq":1,"op":"create_index","index":"books"}],"members":["h:2",7,"h:1"]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->records.size(), 1u);
  EXPECT_EQ(s->members, (std::vector<std::string_view>{"h:2", "h:1"}));
}

// A chunked snapshot carries snapshot_id, offset and done in addition to the whole-snapshot
// fields, and its answer tells the leader where to resume.
TEST(RaftCodec, SnapshotChunksAndTheirAnswers) {
  std::pmr::monotonic_buffer_resource mr;
  SnapshotArgs s{.term = 6,
                 .leader = "h:1",
                 .last_included_index = 10,
                 .last_included_term = 5,
                 .snapshot_id = 77,
                 .offset = 8192,
                 .done = false,
                 .chunked = true,
                 .records = {rec(0, 0)},
                 .members = {"h:1"}};
  const auto text = encodeSnapshotArgs(mr, s);
  ASSERT_TRUE(text);
  // Only the part from last_included_term to the opening of records is matched. This pins the
  // chunk fields between those two keys while leaving the rest of the text free.
  EXPECT_NE(text->find(R"("last_included_term":5,"snapshot_id":77,"offset":8192,"done":false,)"
                       R"("records":[)"),
            std::string_view::npos)
      << *text;
  const auto d = decodeSnapshotArgs(mr, *text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->snapshot_id, 77u);
  EXPECT_EQ(d->offset, 8192u);
  EXPECT_FALSE(d->done);
  EXPECT_TRUE(d->chunked);
  EXPECT_EQ(d->records.size(), 1u);
  // A call without "done" is a whole snapshot, whatever else it says.
  const auto whole = decodeSnapshotArgs(
      mr, R"({"term":6,"leader":"h:1","snapshot_id":5,"offset":9,"records":[],"members":[]})");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->done);
  EXPECT_FALSE(whole->chunked);
  EXPECT_EQ(whole->offset, 0u);
  // Without "done", snapshot_id and offset are forced to zero even though the text gives 5 and 9,
  // so a stray field cannot make a whole snapshot look like a chunk.
  EXPECT_EQ(whole->snapshot_id, 0u);

  // The answer to a whole snapshot keeps its three members; a chunk's adds where to go on.
  EXPECT_EQ(*encodeSnapshotResp(mr, {.term = 3, .success = true}),
            R"({"term":3,"success":true,"last_index":0})");
  // Setting offset turns on the chunk fields of the answer, and done is then written even when
  // false. last_index stays at 0 in both forms.
  EXPECT_EQ(*encodeSnapshotResp(mr, {.term = 3, .success = false, .offset = 40, .done = false}),
            R"({"term":3,"success":false,"last_index":0,"offset":40,"done":false})");
  // The decoder accepts an answer with no last_index; offset becomes a present 40 and done reads
  // the literal true.
  const auto r = decodeSnapshotResp(mr, R"({"term":3,"success":true,"offset":40,"done":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offset, std::optional<uint64_t>(40));
  EXPECT_TRUE(r->done);
  // An answer in the whole-snapshot form leaves offset empty and reads done and staged as false. A
  // leader can use this to tell an older follower from one that is resuming.
  const auto legacy = decodeSnapshotResp(mr, R"({"term":3,"success":true,"last_index":0})");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->offset);
  EXPECT_FALSE(legacy->done);
  EXPECT_FALSE(legacy->staged);

  // Resuming after a change of leader: flags only when set, and the staged part answered.
  EXPECT_EQ(text->find("resum"), std::string_view::npos) << *text;
  // The find above showed that neither resume flag is written while both are false; setting them
  // must make both survive a round trip.
  s.resumable = true;
  s.resume = true;
  const auto flagged = decodeSnapshotArgs(mr, *encodeSnapshotArgs(mr, s));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->resumable);
  EXPECT_TRUE(flagged->resume);
  // success is left at its default, which encodes as false. The staged part goes last, and the
  // index name containing a quote is escaped in the text.
  const auto staged = encodeSnapshotResp(
      mr, {.term = 3,
           .offset = 0,
           .staged = StagedPart{.index = 50, .term = 2, .indices = {"a", "b\"c"}}});
  EXPECT_EQ(*staged, R"({"term":3,"success":false,"last_index":0,"offset":0,"done":false,)"
                     R"("staged":{"index":50,"term":2,"indices":["a","b\"c"]}})");
  // Decoding undoes the escape, so the second staged index comes back as b"c.
  const auto back = decodeSnapshotResp(mr, *staged);
  ASSERT_TRUE(back && back->staged);
  EXPECT_EQ(back->staged->index, 50u);
  EXPECT_EQ(back->staged->term, 2u);
  EXPECT_EQ(back->staged->indices, (std::vector<std::string_view>{"a", "b\"c"}));
}

// What a follower says of its readiness rides on its append answers; an older version says
// nothing, which reads as not ready, and a "ready" without "applied" does not count. The
// leader's request to stand names its term and itself.
TEST(RaftCodec, ReadinessAndTheRequestToStand) {
  // applied and ready are written after last_index and only when given, which keeps the plain
  // append answer byte-for-byte the same as before.
  std::pmr::monotonic_buffer_resource mr;
  const auto said = *encodeAppendResp(
      mr, {.term = 4, .success = true, .last_index = 9, .applied = 7, .ready = true});
  EXPECT_EQ(said, R"({"term":4,"success":true,"last_index":9,"applied":7,"ready":true})");
  struct Case {
    std::string_view text;
    std::optional<uint64_t> applied;
    bool ready;
  } cases[] = {
      {said, 7, true},
      {R"({"term":4,"success":true,"last_index":9,"applied":7,"ready":false})", 7, false},
      {R"({"term":4,"success":true,"last_index":9})", std::nullopt, false},
      {R"({"term":4,"success":true,"last_index":9,"ready":true})", std::nullopt, false},
      {R"({"term":4,"success":true,"last_index":9,"applied":"7","ready":true})", std::nullopt,
       false},
  };
  // Every case decodes and keeps last_index 9, so readiness problems never cause the append answer
  // itself to be dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = decodeAppendResp(mr, c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->applied, c.applied);
    EXPECT_EQ(d->ready, c.ready);
    EXPECT_EQ(d->last_index, 9u);
  }

  // The request to stand carries exactly two keys, term then leader.
  const auto stand = *encodeTimeoutNow(mr, {.term = 3, .leader = "127.0.0.1:9200"});
  EXPECT_EQ(stand, R"({"term":3,"leader":"127.0.0.1:9200"})");
  const auto t = decodeTimeoutNow(mr, stand);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->term, 3u);
  EXPECT_EQ(t->leader, "127.0.0.1:9200");
  // Without a leader the request is rejected outright. A fractional term in the next line rejects
  // it too, rather than reading as zero.
  EXPECT_FALSE(decodeTimeoutNow(mr, R"({"term":3})"));
  EXPECT_FALSE(decodeTimeoutNow(mr, R"({"term":3.0,"leader":"h:1"})"));
}

TEST(RaftCodec, DecodeTable) {
  std::pmr::monotonic_buffer_resource mr;
  struct Case {
    std::string_view text;
    bool decodes;
  };
  // A vote request decodes only as a top-level object with an integer term and a string candidate.
  // last_index and last_term are optional, while a float, string or missing term, or an array
  // wrapper, rejects it.
  const Case votes[] = {
      {R"({"term":3,"candidate":"a:1"})", true},
      {R"({"term":3.0,"candidate":"a:1"})", false},
      {R"({"term":"3","candidate":"a:1"})", false},
      {R"({"candidate":"a:1"})", false},
      {R"({"term":3,"candidate":7})", false},
      {R"([{"term":3,"candidate":"a:1"}])", false},
      {"not json", false},
  };
  for (const Case& c : votes) EXPECT_EQ(decodeVoteReq(mr, c.text).has_value(), c.decodes) << c.text;

  // Negative integers read as 0; a fraction counts as missing.
  const auto neg =
      decodeVoteReq(mr, R"({"term":-4,"candidate":"a:1","last_index":-1,"last_term":2.5})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->term, 0u);
  EXPECT_EQ(neg->last.index, 0u);
  // Trace: term -4 and last_index -1 both read as 0, and last_term 2.5 is treated as missing,
  // which also gives 0.
  EXPECT_EQ(neg->last.term, 0u);

  struct Flag {
    std::string_view text;
    bool granted;
  };
  // Only the JSON literal true grants a vote. A string, a number or a missing key reads as not
  // granted, but the response itself still decodes.
  const Flag flags[] = {{R"({"term":1,"granted":true})", true},
                        {R"({"term":1,"granted":"true"})", false},
                        {R"({"term":1,"granted":1})", false},
                        {R"({"term":1})", false}};
  for (const Flag& f : flags) {
    const auto r = decodeVoteResp(mr, f.text);
    ASSERT_TRUE(r) << f.text;
    EXPECT_EQ(r->granted, f.granted) << f.text;
  }
  // term is required in an append response as well; success alone is not enough.
  EXPECT_FALSE(decodeAppendResp(mr, R"({"success":true})"));
  EXPECT_FALSE(decodeAppendArgs(mr, R"({"term":1})"));  // no leader
  // A null leader fails the same way a missing one does.
  EXPECT_FALSE(decodeSnapshotArgs(mr, R"({"term":1,"leader":null})"));

  // A malformed entry among good ones is skipped; a non-array "entries" is empty.
  const auto a = decodeAppendArgs(
      mr, R"({"term":2,"leader":"h:1","prev_index":-3,"entries":[)"
          R"({"seq":1,"op":"upsert","index":"i","id":"a"},{"seq":2,"op":"bogus","index":"i"},)"
          R"(7,{"seq":3,"op":"delete","index":"i","id":"a"}]})");
  // Trace: prev_index -3 becomes 0. Of the four entries, seq 2 with the unknown op "bogus" and the
  // bare number 7 are dropped, leaving seq 1 and seq 3 in their original order.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->prev.index, 0u);
  ASSERT_EQ(a->entries.size(), 2u);
  EXPECT_EQ(a->entries[0].seq, 1u);
  EXPECT_EQ(a->entries[1].seq, 3u);
  // An object where the entry array belongs decodes to no entries; the message itself is not
  // rejected.
  EXPECT_TRUE(decodeAppendArgs(mr, R"({"term":2,"leader":"h","entries":{}})")->entries.empty());
}

// ---- state rules ------------------------------------------------------------------------------

TEST(RaftState, ObserveTermOnlyMovesForward) {
  // A term equal to the current one changes nothing. A greater term adopts it, drops the node to
  // follower and clears both the vote and the known leader.
  State s{.term = 5, .voted_for = "a:1", .commit_index = 0, .leader = "b:1", .role = Role::leader};
  s.observeTerm(5);
  EXPECT_EQ(s.role, Role::leader);
  EXPECT_EQ(s.voted_for, "a:1");
  s.observeTerm(6);
  EXPECT_EQ(s.term, 6u);
  EXPECT_EQ(s.role, Role::follower);
  EXPECT_FALSE(s.voted_for);
  EXPECT_FALSE(s.leader);
}

// LogId is {index, term}, as the encoders above show with prev {2, 1} becoming prev_index 2,
// prev_term 1. Term is compared first and index only when terms are equal: {4, 3} against {5, 3}
// ties on term and loses on index.
TEST(RaftState, AtLeastAsUpToDate) {
  EXPECT_TRUE(atLeastAsUpToDate({1, 3}, {9, 2}));  // later term wins whatever the length
  EXPECT_FALSE(atLeastAsUpToDate({9, 2}, {1, 3}));
  EXPECT_TRUE(atLeastAsUpToDate({5, 3}, {5, 3}));
  EXPECT_FALSE(atLeastAsUpToDate({4, 3}, {5, 3}));
}

TEST(RaftState, HandleVoteTable) {
  struct Case {
    const char* what;
    State before;
    VoteReq req;
    LogId mine;
    bool granted;
    uint64_t term_after;
    std::optional<std::string> vote_after;
  };
  // Trace of "candidate behind": request term 3 beats 2, so the term moves to 3 and the vote is
  // freed. The candidate's last {1, 1} is older than mine {5, 2}, though, so no vote is cast and
  // voted_for stays empty.
  const Case cases[] = {
      {"fresh term", {.term = 1}, {2, "a", {0, 0}}, {0, 0}, true, 2, "a"},
      {"stale term", {.term = 3}, {2, "a", {9, 9}}, {0, 0}, false, 3, std::nullopt},
      {"second candidate", {.term = 2, .voted_for = "a"}, {2, "b", {0, 0}}, {0, 0}, false, 2, "a"},
      {"same candidate again",
       {.term = 2, .voted_for = "a"},
       {2, "a", {0, 0}},
       {0, 0},
       true,
       2,
       "a"},
      {"candidate behind", {.term = 2}, {3, "a", {1, 1}}, {5, 2}, false, 3, std::nullopt},
      {"higher term frees the vote",
       {.term = 2, .voted_for = "b"},
       {3, "a", {0, 0}},
       {0, 0},
       true,
       3,
       "a"},
  };
  // Each case works on its own copy of the starting state, so the cases cannot affect one another.
  for (const Case& c : cases) {
    State s = c.before;
    EXPECT_EQ(s.handleVote(c.req, c.mine), c.granted) << c.what;
    EXPECT_EQ(s.term, c.term_after) << c.what;
    EXPECT_EQ(s.voted_for, c.vote_after) << c.what;
  }
  // A leader that sees a higher term steps down even when the candidate is behind.
  State l{.term = 2, .voted_for = "me", .role = Role::leader};
  // The request's term 3 is above the leader's 2, so the leader steps down and forgets its own
  // vote. The grant is still refused because the candidate's {0, 0} is behind {4, 2}.
  EXPECT_FALSE(l.handleVote({3, "a", {0, 0}}, {4, 2}));
  EXPECT_EQ(l.role, Role::follower);
  EXPECT_FALSE(l.voted_for);
}

// A pre-vote asks for the term the asker would stand in; the answer follows the vote's rules,
// is refused by a node that hears a leader or leads, and changes nothing on the voter.
TEST(RaftState, PreVoteTable) {
  struct Case {
    const char* what;
    State before;
    VoteReq req;
    LogId mine;
    bool hears_leader;
    bool granted;
  };
  // Trace: in "a term with a leader", hears_leader is false, but state.leader is set for term 5,
  // so the grant is refused. In "the same term, no leader yet", term 5 equals the voter's and no
  // vote is recorded, so it is granted.
  const Case cases[] = {
      {"next term, log as long", {.term = 4}, {5, "a", {9, 4}}, {9, 4}, false, true},
      {"next term, log longer", {.term = 4}, {5, "a", {12, 4}}, {9, 4}, false, true},
      {"log shorter", {.term = 4}, {5, "a", {3, 4}}, {9, 4}, false, false},
      {"log of an older term", {.term = 4}, {5, "a", {20, 3}}, {9, 4}, false, false},
      {"term not above the voter's", {.term = 6}, {5, "a", {9, 4}}, {9, 4}, false, false},
      {"voted for another in that term",
       {.term = 5, .voted_for = "b"},
       {5, "a", {9, 4}},
       {9, 4},
       false,
       false},
      {"hears its leader", {.term = 4, .leader = "l"}, {5, "a", {9, 4}}, {9, 4}, true, false},
      {"a term with a leader", {.term = 5, .leader = "l"}, {5, "a", {9, 4}}, {9, 4}, false, false},
      {"the same term, no leader yet", {.term = 5}, {5, "a", {9, 4}}, {9, 4}, false, true},
      {"leads", {.term = 4, .role = Role::leader}, {5, "a", {9, 4}}, {9, 4}, false, false},
  };
  for (const Case& c : cases) {
    // The state is const, so grantsPreVote can only be called if it is a const member. That is how
    // the table checks that a pre-vote leaves the voter unchanged.
    const State s = c.before;
    EXPECT_EQ(s.grantsPreVote(c.req, c.mine, c.hears_leader), c.granted) << c.what;
    // The real vote would go the same way where no leader is heard.
    if (!c.hears_leader && s.role != Role::leader && !s.leader) {
      // Where the pre-vote's extra refusals (a heard leader, a known leader, leading) do not
      // apply, it must agree with the real vote's check, case by case.
      EXPECT_EQ(s.voteAllowed(c.req, c.mine), c.granted) << c.what;
    }
  }
}

// A lower term is refused and leaves the candidate as it is. An equal term makes it a follower of
// "x" but ignores leader_commit 9 and last_new_index 5, leaving commit at 1. Whatever the second
// argument is, a higher term is still adopted along with its leader.
TEST(RaftState, HandleAppendFollowsTheCallerWithoutMovingTheCommit) {
  State s{.term = 2, .commit_index = 1, .role = Role::candidate};
  EXPECT_FALSE(s.handleAppend({.term = 1, .leader = "x"}, true));
  EXPECT_EQ(s.role, Role::candidate);
  EXPECT_TRUE(
      s.handleAppend({.term = 2, .leader = "x", .leader_commit = 9, .last_new_index = 5}, true));
  EXPECT_EQ(s.role, Role::follower);
  EXPECT_EQ(s.leader, "x");
  EXPECT_EQ(s.commit_index, 1u);
  EXPECT_FALSE(s.handleAppend({.term = 3, .leader = "y"}, false));
  EXPECT_EQ(s.term, 3u);
  EXPECT_EQ(s.leader, "y");
}

TEST(RaftState, ElectionAndTally) {
  State s{.term = 4, .leader = "x"};
  // The term goes up by one to 5, the node votes for the id it is given, and the leader it knew is
  // forgotten.
  s.startElection("me");
  EXPECT_EQ(s.term, 5u);
  EXPECT_EQ(s.role, Role::candidate);
  EXPECT_EQ(s.voted_for, "me");
  EXPECT_FALSE(s.leader);
  s.tallyElection(1, 0);  // never tallied for a lone voter by the canvass; the rule itself
  EXPECT_EQ(s.role, Role::leader);
  State t{.role = Role::candidate};
  // The second argument is the number of peers, so four peers make five voters; two votes fall
  // short of the three needed, and the next call with three wins.
  t.tallyElection(2, 4);  // 2 of 5
  EXPECT_EQ(t.role, Role::candidate);
  t.tallyElection(3, 4);
  EXPECT_EQ(t.role, Role::leader);
  State u{.role = Role::candidate};
  u.tallyElection(2, 2);  // 2 of 3
  EXPECT_EQ(u.role, Role::leader);
}

// The time-out depends only on host and port, so a node gets the same value on every start, while
// neighbouring ports get different ones. Any change to the function shows up as a change in these
// four numbers.
TEST(RaftState, ElectionTimeout) {
  EXPECT_EQ(electionTimeoutMs("127.0.0.1", 9200), 1396u);
  EXPECT_EQ(electionTimeoutMs("127.0.0.1", 9201), 1607u);
  EXPECT_EQ(electionTimeoutMs("127.0.0.1", 9202), 1818u);
  EXPECT_EQ(electionTimeoutMs("127.0.0.1", 19200), 1140u);
}

// ---- the node against a real log --------------------------------------------------------------

class RaftNode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = oplog::Oplog::openWith(dir.path(), {});
    ASSERT_TRUE(l);
    log = std::move(*l);
    // The node is given the log by reference. Members are destroyed in reverse order (node, then
    // log, then dir), so the node goes before the log it uses and the directory is removed last.
    node = std::make_unique<Node>(dir.path(), *log, "127.0.0.1:1");
    node->peers = {"127.0.0.1:2", "127.0.0.1:3"};
  }
  std::string raftFile() const { return dir.path() + "/raft.json"; }
  // The tests take a new inode as a sign that raft.json was written again; 0 means the file is not
  // there.
  ino_t inode() const {
    struct stat st {};
    return ::stat(raftFile().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // appendExactMany keeps the seqs that rec was given, which lets a case build a log starting
  // anywhere, not only at 1.
  void seed(std::vector<oprecord::Record> recs) { ASSERT_TRUE(log->appendExactMany(recs)); }

  TempDir dir;
  std::unique_ptr<oplog::Oplog> log;
  std::unique_ptr<Node> node;
};

// Trace: an empty voted_for means no vote; a negative term reads as 0 but keeps its vote; a
// fractional term reads as 0; text that will not parse leaves the defaults. Each of these loads
// without error.
TEST_F(RaftNode, LoadsRaftJson) {
  struct Case {
    const char* text;
    uint64_t term;
    std::optional<std::string> vote;
  };
  const Case cases[] = {
      {R"({"term":7,"voted_for":"127.0.0.1:2"})", 7, "127.0.0.1:2"},
      {R"({"term":7,"voted_for":""})", 7, std::nullopt},
      {R"({"term":-3,"voted_for":"x:1"})", 0, "x:1"},
      {R"({"term":2.0})", 0, std::nullopt},
      {"{corrupt", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fsx::writeWhole(raftFile(), c.text));
    // A new node for each case reads the file fresh, so a value loaded in one case cannot show up
    // as the answer to the next.
    Node n(dir.path(), *log, "127.0.0.1:1");
    n.load();
    EXPECT_EQ(n.state.term, c.term) << c.text;
    EXPECT_EQ(n.state.voted_for, c.vote) << c.text;
  }
  fs::remove(raftFile());
  Node n(dir.path(), *log, "127.0.0.1:1");
  n.load();
  EXPECT_EQ(n.state.term, 0u);
}

TEST_F(RaftNode, PersistIfChangedWritesOnlyOnChange) {
  node->state.term = 3;
  node->state.voted_for = "127.0.0.1:2";
  ASSERT_TRUE(node->persist());
  // Records the inode written by the unconditional persist so that the later calls can be compared
  // with it.
  const ino_t first = inode();
  EXPECT_TRUE(node->persistIfChanged());
  EXPECT_EQ(inode(), first);              // nothing changed: no rewrite
  node->state.voted_for = "127.0.0.1:3";  // same length, other bytes
  EXPECT_TRUE(node->persistIfChanged());
  EXPECT_NE(inode(), first);
  EXPECT_EQ(fsx::readWhole(raftFile()), R"({"term":3,"voted_for":"127.0.0.1:3"})");
  // With the vote cleared, the key is still written, with an empty string as its value.
  node->state.voted_for.reset();
  EXPECT_TRUE(node->persistIfChanged());
  EXPECT_EQ(fsx::readWhole(raftFile()), R"({"term":3,"voted_for":""})");
}

TEST_F(RaftNode, AVoteThatCannotBeMadeDurableIsNotAnswered) {
  // A directory where the file should go makes every write of it fail.
  ASSERT_TRUE(fs::create_directory(raftFile()));
  // When the vote cannot be written, no answer is returned, so a grant is never sent for a vote
  // that would be forgotten on restart.
  EXPECT_FALSE(node->onRequestVote({.term = 1, .candidate = "127.0.0.1:2", .last = {}}));
  // The next call retries the write rather than trusting the unwritten vote.
  fs::remove(raftFile());
  // Once the directory is gone the same request is granted, and the file now holds term 1 and the
  // vote.
  const auto r = node->onRequestVote({.term = 1, .candidate = "127.0.0.1:2", .last = {}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->granted);
  EXPECT_EQ(fsx::readWhole(raftFile()), R"({"term":1,"voted_for":"127.0.0.1:2"})");
}

TEST_F(RaftNode, AppendTable) {
  // The log holds seqs 1 to 3 with terms 1, 1, 2, and the node's term is 2.
  seed({rec(1, 1), rec(2, 1), rec(3, 2)});
  node->state.term = 2;
  // `reason`: a refusal of entries after a prev that matches says why (an entry the decoder
  // passed over, as one of a kind this version does not know); a log that does not match yet
  // and a stale term are the usual refusals and say nothing.
  struct Case {
    const char* what;
    AppendArgs req;
    bool success;
    uint64_t last_after;
    std::string_view reason;
  };
  // The cases run in order against the same node and log, so "already held" sees the two entries
  // that "append" stored. Trace: prev {3, 1} fails because the term at 3 is 2; prev {7, 2} is past
  // the end at 3; entries 5 after prev 3 name the missing 4; entries 4 then 6 name 5, and the
  // valid 4 is not kept either.
  Case cases[] = {
      {"previous record mismatch",
       {.term = 2, .leader = "L", .prev = {3, 1}, .leader_commit = 0, .entries = {}},
       false,
       3,
       ""},
      {"beyond the end",
       {.term = 2, .leader = "L", .prev = {7, 2}, .leader_commit = 0, .entries = {}},
       false,
       3,
       ""},
      {"gap after prev",
       {.term = 2, .leader = "L", .prev = {3, 2}, .leader_commit = 0, .entries = {rec(5, 2)}},
       false,
       3,
       "entry 4 could not be read"},
      {"not consecutive",
       {.term = 2,
        .leader = "L",
        .prev = {3, 2},
        .leader_commit = 0,
        .entries = {rec(4, 2), rec(6, 2)}},
       false,
       3,
       "entry 5 could not be read"},
      {"stale term",
       {.term = 1, .leader = "L", .prev = {3, 2}, .leader_commit = 0, .entries = {rec(4, 2)}},
       false,
       3,
       ""},
      {"heartbeat",
       {.term = 2, .leader = "L", .prev = {3, 2}, .leader_commit = 0, .entries = {}},
       true,
       3,
       ""},
      {"append",
       {.term = 2,
        .leader = "L",
        .prev = {3, 2},
        .leader_commit = 0,
        .entries = {rec(4, 2), rec(5, 2)}},
       true,
       5,
       ""},
      {"already held",
       {.term = 2, .leader = "L", .prev = {3, 2}, .leader_commit = 0, .entries = {rec(4, 2)}},
       true,
       5,
       ""},
  };
  for (Case& c : cases) {
    const auto r = node->onAppendEntries(c.req);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->success, c.success) << c.what;
    EXPECT_EQ(r->last_index, c.last_after) << c.what;
    // The reason is checked only as a prefix of the expected text, so detail the node adds after
    // it does not break the table. The next line makes sure an empty expectation really means no
    // reason.
    EXPECT_EQ(r->reason.substr(0, c.reason.size()), c.reason) << c.what;
    EXPECT_EQ(r->reason.empty(), c.reason.empty()) << c.what;
    EXPECT_EQ(log->lastSeq(), c.last_after) << c.what;
    // No case sends a leader_commit above 0, so the commit point must never move.
    EXPECT_EQ(node->state.commit_index, 0u) << c.what;
  }
  EXPECT_EQ(node->state.leader, "L");
}

TEST_F(RaftNode, ConflictCutsTheLogAndCommitFollowsWhatIsStored) {
  // All three stored records have term 1. The leader sends term 3 for seq 2, which conflicts with
  // the stored term 1 there, so seq 2 is rewritten and seq 3 is removed.
  seed({rec(1, 1), rec(2, 1), rec(3, 1)});
  const auto r = node->onAppendEntries(
      {.term = 3, .leader = "L", .prev = {1, 1}, .leader_commit = 9, .entries = {rec(2, 3)}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->last_index, 2u);
  EXPECT_EQ(log->termAt(2), 3u);
  EXPECT_FALSE(log->termAt(3));
  // The leader's commit is clipped to what this call verified or stored.
  EXPECT_EQ(node->state.commit_index, 2u);
  // A later heartbeat with a smaller commit never moves it back.
  ASSERT_TRUE(
      node->onAppendEntries({.term = 3, .leader = "L", .prev = {1, 1}, .leader_commit = 1}));
  EXPECT_EQ(node->state.commit_index, 2u);
  // A refused call leaves it where it was.
  ASSERT_TRUE(
      node->onAppendEntries({.term = 3, .leader = "L", .prev = {2, 1}, .leader_commit = 9}));
  // prev {2, 1} no longer matches now that seq 2 has term 3, so the call is refused and the commit
  // point stays at 2.
  EXPECT_EQ(node->state.commit_index, 2u);
  EXPECT_EQ(node->state.term, 3u);
  // The adopted term 3 is on disk with no vote recorded.
  EXPECT_EQ(fsx::readWhole(raftFile()), R"({"term":3,"voted_for":""})");
}

// Records what the node passed to its apply sink: the seqs in order and how many resets and
// flushes it asked for.
struct Applied {
  std::vector<uint64_t> seqs;
  int resets = 0;
  int flushes = 0;
};

// The sink is a context pointer plus plain callbacks. Lambdas with no captures convert to function
// pointers, and each one casts the context back to the Applied it was given.
ApplySink sinkFor(Applied& a) {
  return {.ctx = &a,
          .apply =
              [](void* c, const oprecord::Record& r) {
                static_cast<Applied*>(c)->seqs.push_back(r.seq);
                return true;
              },
          .reset = [](void* c) { ++static_cast<Applied*>(c)->resets; },
          .flush = [](void* c) { ++static_cast<Applied*>(c)->flushes; }};
}

// Trace: with commit at 2, seqs 1 and 2 are applied. With commit at 9 against a log ending at 3,
// only seq 3 is added, and last_applied stops at 3 rather than 9.
TEST_F(RaftNode, ApplyCommittedStopsAtTheFirstGap) {
  seed({rec(1, 1), rec(2, 1), rec(3, 1)});
  Applied a;
  node->apply_sink = sinkFor(a);
  node->state.commit_index = 2;
  node->applyCommitted();
  EXPECT_EQ(a.seqs, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(node->last_applied, 2u);
  node->state.commit_index = 9;  // beyond the log: stops after 3
  node->applyCommitted();
  EXPECT_EQ(node->last_applied, 3u);
}

TEST_F(RaftNode, InstallRulesAndTheLogRestartingAfterTheSnapshot) {
  seed({rec(1, 1), rec(2, 1)});
  const SnapshotArgs s{
      .term = 2, .leader = "L", .last_included_index = 10, .last_included_term = 2};
  // A staged install adopts term 2 and leader "L" and writes term 2 to raft.json, but it does not
  // touch the log.
  EXPECT_EQ(node->beginInstall(s), Node::InstallVerdict::stage);
  EXPECT_EQ(node->state.term, 2u);
  EXPECT_EQ(node->state.leader, "L");
  // Nothing changes until the engine holds the snapshot: the old log still answers.
  EXPECT_EQ(log->lastSeq(), 2u);
  EXPECT_EQ(fsx::readWhole(raftFile()), R"({"term":2,"voted_for":""})");
  // Finishing gives true, restarts the log with base 10 so that its last seq is 10, and moves both
  // commit and last_applied to 10. The two old records are gone.
  EXPECT_EQ(node->finishInstall(10, 2), std::optional(true));
  EXPECT_EQ(log->baseIndex(), 10u);
  EXPECT_EQ(log->lastSeq(), 10u);
  EXPECT_EQ(node->state.commit_index, 10u);
  EXPECT_EQ(node->last_applied, 10u);
  // At or below the commit point the snapshot is held already.
  EXPECT_EQ(node->beginInstall(s), Node::InstallVerdict::held);
  // The next append continues after the base.
  EXPECT_TRUE(
      node->onAppendEntries({.term = 2, .leader = "L", .prev = {10, 2}, .entries = {rec(11, 2)}})
          ->success);
  EXPECT_EQ(log->lastSeq(), 11u);
  // A stale term changes nothing.
  EXPECT_EQ(node->beginInstall({.term = 1, .leader = "M", .last_included_index = 20}),
            Node::InstallVerdict::stale);
  EXPECT_EQ(node->state.leader, "L");
  // After an install that could not restart the log, even a covered snapshot is taken again.
  node->install_incomplete = true;
  EXPECT_EQ(node->beginInstall(s), Node::InstallVerdict::stage);
  EXPECT_EQ(node->finishInstall(12, 2), std::optional(true));
  EXPECT_FALSE(node->install_incomplete);
  EXPECT_EQ(log->baseIndex(), 12u);
}

TEST_F(RaftNode, InterruptedInstallStartsFromNothing) {
  seed({rec(1, 1), rec(2, 1)});
  // The presence of install.pending in the directory marks an install that started but never
  // finished.
  ASSERT_TRUE(fsx::writeWhole(dir.path() + "/install.pending", "{}"));
  Applied a;
  node->apply_sink = sinkFor(a);
  // Recovery asks the sink to reset once, empties the log down to base 0 and then deletes the
  // marker, so the next start does not repeat the recovery.
  node->recoverInterruptedInstall();
  EXPECT_EQ(a.resets, 1);
  EXPECT_EQ(log->lastSeq(), 0u);
  EXPECT_EQ(log->baseIndex(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() + "/install.pending"));
}

TEST_F(RaftNode, CanvassBookkeeping) {
  // Starting an election moves to term 1, votes for itself and writes that to disk before any
  // request goes out.
  ASSERT_TRUE(node->beginElection());
  EXPECT_EQ(fsx::readWhole(raftFile()), R"({"term":1,"voted_for":"127.0.0.1:1"})");
  // The count starts at 1 for the node's own vote; three voters need two votes.
  size_t votes = 1;
  // A grant that carries another term is ignored; the one for term 1 makes two of three and wins.
  node->recordVote({.term = 0, .granted = true}, votes);  // a grant for another term
  EXPECT_EQ(votes, 1u);
  node->recordVote({.term = 1, .granted = true}, votes);
  EXPECT_EQ(votes, 2u);
  EXPECT_EQ(node->state.role, Role::leader);
  node->initLeader();
  // initLeader gives one entry per peer, each 1 here because the log is empty.
  EXPECT_EQ(node->next_index, (std::vector<uint64_t>{1, 1}));
  // A refusal carrying term 4 drops the leader to follower and writes the new term with an empty
  // vote.
  node->recordVote({.term = 4, .granted = false}, votes);
  EXPECT_EQ(node->state.role, Role::follower);
  EXPECT_EQ(fsx::readWhole(raftFile()), R"({"term":4,"voted_for":""})");
}

}  // namespace
}  // namespace kvl::cluster::raft

namespace kvl::cluster::raft {
namespace {

TEST_F(RaftNode, EntriesAtOrBelowTheBaseDoNotHideAConflictAfterIt) {
  // The log starts after a base at 10 with term 2 and then holds seq 11 with term 2.
  ASSERT_TRUE(log->installBase(10, 2));
  seed({rec(11, 2)});
  node->state.term = 3;
  std::vector<oprecord::Record> entries;
  // Trace: the leader sends seqs 1 to 12, term 2 up to 10 and term 3 after. Entries at or below
  // the base are passed over, seq 11 conflicts (stored 2, sent 3) and is replaced, and seq 12 is
  // appended.
  for (uint64_t s = 1; s <= 12; ++s) entries.push_back(rec(s, s <= 10 ? 2 : 3));
  const auto r = node->onAppendEntries(
      {.term = 3, .leader = "L", .prev = {0, 0}, .leader_commit = 0, .entries = entries});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(log->termAt(11), 3u);
  EXPECT_EQ(log->lastSeq(), 12u);
}

}  // namespace
}  // namespace kvl::cluster::raft

namespace kvl::cluster::raft {
namespace {

// ---- replication arithmetic and the leader's commit rule --------------------------------------

TEST(RaftCommitRule, MajorityMatchTable) {
  struct Case {
    uint64_t last;
    std::vector<uint64_t> match;
    std::optional<uint64_t> want;
  };
  // Each list is the leader's own last index plus its peers' matches, and the result is the
  // highest index a majority holds. For {4, {9, 9}}, 9 is held by two of three voters.
  const std::vector<Case> cases = {
      {9, {7, 3}, 7},        // values 9, 7, 3: position 1
      {9, {8, 5, 0}, 5},     // values 9, 8, 5, 0: position 2
      {9, {}, 9},            // a single voter commits alone
      {4, {9, 9}, 9},        // the leader may lag behind a majority of followers
      {9, {0, 0, 0, 0}, 0},  // five voters, only the leader holds anything
      {9, {9, 9, 0, 0}, 9},  // three of five
      {9, std::vector<uint64_t>(63, 5), 5},
      {9, std::vector<uint64_t>(64, 5), std::nullopt},  // past 63 peers nothing moves
  };
  for (const Case& c : cases)
    EXPECT_EQ(majorityMatch(c.last, c.match), c.want) << c.last << " / " << c.match.size();
}

// The first argument is the candidate index and the second is the term found at it. The commit
// point moves only when that term equals the leader's own.
TEST(RaftCommitRule, OnlyARecordOfTheCurrentTermCommits) {
  State s{.term = 5, .role = Role::leader};
  s.advanceLeaderCommit(7, 4);  // older term at the candidate
  EXPECT_EQ(s.commit_index, 0u);
  s.advanceLeaderCommit(7, 5);
  EXPECT_EQ(s.commit_index, 7u);
  s.advanceLeaderCommit(6, 5);  // never backwards
  EXPECT_EQ(s.commit_index, 7u);
  // As a follower the call is ignored, so the commit point stays at 7 even for index 9 with a
  // matching term.
  s.role = Role::follower;
  s.advanceLeaderCommit(9, 5);
  EXPECT_EQ(s.commit_index, 7u);
}

// The first argument is the peer's next index and the second is the last index the peer reported
// in its refusal.
TEST(RaftCommitRule, NextIndexAfterARefusal) {
  struct Case {
    uint64_t next, peer_last, want;
  };
  for (const Case& c : std::vector<Case>{{10, 4, 5},   // the peer's log is shorter: jump
                                         {10, 20, 9},  // else one step back
                                         {1, 0, 1},    // never below 1
                                         {2, 0, 1},
                                         {0, 7, 1}})
    EXPECT_EQ(nextAfterRefusal(c.next, c.peer_last), c.want) << c.next << "," << c.peer_last;
}

TEST(RaftCommitRule, CheckpointThreshold) {
  EXPECT_EQ(checkpointThreshold(0, 100), 176u);  // 100 + 12 + 64
  EXPECT_EQ(checkpointThreshold(0, 0), 9280u);   // 8192 + 1024 + 64
  EXPECT_EQ(checkpointThreshold(500, 100), 676u);
  // A zero argument gives 8192, the same figure the zero case of the threshold starts from, while
  // any other value is kept as given.
  EXPECT_EQ(checkpointRetain(0), 8192u);
  EXPECT_EQ(checkpointRetain(7), 7u);
}

TEST_F(RaftNode, LeaderCommitFollowsTheMajorityOfItsOwnTerm) {
  // The log holds terms 1, 1, 2, 2, and the node leads in term 2 with next and match set up by
  // initLeader.
  seed({rec(1, 1), rec(2, 1), rec(3, 2), rec(4, 2)});
  node->state.term = 2;
  node->state.role = Role::leader;
  node->initLeader();
  // Trace: the values 4, 4, 0 give a majority at 4, and the record at 4 has term 2, the leader's
  // own, so the commit point moves to 4.
  node->match_index = {4, 0};
  EXPECT_TRUE(node->maybeAdvanceCommit());
  EXPECT_EQ(node->state.commit_index, 4u);
  // A new leader whose log ends in an older term commits nothing until its own record is held.
  node->state.term = 3;
  node->state.commit_index = 0;
  // In term 3, index 4 still has a majority but its term is 2, so nothing commits and the call
  // returns false.
  EXPECT_FALSE(node->maybeAdvanceCommit());
  EXPECT_EQ(node->state.commit_index, 0u);
  seed({rec(5, 3)});
  // After seq 5 with term 3 is stored, the values 5, 5, 2 give 5, which is in the current term, so
  // the commit point moves to 5.
  node->match_index = {5, 2};
  EXPECT_TRUE(node->maybeAdvanceCommit());
  EXPECT_EQ(node->state.commit_index, 5u);
}

// Collects membership reports as "+seq payload" when a change is stored and "-seq payload" when
// one is cut off.
struct Membership {
  std::vector<std::string> events;
};

TEST_F(RaftNode, ConfigChangesAreReportedWhenStoredAndWhenCutOff) {
  Membership m;
  node->membership_sink =
      MembershipSink{.ctx = &m,
                     .appended =
                         [](void* c, uint64_t seq, std::string_view p) {
                           static_cast<Membership*>(c)->events.push_back("+" + std::to_string(seq) +
                                                                         " " + std::string(p));
                         },
                     .reverted =
                         [](void* c, uint64_t seq, std::string_view p) {
                           static_cast<Membership*>(c)->events.push_back("-" + std::to_string(seq) +
                                                                         " " + std::string(p));
                         }};
  // Builds a config_change record with only seq, term and payload set; the index and id fields
  // keep their defaults.
  auto change = [](uint64_t seq, uint64_t term, std::string_view payload) {
    return oprecord::Record{
        .seq = seq, .term = term, .payload = payload, .op = oprecord::OpKind::config_change};
  };
  // Both changes are reported as soon as they are stored, before any commit.
  ASSERT_TRUE(node->onAppendEntries({.term = 1,
                                     .leader = "L",
                                     .prev = {0, 0},
                                     .entries = {rec(1, 1), change(2, 1, "remove 127.0.0.1:3"),
                                                 change(3, 1, "add 127.0.0.1:4")}}));
  // A new leader's entry at 2 cuts both changes off, newest first.
  ASSERT_TRUE(
      node->onAppendEntries({.term = 2, .leader = "L2", .prev = {1, 1}, .entries = {rec(2, 2)}}));
  // The term-2 entry at seq 2 conflicts with the stored term 1, which cuts seqs 2 and 3. Reverts
  // come from the end backwards, 3 before 2, the reverse of the order they were added.
  EXPECT_EQ(m.events, (std::vector<std::string>{"+2 remove 127.0.0.1:3", "+3 add 127.0.0.1:4",
                                                "-3 add 127.0.0.1:4", "-2 remove 127.0.0.1:3"}));
}

}  // namespace
}  // namespace kvl::cluster::raft
