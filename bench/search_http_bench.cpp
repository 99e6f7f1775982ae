// Search end to end through "_search" against the same searches made directly on the store,
// in one run: BM25 top-10 (two-term OR, then AND, then OR with the total counted as a search
// does by default), HNSW k-NN top-10, and hybrid BM25 + k-NN fused by reciprocal rank (k 60),
// top-10. For each: queries/s and p50/p99 latency of both
// sides, and the HTTP cost per query (the mean of "_search" minus the mean of the store call).
//
// Data: the first BENCH_SEARCH_DOCS (default 100,000) rows of bench/data/text.tsv (made by
// scripts/bench-data-text; the bench is skipped without it), BENCH_SEARCH_VECTORS (50,000)
// seeded Gaussian-mixture vectors of 128 dimensions (256 centres), and BENCH_SEARCH_HYBRID
// (20,000) text rows with 128-d vectors derived from their text (hashed TF-IDF, seeded
// projection, L2-normalised); the text rows again with the two halves of their words in two
// text fields, for bools whose text clauses score together. 1,000 queries of each kind, drawn
// with fixed seeds.
//
// Method: the server (KVL_BIN, default ../bin/korvanel beside this binary) runs pinned to
// CPU 0 and is loaded through "_bulk"; it is then stopped, its data directory copied, and
// restarted on the original while this process opens the copy through the engine (pinned to
// CPU 1). Both sides make the same ranking call, for ids and scores only: the HTTP bodies carry
// "track_total_hits": false (so the server's store query asks for the page, top 10, as the
// store side does; in the counted row both rank the top 10 and count the matches up to 10,000) and
// "_source": false (sources are not parsed or sent), and the k-NN ef comes from the index
// settings (100) on both sides; the store side then turns the page into hits as the search
// does (a search that shows no source reads no stored documents). The HTTP cost therefore
// holds the transport, the request and answer JSON, query parsing and planning. A last line
// gives the floor of that cost: one loopback round trip of the smallest request ("GET /"). After
// one untimed warm pass per side, BENCH_ROUNDS (3) rounds alternate the sides (A B A B ...); the
// table shows the medians of the per-round figures. One keep-alive connection, one query at a time.
// Both sides must return the same ten ids for the first 100 queries ("same ids").
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory_resource>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "http_common.h"

#include "engine/local.h"
#include "search/executor.h"
#include "store/zvec.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace zv = kvl::store;

namespace {

using kvl::bench::envSize;
using kvl::bench::freePort;
using kvl::bench::jsonText;
using kvl::bench::loadRows;
using kvl::bench::Row;
using kvl::bench::words;

constexpr int kDim = 128;
constexpr int kEf = 100;
constexpr size_t kQueries = 1000;
constexpr int32_t kPage = 10;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_http_bench: %s\n", what.c_str());
  std::exit(1);
}

