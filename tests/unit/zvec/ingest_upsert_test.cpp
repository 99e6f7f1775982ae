// Bulk and concurrent upserts: large batches (analysed and indexed on
// helper threads) give exactly what one-document calls give, concurrent
// callers that share one log sync all end up visible and durable, and
// analysis handed to an index ahead of time is used once and only for the
// text it was made from. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "capi_test_helpers.h"
#include "fts/words.h"
#include "storage/collection.h"

using namespace zvec::storage;

namespace {

IndexDef kind(zvec_index_type_t k) {
  IndexDef d;
  d.kind = k;
  d.range_opt = true;
  if (k == ZVEC_INDEX_TYPE_FTS) d.filters = {"lowercase"};
  return d;
}

ColumnDef column(const char* name, zvec_data_type_t type, std::optional<IndexDef> index = {}) {
  ColumnDef c;
  c.name = name;
  c.type = type;
  c.index = std::move(index);
  return c;
}

// The measured shape: a keyword, an integer and a full-text column.
std::shared_ptr<Collection> makeCollection(const std::string& dir) {
  Schema s;
  s.name = "ingest";
  EXPECT_TRUE(s.add(column("tag", ZVEC_DATA_TYPE_STRING, kind(ZVEC_INDEX_TYPE_INVERT))));
  EXPECT_TRUE(s.add(column("n", ZVEC_DATA_TYPE_INT64, kind(ZVEC_INDEX_TYPE_INVERT))));
  EXPECT_TRUE(s.add(column("body", ZVEC_DATA_TYPE_STRING, kind(ZVEC_INDEX_TYPE_FTS))));
  auto c = Collection::create(dir, std::move(s), Options{});
  EXPECT_TRUE(c) << (c ? "" : c.error().msg);
  return c ? *c : nullptr;
}

Document doc(const std::string& pk, const std::string& tag, int64_t n,
             std::optional<std::string> body) {
  Document d;
  d.pk = pk;
  d.has_pk = true;
  d.fields.push_back({"tag", ZVEC_DATA_TYPE_STRING, false, tag});
  d.fields.push_back(
      {"n", ZVEC_DATA_TYPE_INT64, false, std::string(reinterpret_cast<char*>(&n), 8)});
  if (body) d.fields.push_back({"body", ZVEC_DATA_TYPE_STRING, false, *body});
  return d;
}

WriteCounts put(Collection& c, std::span<const Document> docs) {
  std::vector<const Document*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);
  auto r = c.upsert(ptrs);
  EXPECT_TRUE(r) << r.error().msg;
  return r ? *r : WriteCounts{};
}

// Every live row as text, in insertion order.
std::vector<std::string> dump(Collection& c) {
  OutputSpec all;
  all.all_scalar = true;
  auto docs = c.filterQuery("", 1 << 20, all);
  EXPECT_TRUE(docs);
  std::vector<std::string> out;
  for (auto& d : *docs) {
    std::string line = d->pk;
    for (auto& f : d->fields) line += "|" + f.name + "=" + (f.null ? "<null>" : f.bytes);
    out.push_back(line);
  }
  return out;
}

std::vector<std::pair<std::string, float>> match(Collection& c, const std::string& text,
                                                 size_t k = 50) {
  SearchLeg leg;
  leg.column = "body";
  leg.match_string = text;
  auto hits = c.search(leg, "", k, OutputSpec{});
  EXPECT_TRUE(hits) << hits.error().msg;
  std::vector<std::pair<std::string, float>> out;
  if (hits)
    for (auto& d : *hits) out.emplace_back(d->pk, d->score);
  return out;
}

std::set<std::string> matchIds(Collection& c, const std::string& text) {
  std::set<std::string> out;
  for (auto& [pk, score] : match(c, text, 100000)) out.insert(pk);
  return out;
}

}  // namespace

