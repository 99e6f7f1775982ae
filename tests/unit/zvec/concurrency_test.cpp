// Many readers, writers and maintenance on one collection at once. Every
// document carries n = its id's number, so any read can check what it got;
// run under ThreadSanitizer too (-DKVL_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "capi_test_helpers.h"

using namespace zvec_test;

// Two writers, one maintenance thread and four readers share the collection for about 1.5 seconds;
// afterwards, with everything quiet, count, scan and filter must agree.
TEST(Concurrency, QueriesWritesAndMaintenanceTogether) {
  TempDir dir;
  auto* c = create(dir.sub("c"), {{"n", ZVEC_DATA_TYPE_INT64, true, 0, ZVEC_INDEX_TYPE_INVERT},
                                  {"tag", ZVEC_DATA_TYPE_STRING}});
  ASSERT_NE(c, nullptr);
  constexpr int kIds = 400;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Every failed check is counted, so the final EXPECT on failures catches anything a worker saw,
  // with the store's last error attached.
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      ++failures;
      ADD_FAILURE() << what << ": " << lastError();
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Seeding with the writer index gives each writer its own repeatable sequence of ids in
      // 0..399, and a batch may repeat an id.
      std::mt19937 rng(w);
      while (!stop) {
        std::vector<Doc> docs;
        for (int i = 0; i < 10; ++i) {
          int id = static_cast<int>(rng() % kIds);
          Doc d("id" + std::to_string(id));
          d.i64("n", id).str("tag", id % 2 ? "odd" : "even");
          docs.push_back(std::move(d));
        }
        std::vector<const Doc*> ptrs;
        for (auto& d : docs) ptrs.push_back(&d);
        check(upsert(c, ptrs).status == ZVEC_OK, "upsert");
        // Each round also deletes one random id, so documents keep appearing and disappearing
        // while readers run.
        check(remove(c, {"id" + std::to_string(rng() % kIds)}).status == ZVEC_OK, "delete");
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      // Flush and optimize repeat about every 20 ms, interleaving with the writes and reads.
      check(zvec_collection_flush(c) == ZVEC_OK, "flush");
      check(zvec_collection_optimize(c) == ZVEC_OK, "optimize");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      while (!stop) {
        std::vector<Row> rows;
        // Only 50 odd ids are below 100, so a limit of 1000 never truncates; each row must satisfy
        // the filter and match its id, e.g. id37 carries n = 37.
        check(query(c, "n < 100 and tag = 'odd'", 1000, {{"n", ZVEC_DATA_TYPE_INT64}}, &rows) ==
                  ZVEC_OK,
              "query");
        for (auto& row : rows) {
          int64_t n = std::stoll(row.cols["n"]);
          check(n < 100 && n % 2 == 1 && row.pk == "id" + std::to_string(n), "query row");
        }
        auto got = fetch(c, {"id1", "id2", "id3"}, {{"n", ZVEC_DATA_TYPE_INT64}});
        // Deleted ids may be missing from the fetch; only the rows returned are checked.
        for (auto& row : got) check(row.pk == "id" + row.cols["n"], "fetch row");
        if (r == 0) {
          auto all = iterate(c, {{"n", ZVEC_DATA_TYPE_INT64}});
          std::set<std::string> seen;
          for (auto& row : all) {
            check(seen.insert(row.pk).second, "iterator yielded a document twice");
            check(row.pk == "id" + row.cols["n"], "iterator row");
          }
        }
        // Ids are drawn from 0..399, so the live count can never exceed 400.
        check(count(c) <= kIds, "count");
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Quiet again: count, scan and filter agree.
  auto all = iterate(c, {});
  EXPECT_EQ(all.size(), count(c));
  std::vector<Row> everything;
  // A limit of twice kIds exceeds any possible count, and every n is non-negative, so this filter
  // must return every document.
  ASSERT_EQ(query(c, "n >= 0", kIds * 2, {}, &everything), ZVEC_OK);
  EXPECT_EQ(everything.size(), all.size());
  EXPECT_EQ(zvec_collection_close(c), ZVEC_OK);
}