void pinTo(int cpu) {
  if (std::thread::hardware_concurrency() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// ---- data ---------------------------------------------------------------------------------

// Two distinct words of 3+ letters of one document, drawn with a fixed seed.
std::vector<std::string> drawTextQueries(const std::vector<Row>& rows, size_t n) {
  std::mt19937_64 rng(20261214);
  std::vector<std::string> qs;
  while (qs.size() < n) {
    auto ws = words(rows[rng() % rows.size()].text);
    std::erase_if(ws, [](const std::string& w) {
      return w.size() < 3 || !std::all_of(w.begin(), w.end(), ::isalpha);
    });
    std::sort(ws.begin(), ws.end());
    ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
    if (ws.size() < 2) continue;
    const size_t i = rng() % ws.size(), j = rng() % ws.size();
    if (i != j) qs.push_back(ws[i] + " " + ws[j]);
  }
  return qs;
}

// The first and the second half of a row's words: the fields "a" and "b" of the index of two
// text fields.
std::pair<std::string, std::string> halves(const std::string& text) {
  const auto ws = words(text);
  std::string a, b;
  for (size_t i = 0; i < ws.size(); ++i) {
    std::string& to = i < ws.size() / 2 ? a : b;
    if (!to.empty()) to.push_back(' ');
    to += ws[i];
  }
  return {a, b};
}

// A word of a row's first half and one of its second (3+ letters each), so that both fields
// of a bool over the two halves can match one document.
std::vector<std::pair<std::string, std::string>> drawHalfPairs(const std::vector<Row>& rows,
                                                               size_t n) {
  std::mt19937_64 rng(20261217);
  std::vector<std::pair<std::string, std::string>> qs;
  auto pick = [&](const std::string& half, std::string& w) {
    auto ws = words(half);
    std::erase_if(ws, [](const std::string& x) {
      return x.size() < 3 || !std::all_of(x.begin(), x.end(), ::isalpha);
    });
    if (ws.empty()) return false;
    w = ws[rng() % ws.size()];
    return true;
  };
  while (qs.size() < n) {
    const auto [a, b] = halves(rows[rng() % rows.size()].text);
    std::string wa, wb;
    if (pick(a, wa) && pick(b, wb)) qs.emplace_back(wa, wb);
  }
  return qs;
}

std::vector<std::vector<float>> mixture(size_t n, uint64_t seed) {
  std::mt19937_64 rng(20260607);  // the centres are shared by documents and queries
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(256, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = 4 * g(rng);
  rng.seed(seed);
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  for (auto& v : out) {
    const auto& c = centres[rng() % centres.size()];
    for (int d = 0; d < kDim; ++d) v[d] = c[d] + g(rng);
  }
  return out;
}

// Hashed TF-IDF over 4,096 buckets, a seeded Gaussian projection, L2-normalised.
struct Embedder {
  static constexpr uint32_t kBuckets = 4096;
  std::vector<float> idf = std::vector<float>(kBuckets, 1.0f);
  std::vector<float> proj;

  static uint32_t bucket(const std::string& w) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : w) h = (h ^ c) * 1099511628211ull;
    return static_cast<uint32_t>(h % kBuckets);
  }
  explicit Embedder(const std::vector<Row>& rows) {
    std::vector<uint32_t> df(kBuckets);
    for (const auto& r : rows) {
      std::vector<uint32_t> seen;
      for (const auto& w : words(r.text)) seen.push_back(bucket(w));
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      for (auto b : seen) ++df[b];
    }
    for (uint32_t b = 0; b < kBuckets; ++b)
      idf[b] = std::log((1.0f + rows.size()) / (1.0f + df[b])) + 1.0f;
    std::mt19937 rng(20261214);
    std::normal_distribution<float> g;
    proj.resize(size_t{kBuckets} * kDim);
    for (auto& x : proj) x = g(rng);
  }
  std::vector<float> embed(const std::string& text) const {
    std::unordered_map<uint32_t, float> tf;
    for (const auto& w : words(text)) tf[bucket(w)] += 1.0f;
    std::vector<float> v(kDim, 0.0f);
    for (auto [b, f] : tf) {
      const float* row = &proj[size_t{b} * kDim];
      for (int d = 0; d < kDim; ++d) v[d] += f * idf[b] * row[d];
    }
    double n = 0;
    for (float x : v) n += double{x} * x;
    if (n > 0)
      for (auto& x : v) x = static_cast<float>(x / std::sqrt(n));
    else
      v[0] = 1.0f;
    return v;
  }
};

void jsonVector(std::string& out, const std::vector<float>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? "," : "", v[i]);
  out.push_back(']');
}

// ---- the server and a keep-alive client ------------------------------------------------------

struct Server {
  std::string bin, dir, log;
  int port = 0;
  pid_t pid = -1;

