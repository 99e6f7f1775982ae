// BM25 top-10 over about a million short real documents, side by side with Xapian and SQLite
// FTS5 in one run: two-term OR, two-term AND, and both with a keyword filter.
//
// Data: bench/data/text.tsv (made by scripts/bench-data-text), or BENCH_FTS_DATA. Lines are
// "id<TAB>source<TAB>length<TAB>text" (a header line naming the columns "source" and "text" is
// also understood). BENCH_FTS_DOCS caps the number of documents read.
//
// Method: every engine indexes the same documents; 1,000 two-term queries are drawn with a fixed
// seed from the documents themselves (two distinct words of 3+ ASCII letters of one document).
// Each engine gets one untimed warm pass, then ours and Xapian are timed in alternating rounds
// (A B A B A B); the table shows the median over rounds of the per-round mean, p99 and the
// mean ratio with its spread. FTS5 is slow on OR queries, so it is timed on the first 100
// queries in one round only. Our pruned top-10 is checked against exhaustive BM25 scoring of
// every posting (the oracle): overlap must be >= 0.99.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "fts/fts.h"

#ifdef KVL_HAVE_XAPIAN
#include <xapian.h>
#endif
#ifdef KVL_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using zvec::fts::Operator;

// Parallel arrays indexed by document number: text[d] and source[d] describe the same document, so
// any reordering must move both together, as the shuffle in main does.
struct Corpus {
  std::vector<std::string> text;
  std::vector<std::string> source;
};

// An environment path is returned as given, even if the file is missing, in which case loadCorpus
// fails. An empty result means no corpus, and main then skips the run.
std::string dataPath() {
  if (const char* p = std::getenv("BENCH_FTS_DATA")) return p;
  return std::filesystem::exists("bench/data/text.tsv") ? "bench/data/text.tsv" : "";
}

// Returns views into line, so they are valid only until line changes; loadCorpus copies the fields
// it keeps before the next getline. Example: "a\tb\t" gives "a", "b" and a final empty field.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t t = line.find('\t', start);
    // When no tab is left, npos as the length takes the rest of the line.
    f.push_back(line.substr(start, t == std::string_view::npos ? t : t - start));
    if (t == std::string_view::npos) break;
    start = t + 1;
  }
  return f;
}

// Returns false if the file cannot be opened or no usable row was read. cap counts kept documents,
// not lines read.
bool loadCorpus(const std::string& path, size_t cap, Corpus& c) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // The defaults fit the id, source, length, text layout when there is no header line.
  int src_col = 1, text_col = 3;
  bool first = true;
  while (std::getline(in, line) && c.text.size() < cap) {
    auto f = splitTabs(line);
    if (first) {
      first = false;
      // The first line is taken as a header only if its first field starts with a non-digit. A
      // first line starting with a digit falls through and is read as data.
      if (!f.empty() && !f[0].empty() && !std::isdigit(static_cast<unsigned char>(f[0][0]))) {
        for (size_t i = 0; i < f.size(); ++i) {
          if (f[i] == "source") src_col = static_cast<int>(i);
          if (f[i] == "text") text_col = static_cast<int>(i);
        }
        continue;
      }
    }
    // Rows too short to hold both chosen columns are dropped without notice.
    if (static_cast<int>(f.size()) <= std::max(src_col, text_col)) continue;
    c.source.emplace_back(f[src_col]);
    c.text.emplace_back(f[text_col]);
  }
  return !c.text.empty();
}

// Two distinct lowercase words of three or more ASCII letters.
struct Query {
  std::string a, b;
};