// The batched path (documents analysed on helper threads, indexes fed while
// the columns are written) against small calls done on one thread, over ids that are
// replaced within a batch and across batches, with bodies that come and go:
// the same rows in the same order and the same BM25 ranking and scores.
TEST(IngestUpsert, LargeBatchesMatchSmallCalls) {
  zvec_test::TempDir dir;
  auto batched = makeCollection(dir.sub("batched"));
  auto single = makeCollection(dir.sub("single"));
  ASSERT_TRUE(batched && single);
  const char* words[] = {"alpha", "Beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::mt19937 rng(7);
  std::vector<Document> all;
  for (int i = 0; i < 3000; ++i) {
    int id = static_cast<int>(rng() % 1200);
    std::optional<std::string> body;
    if (rng() % 10 != 0) {  // some rows carry no text, some replace text with none
      body.emplace();
      for (int w = 0, n = 1 + static_cast<int>(rng() % 12); w < n; ++w)
        *body += std::string(words[rng() % 8]) + (rng() % 4 ? " " : ", ");
    }
    all.push_back(doc("id" + std::to_string(id), id % 3 ? "even" : "odd", i, body));
  }
  for (size_t at = 0; at < all.size(); at += 1000) {
    auto n = std::min<size_t>(1000, all.size() - at);
    auto counts = put(*batched, std::span(all).subspan(at, n));
    EXPECT_EQ(counts.ok, n);
  }
  for (size_t at = 0; at < all.size(); at += 10) put(*single, std::span(all).subspan(at, 10));

  EXPECT_EQ(dump(*batched), dump(*single));
  for (const char* q : {"alpha", "beta gamma", "theta eta zeta", "missing", "EPSILON delta"}) {
    SCOPED_TRACE(q);
    auto a = match(*batched, q), b = match(*single, q);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first, b[i].first) << "rank " << i;
      EXPECT_FLOAT_EQ(a[i].second, b[i].second) << "rank " << i;
    }
  }
}

// Several writers at once, each with large batches of its own ids plus a
// shared set of ids they all keep replacing, while columns are added (so
// prepared batches meet a newer schema): every document is there, each shared
// id holds exactly one version and only that version is found by full text,
// and all of it is still there after a reopen.
TEST(IngestUpsert, ConcurrentWritersAreAllVisibleAndDurable) {
  zvec_test::TempDir dir;
  auto c = makeCollection(dir.sub("c"));
  ASSERT_TRUE(c);
  constexpr int kWriters = 4, kCalls = 6, kOwn = 300, kShared = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&c, t] {
      for (int call = 0; call < kCalls; ++call) {
        std::vector<Document> docs;
        for (int i = 0; i < kOwn; ++i) {
          std::string id =
              "w" + std::to_string(t) + "c" + std::to_string(call) + "i" + std::to_string(i);
          docs.push_back(doc(id, "own", i, "own text " + id));
        }
        for (int s = 0; s < kShared; ++s) {
          std::string version = "v" + std::to_string(t) + "x" + std::to_string(call);
          docs.push_back(doc("shared" + std::to_string(s), "shared", t, "shared " + version));
        }
        auto counts = put(*c, docs);
        EXPECT_EQ(counts.ok, docs.size());
        EXPECT_EQ(counts.failed, 0u);
      }
    });
  }
  threads.emplace_back([&c] {
    for (int k = 0; k < 3; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(
          c->addColumn(column(("extra" + std::to_string(k)).c_str(), ZVEC_DATA_TYPE_INT64)));
    }
  });
  for (auto& t : threads) t.join();

  auto check = [&](Collection& col) {
    auto n = col.docCount();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, uint64_t{kWriters * kCalls * kOwn + kShared});
    for (int t = 0; t < kWriters; ++t)
      for (int call = 0; call < kCalls; ++call) {
        std::string id = "w" + std::to_string(t) + "c" + std::to_string(call) + "i7";
        EXPECT_EQ(matchIds(col, id), std::set<std::string>{id});
      }
    // Each shared id is found by its current version's text and by no other.
    std::vector<std::string_view> ids;
    std::vector<std::string> names;
    for (int s = 0; s < kShared; ++s) names.push_back("shared" + std::to_string(s));
    for (auto& s : names) ids.push_back(s);
    OutputSpec out;
    out.columns = {"body"};
    auto docs = col.fetch(ids, out);
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), size_t{kShared});
    std::map<std::string, std::set<std::string>> holders;  // version -> ids holding it
    for (auto& d : *docs) holders[d->fields[0].bytes.substr(7)].insert(d->pk);
    size_t found = 0;
    for (int t = 0; t < kWriters; ++t)
      for (int call = 0; call < kCalls; ++call) {
        std::string version = "v" + std::to_string(t) + "x" + std::to_string(call);
        auto hit = matchIds(col, version);
        EXPECT_EQ(hit, holders[version]) << version;
        found += hit.size();
      }
    EXPECT_EQ(found, size_t{kShared});
    EXPECT_EQ(matchIds(col, "shared").size(), size_t{kShared});
  };
  check(*c);
  ASSERT_TRUE(c->close());
  auto reopened = Collection::open(dir.sub("c"), Options{});
  ASSERT_TRUE(reopened) << reopened.error().msg;
  check(**reopened);
}