  void start() {
    port = freePort();
    std::vector<std::string> args = {bin, fmt::format("-Dkorvanel.config.server.port={}", port),
                                     "-Dkorvanel.config.server.host=127.0.0.1",
                                     "-Dkorvanel.config.data.dir=" + dir,
                                     "-Dkorvanel.config.server.api-key=none"};
    fs::remove(log);       // a restart must not see the last run's banner
    std::fflush(nullptr);  // or the child would write our buffered output again
    pid = fork();
    if (pid == 0) {
      pinTo(0);
      FILE* f = std::freopen(log.c_str(), "w", stdout);
      (void)f;
      dup2(STDOUT_FILENO, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& x : args) argv.push_back(x.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(log);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      if (all.find("listening on") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("the server did not start; see " + log);
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
  }
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Status and body of one request on the open connection.
  std::pair<int, std::string> request(std::string_view method, std::string_view path,
                                      std::string_view body,
                                      std::string_view type = "application/json") {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\n",
                                  method, path, type);
    req += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    req += body;
    for (size_t off = 0; off < req.size();) {
      const ssize_t n = send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) die("send");
      off += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buf_.substr(0, head_end);
    const int status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t len = 0;
    for (size_t p = 0; (p = head.find('\n', p)) != std::string::npos; ++p) {
      if (strncasecmp(head.c_str() + p + 1, "content-length:", 15) == 0)
        len = std::strtoull(head.c_str() + p + 16, nullptr, 10);
    }
    while (buf_.size() < head_end + 4 + len) fill();
    std::string out = buf_.substr(head_end + 4, len);
    buf_.erase(0, head_end + 4 + len);
    return {status, std::move(out)};
  }

 private:
  void fill() {
    char tmp[65536];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) die("connection closed");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_ = -1;
  std::string buf_;
};

void mustOk(const std::pair<int, std::string>& r, const char* what) {
  if (r.first != 200 && r.first != 201)
    die(fmt::format("{}: {} {}", what, r.first, r.second.substr(0, 300)));
}

void bulkLoad(Client& c, const std::string& index, size_t n,
              const std::function<void(std::string&, size_t)>& doc) {
  for (size_t i = 0; i < n;) {
    std::string body;
    for (size_t end = std::min(n, i + 1000); i < end; ++i) {
      body += fmt::format("{{\"index\":{{\"_index\":\"{}\",\"_id\":\"{}\"}}}}\n", index, i);
      doc(body, i);
      body.push_back('\n');
    }
    auto r = c.request("POST", "/_bulk", body, "application/x-ndjson");
    mustOk(r, "bulk");
    if (r.second.find("\"errors\":false") == std::string::npos) die("bulk item errors");
  }
  mustOk(c.request("POST", "/" + index + "/_refresh", ""), "refresh");
}

// ---- timing ----------------------------------------------------------------------------------

struct Figures {
  double qps = 0, mean_ms = 0, p50_ms = 0, p99_ms = 0;
};

Figures timeAll(size_t n, const std::function<void(size_t)>& run) {
  std::vector<double> ms(n);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    const auto t = Clock::now();
    run(i);
    ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
  const double total = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f;
  f.qps = static_cast<double>(n) / total;
  for (double x : ms) f.mean_ms += x;
  f.mean_ms /= static_cast<double>(n);
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[n / 2];
  f.p99_ms = ms[std::min(n - 1, n * 99 / 100)];
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures medianOf(const std::vector<Figures>& rounds) {
  auto pick = [&](double Figures::*m) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*m);
    return median(v);
  };
  return {pick(&Figures::qps), pick(&Figures::mean_ms), pick(&Figures::p50_ms),
          pick(&Figures::p99_ms)};
}

// One measurement: the HTTP body and the store call of query i.
struct Case {
  std::string name;
  std::string index;
  std::function<std::string(size_t)> body;
  std::function<zv::OwnedDocs(kvl::engine::local::IndexState&, size_t)> store;
};

}  // namespace