// Picks a random document, splits it into clean words and takes two different ones, retrying until
// n queries exist. The same document, and so the same query, can come up more than once. The fixed
// seed makes the list repeat across runs.
std::vector<Query> drawQueries(const Corpus& c, size_t n) {
  std::mt19937_64 rng(20261214);
  std::vector<Query> qs;
  std::vector<std::string> words;
  while (qs.size() < n) {
    const std::string& t = c.text[rng() % c.text.size()];
    words.clear();
    std::string w;
    auto flush = [&] {
      if (w.size() >= 3) words.push_back(w);
      w.clear();
    };
    // Reading one position past the end as a space flushes the last word.
    for (size_t i = 0; i <= t.size(); ++i) {
      char ch = i < t.size() ? t[i] : ' ';
      if (std::isalpha(static_cast<unsigned char>(ch))) {
        w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      } else if (ch == ' ' || ch == '\t') {
        flush();
      } else {
        // The marker replaces any letters gathered so far, and later letters are appended after
        // it, so the whole word stays marked until the next space or tab. Example: "x2yz" becomes
        // "\x01yz", which is pushed and then erased. "it's" ends as "\x01s", too short to be
        // pushed at all.
        w = std::string(1, '\x01');  // a word with punctuation or digits is skipped
      }
    }
    std::erase_if(words, [](const std::string& s) { return s.find('\x01') != std::string::npos; });
    // Deduplicating makes distinct positions mean distinct words, so a query never repeats one
    // term.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    if (words.size() < 2) continue;
    size_t i = rng() % words.size(), j = rng() % words.size();
    // An equal pick discards this document and draws a new one.
    if (i == j) continue;
    qs.push_back({words[i], words[j]});
  }
  return qs;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Timing {
  double mean_ms = 0, p50_ms = 0, p99_ms = 0;
};

// Runs every index once, in order, and records each call's wall time in milliseconds. p50 is the
// upper middle element. For p99 with n = 1000 the index is 990; with n = 100 it is 99, the slowest
// call.
Timing timeAll(size_t n, const std::function<void(size_t)>& run) {
  std::vector<double> ms(n);
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    run(i);
    ms[i] = seconds(t0, Clock::now()) * 1e3;
  }
  Timing t;
  for (double v : ms) t.mean_ms += v;
  t.mean_ms /= static_cast<double>(n);
  std::sort(ms.begin(), ms.end());
  t.p50_ms = ms[n / 2];
  t.p99_ms = ms[std::min(n - 1, n * 99 / 100)];
  return t;
}