// Calls from several threads that return share log syncs; a SIGKILL at any
// moment must still keep every call that returned, whole, and never half of
// one that did not.
TEST(IngestUpsert, ConcurrentCallsThatReturnedSurviveSigkill) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a forked child";
#endif
  zvec_test::TempDir dir;
  auto path = dir.sub("c");
  ASSERT_TRUE(makeCollection(path)->close());
  constexpr int kWriters = 3, kDocs = 300;
  auto batchIds = [](int t, int b) {
    std::vector<std::string> ids;
    for (int i = 0; i < kDocs; ++i)
      ids.push_back("t" + std::to_string(t) + "b" + std::to_string(b) + "i" + std::to_string(i));
    return ids;
  };
  std::mt19937 rng(99);
  int first = 0;  // batches of this round are numbered from here
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto c = Collection::open(path, Options{});
      if (!c) _exit(2);
      int32_t ready[2] = {-1, -1};  // opening can take a while on a busy machine
      if (write(fds[1], ready, sizeof ready) != sizeof ready) _exit(4);
      std::vector<std::thread> writers;
      for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
          for (int b = first;; ++b) {
            std::vector<Document> docs;
            for (auto& id : batchIds(t, b))
              docs.push_back(
                  doc(id, "x", b, "batch t" + std::to_string(t) + "b" + std::to_string(b)));
            std::vector<const Document*> ptrs;
            for (auto& d : docs) ptrs.push_back(&d);
            auto r = (*c)->upsert(ptrs);
            if (!r || r->ok != docs.size()) _exit(3);
            int32_t done[2] = {t, b};  // one small write: atomic on a pipe
            if (write(fds[1], done, sizeof done) != sizeof done) _exit(4);
          }
        });
      }
      for (auto& w : writers) w.join();
      _exit(0);
    }
    close(fds[1]);
    int32_t done[2];
    ASSERT_EQ(read(fds[0], done, sizeof done), ssize_t{sizeof done});
    ASSERT_EQ(done[0], -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 500));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed with exit " << WEXITSTATUS(status);
    std::vector<int> last(kWriters, first - 1);
    int reported = 0;
    while (read(fds[0], done, sizeof done) == sizeof done) {
      last[done[0]] = std::max(last[done[0]], done[1]);
      ++reported;
    }
    close(fds[0]);

    auto c = Collection::open(path, Options{});
    ASSERT_TRUE(c) << c.error().msg;
    SCOPED_TRACE("round " + std::to_string(round));
    for (int t = 0; t < kWriters; ++t) {
      for (int b = first; b <= last[t] + 1; ++b) {
        auto ids = batchIds(t, b);
        std::vector<std::string_view> views(ids.begin(), ids.end());
        auto got = (*c)->fetch(views, OutputSpec{});
        ASSERT_TRUE(got);
        if (b <= last[t]) {
          EXPECT_EQ(got->size(), ids.size()) << "returned batch t" << t << "b" << b;
        } else {
          EXPECT_TRUE(got->empty() || got->size() == ids.size()) << got->size() << " of a batch";
        }
        if (!got->empty()) {
          EXPECT_EQ(matchIds(**c, "t" + std::to_string(t) + "b" + std::to_string(b)).size(),
                    ids.size());
        }
      }
    }
    EXPECT_GT(reported, 0) << "the child barely ran: the round proved little";
    ASSERT_TRUE((*c)->close());
    first = *std::max_element(last.begin(), last.end()) + 2;
  }
}

// Tokens lent for a text are taken by the next analysis of exactly that text
// on this thread, once; another text (even with the same bytes elsewhere)
// is analysed as usual, and nothing is left over after the loan's scope.
TEST(IngestUpsert, LentTokensServeOnlyTheirOwnText) {
  auto a = zvec::fts::Analyzer::create({"standard", {"lowercase"}, ""});
  ASSERT_TRUE(a);
  std::string text = "Lent Words";
  std::string copy = text;
  std::vector<zvec::fts::Token> lent = {{"planted", 0}};
  std::vector<zvec::fts::Token> got;
  {
    zvec::fts::LentTokens loan(text, lent);
    a->analyze(copy, got);  // same bytes, other address: analysed
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].term, "lent");
    got.clear();
    a->analyze(text, got);  // the lent text: taken as lent
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].term, "planted");
    got.clear();
    a->analyze(text, got);  // used up: analysed again
    ASSERT_EQ(got.size(), 2u);
  }
  std::vector<zvec::fts::Token> unused = {{"planted", 0}};
  { zvec::fts::LentTokens loan(text, unused); }
  got.clear();
  a->analyze(text, got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].term, "words");
}