int main(int, char** argv) {
  const fs::path self = fs::absolute(argv[0]).parent_path();
  std::string bin =
      std::getenv("KVL_BIN") ? std::getenv("KVL_BIN") : (self / "../bin/korvanel").string();
  std::string src = std::getenv("KVL_SOURCE_DIR") ? std::getenv("KVL_SOURCE_DIR") : ".";
  const std::string corpus = src + "/bench/data/text.tsv";
  if (!fs::exists(corpus)) {
    std::printf("search_http_bench: no %s (run scripts/bench-data-text); skipped\n",
                corpus.c_str());
    return 0;
  }
  if (!fs::exists(bin)) die("no server binary at " + bin + " (set KVL_BIN)");
  const size_t n_text = envSize("BENCH_SEARCH_DOCS", 100000);
  const size_t n_vec = envSize("BENCH_SEARCH_VECTORS", 50000);
  const size_t n_hyb = envSize("BENCH_SEARCH_HYBRID", 20000);
  const int rounds = static_cast<int>(std::max<size_t>(1, envSize("BENCH_ROUNDS", 3)));

  const auto rows = loadRows(corpus, std::max(n_text, n_hyb));
  const auto text_queries = drawTextQueries(rows, kQueries);
  const auto vectors = mixture(n_vec, 1);
  const auto vector_queries = mixture(kQueries, 2);
  const std::vector<Row> hyb_rows(rows.begin(), rows.begin() + std::min(n_hyb, rows.size()));
  const Embedder emb(hyb_rows);
  std::vector<std::vector<float>> hyb_queries;
  for (const auto& q : drawTextQueries(hyb_rows, kQueries)) hyb_queries.push_back(emb.embed(q));
  const auto hyb_texts = drawTextQueries(hyb_rows, kQueries);
  const std::vector<Row> text_rows(rows.begin(), rows.begin() + std::min(n_text, rows.size()));
  const auto half_pairs = drawHalfPairs(text_rows, kQueries);

  utsname u{};
  uname(&u);
  std::printf(
      "search_http_bench: %zu text rows, %zu vectors, %zu hybrid rows, %zu queries each; %u CPUs; "
      "kernel %s\n",
      std::min(n_text, rows.size()), n_vec, hyb_rows.size(), kQueries,
      std::thread::hardware_concurrency(), u.release);
  pinTo(1);
  // The store side runs with the server's allocator settings, so that neither side pays for
  // heap trimming the other does not.
  (void)mallopt(M_TRIM_THRESHOLD, 16 << 20);
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);

  const fs::path work = fs::temp_directory_path() / fmt::format("kvl-search-bench-{}", getpid());
  fs::create_directories(work);
  Server srv{.bin = bin, .dir = (work / "data").string(), .log = (work / "server.log").string()};
  srv.start();
  const auto t_load = Clock::now();
  {
    Client c(srv.port);
    const std::string settings =
        fmt::format(R"("settings":{{"index":{{"knn.algo_param.ef_search":{}}}}})", kEf);
    const std::string hnsw =
        R"("method":{"name":"hnsw","space_type":"SPACE","parameters":{"m":16,"ef_construction":100}})";
    auto vecField = [&](std::string_view space) {
      std::string m = hnsw;
      m.replace(m.find("SPACE"), 5, space);
      return fmt::format(R"("emb":{{"type":"knn_vector","dimension":{},{}}})", kDim, m);
    };
    mustOk(
        c.request(
            "PUT", "/text",
            "{" + settings +
                R"(,"mappings":{"properties":{"source":{"type":"keyword"},"length":{"type":"integer"},"text":{"type":"text"}}}})"),
        "create text");
    mustOk(c.request("PUT", "/vec",
                     "{" + settings + R"(,"mappings":{"properties":{)" + vecField("l2") + "}}}"),
           "create vec");
    mustOk(c.request("PUT", "/two",
                     R"({"mappings":{"properties":{"a":{"type":"text"},"b":{"type":"text"}}}})"),
           "create two");
    mustOk(c.request("PUT", "/hyb",
                     "{" + settings + R"(,"mappings":{"properties":{"text":{"type":"text"},)" +
                         vecField("innerproduct") + "}}}"),
           "create hyb");
    bulkLoad(c, "text", std::min(n_text, rows.size()), [&](std::string& out, size_t i) {
      out += fmt::format(R"({{"source":"{}","length":{},"text":)", rows[i].source, rows[i].length);
      jsonText(out, rows[i].text);
      out.push_back('}');
    });
    bulkLoad(c, "two", text_rows.size(), [&](std::string& out, size_t i) {
      const auto [a, b] = halves(text_rows[i].text);
      out += "{\"a\":";
      jsonText(out, a);
      out += ",\"b\":";
      jsonText(out, b);
      out.push_back('}');
    });
    bulkLoad(c, "vec", n_vec, [&](std::string& out, size_t i) {
      out += "{\"emb\":";
      jsonVector(out, vectors[i]);
      out.push_back('}');
    });
    bulkLoad(c, "hyb", hyb_rows.size(), [&](std::string& out, size_t i) {
      out += "{\"text\":";
      jsonText(out, hyb_rows[i].text);
      out += ",\"emb\":";
      jsonVector(out, emb.embed(hyb_rows[i].text));
      out.push_back('}');
    });
  }
  std::printf("loaded through _bulk in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t_load).count());
  srv.stop();
  // The store side reads a copy: the server keeps its own directory locked.
  fs::copy(work / "data", work / "copy", fs::copy_options::recursive);
  srv.start();

  if (!zv::initialize(zv::GlobalOptions{})) die("zvec initialize");
  auto eng = kvl::engine::local::Engine::init((work / "copy").string());
  if (!eng) die("engine open");

  // Rankings are read for ids and scores only, as the search reads them.
  const std::span<const std::string_view> ids_only{};
  auto query = [&](kvl::engine::local::IndexState& st, const zv::QuerySpec& q) {
    auto r = st.coll.query(q);
    if (!r) die("store query: " + r.error().text);
    return std::move(*r);
  };
  // `counted`: the request leaves "track_total_hits" at its default, so the server counts the
  // matches up to 10,000 beside ranking the page, and the store side does the same.
  auto textBody = [&](std::string_view op, bool counted = false) {
    return [&text_queries, op, counted](size_t i) {
      return fmt::format(
          R"({{{}"_source":false,"query":{{"match":{{"text":{{"query":"{}","operator":"{}"}}}}}}}})",
          counted ? "" : R"("track_total_hits":false,)", text_queries[i], op);
    };
  };
  auto textStore = [&](zv::FtsOperator op, int32_t count_to = 0) {
    return [&, op, count_to](kvl::engine::local::IndexState& st, size_t i) {
      const zv::QuerySpec spec{.field = "text",
                               .match_string = text_queries[i],
                               .output_fields = ids_only,
                               .topk = kPage,
                               .fts_operator = op};
      auto page = query(st, spec);
      if (count_to > 0 && page.count() == static_cast<size_t>(kPage)) {
        if (auto n = st.coll.count(spec, static_cast<uint64_t>(count_to)); !n)
          die("store count: " + n.error().text);
      }
      return page;
    };
  };
  std::vector<Case> cases;
  cases.push_back({"3 BM25 top-10, OR", "text", textBody("or"), textStore(zv::FtsOperator::or_op)});
  cases.push_back(
      {"3 BM25 top-10, AND", "text", textBody("and"), textStore(zv::FtsOperator::and_op)});
  cases.push_back({"3 BM25 top-10, OR, total to 10k", "text", textBody("or", true),
                   textStore(zv::FtsOperator::or_op, 10000)});
  // Bools whose text clauses all score: must and should on one field (one query string there,
  // the should part optional), and must with must or should on two fields (one multi-query
  // whose legs' scores the store adds).
  auto split = [&](size_t i) {
    const std::string& q = text_queries[i];
    const size_t sp = q.find(' ');
    return std::pair{q.substr(0, sp), q.substr(sp + 1)};
  };
  cases.push_back(
      {"3 bool must + should, 1 field", "text",
       [&](size_t i) {
         const auto [w1, w2] = split(i);
         return fmt::format(
             R"({{"track_total_hits":false,"_source":false,"query":{{"bool":{{"must":{{"match":{{"text":"{}"}}}},"should":{{"match":{{"text":"{}"}}}}}}}}}})",
             w1, w2);
       },
       [&](kvl::engine::local::IndexState& st, size_t i) {
         const auto [w1, w2] = split(i);
         const std::string qs = fmt::format("+({}) ({})", w1, w2);
         return query(
             st, {.field = "text", .query_string = qs, .output_fields = ids_only, .topk = kPage});
       }});
  auto twoFields = [&](std::string_view second, std::vector<uint16_t> groups) {
    return Case{
        fmt::format("3 bool must + {}, 2 fields", second), "two",
        [&, second](size_t i) {
          const std::string a = fmt::format(R"({{"match":{{"a":"{}"}}}})", half_pairs[i].first);
          const std::string b = fmt::format(R"({{"match":{{"b":"{}"}}}})", half_pairs[i].second);
          const std::string clauses = second == "must"
                                          ? fmt::format(R"("must":[{},{}])", a, b)
                                          : fmt::format(R"("must":{},"should":{})", a, b);
          return fmt::format(
              R"({{"track_total_hits":false,"_source":false,"query":{{"bool":{{{}}}}}}})", clauses);
        },
        [&, groups](kvl::engine::local::IndexState& st, size_t i) {
          const zv::SubSpec subs[] = {{.field = "a", .match_string = half_pairs[i].first},
                                      {.field = "b", .match_string = half_pairs[i].second}};
          const double weights[] = {1.0, 1.0};
          auto r = st.coll.multiQuery({.subs = subs,
                                       .weights = weights,
                                       .sum_groups = groups,
                                       .output_fields = ids_only,
                                       .topk = kPage});
          if (!r) die("store multi-query: " + r.error().text);
          return std::move(*r);
        }};
  };
  cases.push_back(twoFields("must", {1, 2}));
  cases.push_back(twoFields("should", {1, 0}));
  cases.push_back(
      {"6 HNSW top-10, ef 100", "vec",
       [&](size_t i) {
         std::string b =
             R"({"track_total_hits":false,"_source":false,"query":{"knn":{"emb":{"vector":)";
         jsonVector(b, vector_queries[i]);
         return b + R"(,"k":10}}}})";
       },
       [&](kvl::engine::local::IndexState& st, size_t i) {
         return query(st, {.vector = vector_queries[i],
                           .field = "emb",
                           .output_fields = ids_only,
                           .topk = 10,
                           .ef = kEf});
       }});
  cases.push_back(
      {"8 hybrid BM25 + k-NN, RRF 60", "hyb",
       [&](size_t i) {
         std::string b =
             R"({"track_total_hits":false,"_source":false,"query":{"hybrid":{"queries":[{"match":{"text":")";
         b += hyb_texts[i] + R"("}},{"knn":{"emb":{"vector":)";
         jsonVector(b, hyb_queries[i]);
         return b + "}}}]}}}";
       },
       [&](kvl::engine::local::IndexState& st, size_t i) {
         const zv::SubSpec subs[] = {{.field = "text", .match_string = hyb_texts[i]},
                                     {.field = "emb", .vector = hyb_queries[i]}};
         auto r = st.coll.multiQuery({.subs = subs, .output_fields = ids_only, .topk = 10});
         if (!r) die("store multi-query: " + r.error().text);
         return std::move(*r);
       }});

  Client c(srv.port);
  std::printf("\n%-30s %12s %12s %9s %9s %9s %9s %10s %9s\n", "measurement", "http q/s",
              "store q/s", "http p50", "http p99", "store p50", "store p99", "http cost",
              "same ids");
  for (const Case& k : cases) {
    auto st = eng->get()->acquire(k.index);
    if (!st) die("acquire " + k.index);
    // Full-text indexes may be built on first use; neither side should time that.
    if (k.index == "two") {
      eng->get()->ensureFtsCol(**st, "a");
      eng->get()->ensureFtsCol(**st, "b");
    } else if (k.index != "vec") {
      eng->get()->ensureFtsCol(**st, "text");
    }
    std::vector<std::string> bodies(kQueries);
    for (size_t i = 0; i < kQueries; ++i) bodies[i] = k.body(i);
    auto http = [&](size_t i) {
      auto r = c.request("POST", "/" + k.index + "/_search", bodies[i]);
      if (r.first != 200)
        die(k.name + ": " + std::to_string(r.first) + " " + r.second.substr(0, 300));
    };
    // The ranking call, then the page as the search takes it.
    auto store = [&](size_t i) {
      std::pmr::monotonic_buffer_resource mr;
      auto docs = k.store(**st, i);
      std::pmr::vector<kvl::search::executor::Match> page(&mr);
      const size_t n = std::min<size_t>(docs.count(), kPage);
      for (size_t d = 0; d < n; ++d) {
        page.emplace_back(kvl::search::executor::Match{
            .id = docs.at(d).pk(mr).value_or(""),
            .score = docs.at(d).score(),
            .keys = std::pmr::vector<kvl::search::executor::SortKey>(&mr),
            .ord = d});
      }
      if (page.size() != n) die("page");
    };
    // Both sides must do the same work: the same ten ids, in the same order.
    size_t same = 0;
    constexpr size_t kChecked = 100;
    for (size_t i = 0; i < kChecked; ++i) {
      std::string want;
      std::pmr::monotonic_buffer_resource mr;
      auto docs = k.store(**st, i);
      for (size_t d = 0; d < std::min<size_t>(docs.count(), kPage); ++d)
        want += fmt::format("\"_id\":\"{}\",", docs.at(d).pk(mr).value_or(""));
      std::string got;
      const std::string answer = c.request("POST", "/" + k.index + "/_search", bodies[i]).second;
      for (size_t p = 0; (p = answer.find("\"_id\":\"", p)) != std::string::npos;) {
        const size_t e = answer.find('"', p + 7);
        got += answer.substr(p, e - p + 1) + ",";
        p = e;
      }
      same += got == want;
    }
    timeAll(kQueries, http);  // warm passes
    timeAll(kQueries, store);
    std::vector<Figures> h, s;
    for (int r = 0; r < rounds; ++r) {
      h.push_back(timeAll(kQueries, http));
      s.push_back(timeAll(kQueries, store));
    }
    st->reset();
    const Figures hm = medianOf(h), sm = medianOf(s);
    std::printf("%-30s %12.0f %12.0f %8.3fms %8.3fms %8.3fms %8.3fms %8.3fms %5zu/%zu\n",
                k.name.c_str(), hm.qps, sm.qps, hm.p50_ms, hm.p99_ms, sm.p50_ms, sm.p99_ms,
                hm.mean_ms - sm.mean_ms, same, kChecked);
  }
  // The floor under every HTTP cost above: a request the server answers without work.
  auto ping = [&](size_t) {
    if (c.request("GET", "/", "").first != 200) die("GET /");
  };
  timeAll(kQueries, ping);
  std::vector<Figures> p;
  for (int r = 0; r < rounds; ++r) p.push_back(timeAll(kQueries, ping));
  const Figures pm = medianOf(p);
  std::printf("%-30s %12.0f %12s %8.3fms %8.3fms %9s %9s %8.3fms\n", "loopback round trip, GET /",
              pm.qps, "-", pm.p50_ms, pm.p99_ms, "-", "-", pm.mean_ms);
  srv.stop();
  fs::remove_all(work);
  return 0;
}