// Takes a copy so sorting leaves the caller's rounds in order. With three rounds it returns the
// middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ru_maxrss is the peak resident size of the whole process, in kilobytes on Linux, hence the
// division to MB.
long rssMb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main() {
  // Line buffering makes each progress line appear at once, even when output is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string path = dataPath();
  // Unset means no cap. The value is read as a decimal count.
  const size_t cap = std::getenv("BENCH_FTS_DOCS")
                         ? std::strtoull(std::getenv("BENCH_FTS_DOCS"), nullptr, 10)
                         : SIZE_MAX;
  Corpus corpus;
  // A missing corpus exits with 0, so a full benchmark run does not fail on machines without the
  // data.
  if (path.empty() || !loadCorpus(path, cap, corpus)) {
    std::printf(
        "zvec_fts_bench: no text corpus (run scripts/bench-data-text to make "
        "bench/data/text.tsv); skipped\n");
    return 0;
  }
  // Dictionary files come one after another; shuffling (fixed seed) spreads every source over
  // the whole numbering as rows of a live collection would be.
  {
    // Fisher-Yates shuffle: each step swaps position i-1 with a random j in [0, i-1].
    std::mt19937_64 rng(7);
    for (size_t i = corpus.text.size(); i > 1; --i) {
      size_t j = rng() % i;
      std::swap(corpus.text[i - 1], corpus.text[j]);
      std::swap(corpus.source[i - 1], corpus.source[j]);
    }
  }
  // After the shuffle, document number d is the position in corpus, and every engine indexes
  // documents in this same order.
  const size_t n_docs = corpus.text.size();
  std::printf("corpus: %s, %zu documents\n", path.c_str(), n_docs);
  const std::vector<Query> queries = drawQueries(corpus, 1000);
  const size_t nq = queries.size();
  // The filter keeps the documents of one source, as a keyword column would.
  const std::string filter_source = "gcide";

  // --- ours -------------------------------------------------------------------------------
  auto created = zvec::fts::FullTextIndex::create({"standard", {"lowercase"}, ""}, "text");
  // Any index error ends the run with status 1.
  if (!created) return 1;
  zvec::fts::FullTextIndex& idx = **created;
  // all holds every document; filtered holds only those whose source matches filter_source.
  roaring::Roaring all, filtered;
  auto t0 = Clock::now();
  for (uint32_t d = 0; d < n_docs; ++d) {
    if (!idx.add(d, corpus.text[d])) return 1;
    all.add(d);
    if (corpus.source[d] == filter_source) filtered.add(d);
  }
  // Compressing runs shrinks both sets. all is a single contiguous range, so it becomes one run.
  all.runOptimize();
  filtered.runOptimize();
  const double ours_build = seconds(t0, Clock::now());
  const auto st = idx.stats();
  std::printf(
      "ours: indexed in %.1f s (%.0f docs/s), %llu terms, %llu postings, ~%llu MB, "
      "filter keeps %llu docs\n",
      ours_build, n_docs / ours_build, static_cast<unsigned long long>(st.terms),
      static_cast<unsigned long long>(st.postings),
      static_cast<unsigned long long>(st.memory_bytes >> 20),
      static_cast<unsigned long long>(filtered.cardinality()));

  // allowed selects the candidate set for our engine, and filter selects Xapian's OP_FILTER form
  // and excludes FTS5.
  struct Mode {
    const char* name;
    Operator op;
    const roaring::Roaring* allowed;
    bool filter;
  };
  const Mode modes[] = {{"OR", Operator::or_op, &all, false},
                        {"AND", Operator::and_op, &all, false},
                        {"OR+filter", Operator::or_op, &filtered, true},
                        {"AND+filter", Operator::and_op, &filtered, true}};

  // Oracle agreement: pruned top-10 against scoring every posting.
  for (const Mode& m : modes) {
    // Per query, the fraction of the exhaustive top-10 that the pruned search also returned,
    // averaged over the queries the exhaustive scorer finds any hit for. Example: exact has 10
    // documents, fast shares 9, giving 0.9. If no query has hits, 1.0 is printed.
    double overlap = 0;
    size_t counted = 0;
    for (const Query& q : queries) {
      const std::string text = q.a + " " + q.b;
      auto fast = idx.searchMatch(text, m.op, *m.allowed, 10);
      auto exact = idx.searchMatchExhaustive(text, m.op, *m.allowed, 10);
      if (exact.empty()) continue;
      size_t same = 0;
      for (const auto& h : fast)
        for (const auto& e : exact) same += h.doc == e.doc;
      overlap += static_cast<double>(same) / static_cast<double>(exact.size());
      ++counted;
    }
    std::printf("ours %-10s top-10 overlap with exhaustive BM25: %.4f over %zu queries with hits\n",
                m.name, counted ? overlap / counted : 1.0, counted);
  }

#ifdef KVL_HAVE_XAPIAN
  // The directory is wiped first, so each run builds from scratch.
  const std::string xdir = "bench/data/fts-xapian.db";
  std::filesystem::remove_all(xdir);
  t0 = Clock::now();
  {
    Xapian::WritableDatabase wdb(xdir, Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator tg;
    for (size_t d = 0; d < n_docs; ++d) {
      Xapian::Document doc;
      tg.set_document(doc);
      tg.index_text(corpus.text[d]);
      // A boolean term that carries no weight, used only so the filtered mode can restrict by
      // source with the same "XS" prefix.
      doc.add_boolean_term("XS" + corpus.source[d]);
      wdb.add_document(doc);
    }
    // The writer is committed and closed by its scope before the read-only handle below opens the
    // same directory.
    wdb.commit();
  }
  std::printf("xapian: indexed in %.1f s\n", seconds(t0, Clock::now()));
  Xapian::Database xdb(xdir);
#endif

#ifdef KVL_HAVE_SQLITE
  sqlite3* db = nullptr;
  const std::string sdb = "bench/data/fts-fts5.sqlite";
  // Removes any file left by an earlier run before the table is created.
  std::filesystem::remove(sdb);
  sqlite3_open(sdb.c_str(), &db);
  // WAL with synchronous NORMAL cuts fsync work during the bulk load.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr);
  t0 = Clock::now();
  {
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &ins, nullptr);
    for (size_t d = 0; d < n_docs; ++d) {
      // Inserts go in transactions of 1,000 rows: BEGIN at d % 1000 == 0, COMMIT at 999 or at the
      // last document. With 2,500 documents the last transaction covers 2000 to 2499.
      if (d % 1000 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(d));
      // SQLITE_STATIC is enough because the corpus string outlives the step that reads it.
      sqlite3_bind_text(ins, 2, corpus.text[d].data(), static_cast<int>(corpus.text[d].size()),
                        SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      if (d % 1000 == 999 || d + 1 == n_docs) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(ins);
  }
  std::printf("fts5: indexed in %.1f s\n", seconds(t0, Clock::now()));
  sqlite3_stmt* sel = nullptr;
  // FTS5's bm25() gives better matches more negative values, so ascending order puts the best
  // first.
  sqlite3_prepare_v2(db, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10",
                     -1, &sel, nullptr);
#endif

  std::printf("\n%-32s %10s %10s %10s %10s %8s %8s  %s\n", "measurement", "ours ms", "ours p99",
              "peer ms", "peer p99", "ratio", "spread", "targets (pass / world-class)");
  // Writing results into a volatile keeps the compiler from dropping the searches as unused.
  volatile size_t sink = 0;
  for (const Mode& m : modes) {
    // Building the query string is part of each timed call.
    auto ours = [&](size_t i) {
      sink = sink + idx.searchMatch(queries[i].a + " " + queries[i].b, m.op, *m.allowed, 10).size();
    };
#ifdef KVL_HAVE_XAPIAN
    Xapian::Enquire enq(xdb);
    // Xapian's BM25Weight arguments are k1, k2, k3, b and min_normlen, so this is k1 1.2 and b
    // 0.75.
    enq.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
    auto xap = [&](size_t i) {
      Xapian::Query q(m.op == Operator::and_op ? Xapian::Query::OP_AND : Xapian::Query::OP_OR,
                      Xapian::Query(queries[i].a), Xapian::Query(queries[i].b));
      if (m.filter)
        q = Xapian::Query(Xapian::Query::OP_FILTER, q, Xapian::Query("XS" + filter_source));
      enq.set_query(q);
      Xapian::MSet ms = enq.get_mset(0, 10);
      sink = sink + ms.size();
    };
#endif
    // The warm pass's timings are thrown away.
    timeAll(nq, ours);  // warm
#ifdef KVL_HAVE_XAPIAN
    timeAll(nq, xap);
#endif
    std::vector<double> ours_mean, ours_p99, peer_mean, peer_p99, ratio;
    // Rounds alternate ours then Xapian, so drift in machine load touches both sides alike.
    for (int round = 0; round < 3; ++round) {
      Timing a = timeAll(nq, ours);
      ours_mean.push_back(a.mean_ms);
      ours_p99.push_back(a.p99_ms);
#ifdef KVL_HAVE_XAPIAN
      Timing b = timeAll(nq, xap);
      peer_mean.push_back(b.mean_ms);
      peer_p99.push_back(b.p99_ms);
      // Below 1 means ours was faster in that round.
      ratio.push_back(a.mean_ms / b.mean_ms);
#endif
    }
    const char* targets = m.filter ? "<= 1x / <= 0.5x Xapian OP_FILTER"
                                   : "mean <= 1x / <= 0.5x Xapian, p99 <= Xapian's";
    // ratio stays empty when Xapian is not compiled in, so only our columns are printed.
    if (!ratio.empty()) {
      std::printf("%-32s %10.3f %10.3f %10.3f %10.3f %8.2f %8.2f  %s\n",
                  (std::string("BM25 top-10 ") + m.name + " vs Xapian").c_str(), median(ours_mean),
                  median(ours_p99), median(peer_mean), median(peer_p99), median(ratio),
                  *std::max_element(ratio.begin(), ratio.end()) -
                      *std::min_element(ratio.begin(), ratio.end()),
                  targets);
    } else {
      std::printf("%-32s %10.3f %10.3f %10s %10s %8s %8s  %s\n",
                  (std::string("BM25 top-10 ") + m.name).c_str(), median(ours_mean),
                  median(ours_p99), "-", "-", "-", "-", "(no Xapian)");
    }
#ifdef KVL_HAVE_SQLITE
    if (!m.filter) {
      const size_t nf = std::min<size_t>(nq, 100);
      auto fts5 = [&](size_t i) {
        // In FTS5 syntax, terms separated by a space are ANDed, and OR must be written out.
        std::string match = m.op == Operator::and_op ? queries[i].a + " " + queries[i].b
                                                     : queries[i].a + " OR " + queries[i].b;
        // SQLITE_TRANSIENT makes SQLite take its own copy, since match dies at the end of the
        // lambda.
        sqlite3_bind_text(sel, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(sel) == SQLITE_ROW) sink = sink + 1;
        sqlite3_reset(sel);
      };
      timeAll(nf, fts5);  // warm
      // Ours is re-timed on the same first nf queries so the FTS5 ratio compares equal work.
      Timing a = timeAll(nf, ours);
      Timing f = timeAll(nf, fts5);
      std::printf("%-32s %10.3f %10.3f %10.3f %10.3f %8.3f %8s  %s\n",
                  (std::string("BM25 top-10 ") + m.name + " vs FTS5").c_str(), a.mean_ms, a.p99_ms,
                  f.mean_ms, f.p99_ms, a.mean_ms / f.mean_ms, "-",
                  "(first 100 queries, one round)");
    }
#endif
  }
  // The peak covers the whole process, so it includes the corpus and every engine built so far.
  std::printf("peak RSS of the run: %ld MB (all three engines)\n", rssMb());
#ifdef KVL_HAVE_SQLITE
  sqlite3_finalize(sel);
  sqlite3_close(db);
  std::filesystem::remove(sdb);
  // WAL mode leaves the -wal and -shm side files next to the database, so they are removed too.
  std::filesystem::remove(sdb + "-wal");
  std::filesystem::remove(sdb + "-shm");
#endif
#ifdef KVL_HAVE_XAPIAN
  std::filesystem::remove_all("bench/data/fts-xapian.db");
#endif
  return 0;
}
