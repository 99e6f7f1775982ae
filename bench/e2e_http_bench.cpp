// The server as a user sees it, against the best single-purpose libraries run in this process,
// in one run, on the same data: one table row per measurement.
//
//   0   bare round trip: "GET /" on the bench's connection vs a loopback TCP echo in this
//       process, requests/s (shown, never judged)
//   1   "_bulk" ingest of the text rows (1,000 documents a request) vs SQLite FTS5 (WAL,
//       synchronous NORMAL, 1,000 rows a transaction), documents/s
//   3   BM25 two-term OR top-10, default request (total counted to 10,000), vs Xapian top-10
//   3   the same with "track_total_hits": false
//   3   BM25 two-term AND top-10 ("operator":"and"), default request, vs Xapian OP_AND
//   5   the OR query with a keyword filter (bool must match + filter term) vs Xapian OP_FILTER
//   4   filter-only, 10,000 ids (term, range, then both) vs a SQLite table of id, source and
//       length with B-tree indexes on source and on length (no ANALYZE)
//   6   HNSW build through "_bulk" (m 16, ef_construction 100) vs hnswlib single-threaded
//   6   k-NN top-10 QPS at the lowest ef reaching recall@10 0.95 on each side, vs hnswlib
//   7   filtered k-NN at 1% (term) and 10% (range) selectivity, QPS, vs an exact scan of the
//       matching vectors; each with the filter in the knn clause and as bool must knn + filter,
//       at the server's default ef and at row 6's ef
//   10  reopen after a clean shutdown to the first BM25 answer vs a sequential read of the files
//
// Method: the server (KVL_BIN, default ../bin/korvanel beside this binary) runs pinned to CPU 0;
// this process drives it from CPU 1 over one keep-alive connection with every request body built
// before the clock starts, and moves itself to CPU 0 to run the peers, so both sides get the
// same core (BENCH_CPUS="4,5" picks two other cores). The driver sleeps in recv for each answer,
// as ordinary clients do: that figure is the verdict. A second figure of every query row comes
// from the same requests with a driver that polls for the answer instead (the server's side of
// the round trip without the kernel's wake-up of the client); it is shown, never judged.
// Each measurement has one untimed warm pass per side, then BENCH_ROUNDS (3) rounds alternating
// the sides (A B A B A B, the polling pass beside A); the table shows the medians, the median of
// the per-round ratios and their range. Builds and reopens are timed once per round as well,
// except the HNSW build (once: it dominates the run); they have no polling figure.
// After each timed load (row 1) the server optimises the index and is left until it is idle,
// untimed, so that the work a load leaves behind falls in no other side's round.
//
// Row 0 is the round trip every short row pays and its in-process peer does not. "GET /" is the
// least work the server does for a request; the peer is the same kernel round trip with no
// server: a thread of this process on the server's CPU that sleeps in recv and sends back as
// many bytes as the answer to "GET /", to a client on the driver's CPU that sleeps in recv. The
// server can beat it: between the requests of a connection that asks back to back it waits on
// the CPU for a while, where the echo thread sleeps and has to be woken.
// After the vector rows a block splits one request into stages, in medians of the single
// requests of the timed passes (microseconds), for row 6's k-NN and each row-7 query at row 6's
// ef: the round trip with either client; row 0's bare round trips; the server's "plan" and
// "execute" stages, from the same bodies sent again with "?trace=true" (a traced search also
// reads the stored documents in a "fetch_sources" stage that an untraced `_source:false` one
// skips; it is left out); the rest of the polling round trip (parsing the body, routing,
// rendering); the client's wake-up (blocking - polling); and one call of the peer.
//
// Before and after: with KVL_BIN_BEFORE (another build of the server, say main's before a
// change), row 1 also loads the rows through a second server started from that binary, on the
// same core and in the same rounds (ours, the peer, the other build), and adds two lines: that
// build against the same peer figures, and this build against that one.
//
// Data: bench/data/text.tsv (scripts/bench-data-text; skipped without it), the first
// BENCH_E2E_DOCS rows (default all, about 1.15M); BENCH_E2E_VECTORS (200,000) seeded
// Gaussian-mixture vectors of 128 dimensions (256 centres) and 1,000 queries with exact top-10
// ground truth computed here. For quick runs: BENCH_E2E_DOCS=100000 BENCH_E2E_VECTORS=20000;
// BENCH_E2E_ROWS (say "3,5") runs only the rows named (the text index is still loaded; the
// breakdown's bare figures need row 0 named too).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "http_common.h"

#ifdef KVL_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef KVL_HAVE_XAPIAN
#include <xapian.h>
#endif
#ifdef KVL_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using kvl::bench::envSize;
using kvl::bench::freePort;
using kvl::bench::jsonText;
using kvl::bench::loadRows;
using kvl::bench::Row;
using kvl::bench::words;

constexpr int kDim = 128;
constexpr size_t kQueries = 1000;
constexpr int kBulk = 1000;
// Round trips a pass of row 0: each costs tens of microseconds, so more of them than queries.
constexpr size_t kBareTrips = 5000;

// Stopped and removed on the way out of a failed run.
pid_t g_server = -1;
pid_t g_server_before = -1;  // KVL_BIN_BEFORE's, while row 1 runs
std::string g_work;
// Whether the client polls for answers (the second column) rather than sleeping in recv.
bool g_poll = false;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_http_bench: %s\n", what.c_str());
  for (pid_t pid : {g_server, g_server_before}) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // The servers' last words go with the verdict: the work directory is removed below.
  for (const char* name : {"server.log", "server-before.log"}) {
    std::ifstream in(fs::path(g_work) / name);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(std::move(line));
      if (tail.size() > 20) tail.pop_front();
    }
    for (const auto& line : tail) std::fprintf(stderr, "  %s: %s\n", name, line.c_str());
  }
  std::error_code ec;
  if (!g_work.empty()) fs::remove_all(g_work, ec);
  std::exit(1);
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds a process has used (user and system), from /proc; 0 when it cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n)
    if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits (untimed) until a server has finished the work a load left behind: it has used under
// 2 % of a core for two seconds running, or three minutes have passed. Without it, a store's
// flush after a load lands in the next side's timed round on the shared core.
void settle(pid_t pid) {
  const auto t0 = Clock::now();
  int quiet = 0;
  for (double last = cpuSeconds(pid); quiet < 4 && secondsSince(t0) < 180;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = cpuSeconds(pid);
    quiet = now - last < 0.01 ? quiet + 1 : 0;
    last = now;
  }
}

// The server owns CPU 0; the driver sits on CPU 1 and visits CPU 0 to run a peer. BENCH_CPUS
// ("4,5") picks two other cores when another job already holds 0 and 1.
int benchCpu(int which) {
  static const std::pair<int, int> cpus = [] {
    std::pair<int, int> p{0, 1};
    if (const char* e = std::getenv("BENCH_CPUS")) std::sscanf(e, "%d,%d", &p.first, &p.second);
    return p;
  }();
  return which == 0 ? cpus.first : cpus.second;
}
void pinTo(int which) {
  const int cpu = benchCpu(which);
  if (std::thread::hardware_concurrency() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}
struct OnServerCore {
  OnServerCore() { pinTo(0); }
  ~OnServerCore() { pinTo(1); }
  OnServerCore(const OnServerCore&) = delete;
  OnServerCore& operator=(const OnServerCore&) = delete;
};

// ---- data ---------------------------------------------------------------------------------

// Two distinct words of 3+ letters of one document, drawn with a fixed seed.
std::vector<std::pair<std::string, std::string>> drawTextQueries(const std::vector<Row>& rows) {
  std::mt19937_64 rng(20261214);
  std::vector<std::pair<std::string, std::string>> qs;
  while (qs.size() < kQueries) {
    auto ws = words(rows[rng() % rows.size()].text);
    std::erase_if(ws, [](const std::string& w) {
      return w.size() < 3 || !std::all_of(w.begin(), w.end(), ::isalpha);
    });
    std::sort(ws.begin(), ws.end());
    ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
    if (ws.size() < 2) continue;
    const size_t i = rng() % ws.size(), j = rng() % ws.size();
    if (i != j) qs.emplace_back(ws[i], ws[j]);
  }
  return qs;
}

// Row-major n x kDim.
std::vector<float> mixture(size_t n, uint64_t seed) {
  std::mt19937_64 rng(20260607);  // the centres are shared by documents and queries
  std::normal_distribution<float> g;
  std::vector<float> centres(256 * kDim);
  for (auto& x : centres) x = 4 * g(rng);
  rng.seed(seed);
  std::vector<float> out(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[(rng() % 256) * kDim];
    for (int d = 0; d < kDim; ++d) out[i * kDim + d] = c[d] + g(rng);
  }
  return out;
}

float l2(const float* a, const float* b) {
  float s = 0;
  for (int d = 0; d < kDim; ++d) s += (a[d] - b[d]) * (a[d] - b[d]);
  return s;
}

// Exact top-10 (vector numbers) of every query among the vectors `among` (all when empty).
std::vector<std::vector<uint32_t>> exactTop10(const std::vector<float>& base,
                                              const std::vector<float>& queries,
                                              const std::vector<uint32_t>& among) {
  const size_t n = base.size() / kDim;
  std::vector<std::vector<uint32_t>> gt(queries.size() / kDim);
  std::vector<std::pair<float, uint32_t>> all;
  for (size_t q = 0; q < gt.size(); ++q) {
    all.clear();
    auto take = [&](uint32_t i) { all.emplace_back(l2(&base[i * kDim], &queries[q * kDim]), i); };
    if (among.empty()) {
      for (uint32_t i = 0; i < n; ++i) take(i);
    } else {
      for (uint32_t i : among) take(i);
    }
    const size_t k = std::min<size_t>(10, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end());
    for (size_t i = 0; i < k; ++i) gt[q].push_back(all[i].second);
  }
  return gt;
}

void jsonVector(std::string& out, const float* v) {
  out.push_back('[');
  for (int i = 0; i < kDim; ++i) out += fmt::format("{}{}", i ? "," : "", v[i]);
  out.push_back(']');
}

// ---- the server and a keep-alive client ------------------------------------------------------

class Client {
 public:
  explicit Client(int port) {
    if (!tryConnect(port)) die("connect");
  }
  Client() = default;
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool tryConnect(int port) {
    port_ = port;
    if (fd_ >= 0) close(fd_);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buf_.clear();
    return true;
  }

  // Status and body of one request; status 0 when the connection went away. The server
  // closes connections left idle (while a peer builds its index, say): one fresh connection
  // is tried before giving up.
  std::pair<int, std::string> request(std::string_view method, std::string_view path,
                                      std::string_view body,
                                      std::string_view type = "application/json") {
    auto r = requestOnce(method, path, body, type);
    if (r.first == 0 && port_ > 0 && tryConnect(port_)) r = requestOnce(method, path, body, type);
    return r;
  }

  // The bytes request() sends.
  static std::string requestText(std::string_view method, std::string_view path,
                                 std::string_view body,
                                 std::string_view type = "application/json") {
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
        method, path, type, body.size());
    req += body;
    return req;
  }
  // Head and body of the last answer, in bytes on the wire.
  size_t lastAnswerBytes() const { return last_answer_bytes_; }

 private:
  std::pair<int, std::string> requestOnce(std::string_view method, std::string_view path,
                                          std::string_view body, std::string_view type) {
    const std::string req = requestText(method, path, body, type);
    for (size_t off = 0; off < req.size();) {
      const ssize_t n = send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return {0, ""};
      off += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, ""};
    const std::string head = buf_.substr(0, head_end);
    const int status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t len = 0;
    for (size_t p = 0; (p = head.find('\n', p)) != std::string::npos; ++p) {
      if (strncasecmp(head.c_str() + p + 1, "content-length:", 15) == 0)
        len = std::strtoull(head.c_str() + p + 16, nullptr, 10);
    }
    while (buf_.size() < head_end + 4 + len)
      if (!fill()) return {0, ""};
    std::string out = buf_.substr(head_end + 4, len);
    buf_.erase(0, head_end + 4 + len);
    last_answer_bytes_ = head_end + 4 + len;
    return {status, std::move(out)};
  }

  // Blocks in recv, as ordinary clients do, unless g_poll is set: then it polls for the
  // answer for up to a millisecond before blocking, which spares the kernel's wake-up of the
  // driver (tens of microseconds on these virtual machines).
  bool fill() {
    char tmp[1 << 16];
    if (g_poll) {
      const auto t0 = Clock::now();
      do {
        const ssize_t n = recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n > 0) {
          buf_.append(tmp, static_cast<size_t>(n));
          return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      } while (Clock::now() - t0 < std::chrono::milliseconds(1));
    }
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
  size_t last_answer_bytes_ = 0;
};

// The kernel's share of a round trip, without any server: a thread on the server's CPU that
// sleeps in recv and answers every request of `request_bytes` with `answer_bytes` of filler,
// over loopback TCP, to a client that sleeps in recv for the whole answer.
class EchoPeer {
 public:
  EchoPeer(size_t request_bytes, size_t answer_bytes)
      : request_bytes_(request_bytes), answer_(answer_bytes, 'x') {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("echo peer: listen");
    thread_ = std::thread([this, lfd] {
      pinTo(0);
      const int fd = accept(lfd, nullptr, nullptr);
      close(lfd);
      if (fd < 0) return;
      noDelay(fd);
      serve(fd);
      close(fd);
    });
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("echo peer: connect");
    noDelay(fd_);
  }
  ~EchoPeer() {
    close(fd_);  // the serving thread reads the end of the stream and returns
    thread_.join();
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  void roundTrip(std::string_view request) {
    if (!sendAll(fd_, request)) die("echo peer: send");
    char tmp[1 << 16];
    for (size_t got = 0; got < answer_.size();) {
      const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) die("echo peer: recv");
      got += static_cast<size_t>(n);
    }
  }

 private:
  static void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static bool sendAll(int fd, std::string_view bytes) {
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // One answer for every whole request read; a request split over reads waits for its rest.
  void serve(int fd) const {
    char tmp[1 << 16];
    size_t pending = 0;
    while (true) {
      const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      for (pending += static_cast<size_t>(n); pending >= request_bytes_; pending -= request_bytes_)
        if (!sendAll(fd, answer_)) return;
    }
  }

  size_t request_bytes_;
  std::string answer_;
  int fd_ = -1;
  std::thread thread_;
};

std::string mustOk(std::pair<int, std::string> r, std::string_view what) {
  if (r.first != 200 && r.first != 201)
    die(fmt::format("{}: {} {}", what, r.first, r.second.substr(0, 300)));
  return std::move(r.second);
}

struct Server {
  std::string bin, dir, log;
  int port = 0;
  pid_t pid = -1;

  void spawn() {
    port = freePort();
    std::vector<std::string> args = {bin, fmt::format("-Dkorvanel.config.server.port={}", port),
                                     "-Dkorvanel.config.server.host=127.0.0.1",
                                     "-Dkorvanel.config.data.dir=" + dir,
                                     "-Dkorvanel.config.server.api-key=none"};
    std::fflush(nullptr);  // or the child would write our buffered output again
    pid = fork();
    if (pid == 0) {
      pinTo(0);
      FILE* f = std::freopen(log.c_str(), "a", stdout);
      (void)f;
      dup2(STDOUT_FILENO, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& x : args) argv.push_back(x.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    g_server = pid;
  }
  // Starts the server and waits until `probe` (a search body on `index`) answers 200 with a
  // hit, or until "GET /" answers when no probe is given. Gives the seconds from the spawn.
  double start(const std::string& index = "", const std::string& probe = "") {
    const auto t0 = Clock::now();
    spawn();
    Client c;
    while (secondsSince(t0) < 600) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) die("the server exited; see " + log);
      if (!c.tryConnect(port)) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      while (true) {
        auto r = probe.empty() ? c.request("GET", "/", "")
                               : c.request("POST", "/" + index + "/_search", probe);
        if (r.first == 0) break;
        if (r.first == 200 && (probe.empty() || r.second.find("\"_id\"") != std::string::npos))
          return secondsSince(t0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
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

std::vector<std::string> bulkBodies(const std::string& index, size_t n,
                                    const std::function<void(std::string&, size_t)>& doc) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n;) {
    std::string body;
    for (size_t end = std::min(n, i + kBulk); i < end; ++i) {
      body += fmt::format(R"({{"index":{{"_index":"{}","_id":"{}"}}}})", index, i);
      body.push_back('\n');
      doc(body, i);
      body.push_back('\n');
    }
    out.push_back(std::move(body));
  }
  return out;
}

void sendBulk(Client& c, const std::vector<std::string>& bodies) {
  for (const auto& b : bodies) {
    auto r = mustOk(c.request("POST", "/_bulk", b, "application/x-ndjson"), "bulk");
    if (r.find("\"errors\":false") == std::string::npos)
      die("bulk item errors: " + r.substr(0, 300));
  }
}

// Document ids of a search answer, in order.
std::vector<std::string> answerIds(const std::string& answer) {
  std::vector<std::string> ids;
  for (size_t p = 0; (p = answer.find("\"_id\":\"", p)) != std::string::npos;) {
    const size_t e = answer.find('"', p + 7);
    ids.push_back(answer.substr(p + 7, e - p - 7));
    p = e;
  }
  return ids;
}

// ---- timing and the table ----------------------------------------------------------------------

struct Table {
  struct Line {
    std::string what, unit;
    double ours, polled, peer, ratio, lo, hi;
    std::string targets;
  };
  std::vector<Line> lines;

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  // `ours` (the blocking client's), `polled` (the polling client's; empty when not measured)
  // and `peer` hold one figure per round; the ratio is ours / peer per round.
  void add(std::string what, std::string unit, const std::vector<double>& ours,
           const std::vector<double>& polled, const std::vector<double>& peer,
           std::string targets) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i)
      r.push_back(peer[i] > 0 ? ours[i] / peer[i] : 0);
    const auto [lo, hi] = r.empty() ? std::pair{0.0, 0.0}
                                    : std::pair{*std::min_element(r.begin(), r.end()),
                                                *std::max_element(r.begin(), r.end())};
    lines.push_back({std::move(what), std::move(unit), median(ours),
                     polled.empty() ? std::nan("") : median(polled), median(peer), median(r), lo,
                     hi, std::move(targets)});
    print(lines.back());
  }
  void add(std::string what, std::string unit, const std::vector<double>& ours,
           const std::vector<double>& peer, std::string targets) {
    add(std::move(what), std::move(unit), ours, {}, peer, std::move(targets));
  }
  static void print(const Line& l) {
    const std::string polled = std::isnan(l.polled) ? "-" : fmt::format("{:.3f}", l.polled);
    std::printf("%-62s %10.3f %10s %10.3f %-8s %6.2fx %6.2f-%-6.2f %s\n", l.what.c_str(), l.ours,
                polled.c_str(), l.peer, l.unit.c_str(), l.ratio, l.lo, l.hi, l.targets.c_str());
    std::fflush(stdout);
  }
  static void header() {
    std::printf("%-62s %10s %10s %10s %-8s %7s %13s %s\n", "measurement (server over HTTP vs peer)",
                "ours", "ours/poll", "peer", "unit", "ratio", "ratio range", "pass / world-class");
  }
};

// Mean milliseconds per call of `run(i)` over the queries. With `laps`, also the microseconds
// of each call: one clock read between calls, so the mean is timed as without.
double meanMs(size_t n, std::vector<double>* laps, const std::function<void(size_t)>& run) {
  if (laps != nullptr) laps->reserve(laps->size() + n);
  const auto t0 = Clock::now();
  if (laps == nullptr) {
    for (size_t i = 0; i < n; ++i) run(i);
  } else {
    auto t = t0;
    for (size_t i = 0; i < n; ++i) {
      run(i);
      const auto now = Clock::now();
      laps->push_back(std::chrono::duration<double, std::micro>(now - t).count());
      t = now;
    }
  }
  return secondsSince(t0) * 1000.0 / static_cast<double>(n);
}
double meanMs(size_t n, const std::function<void(size_t)>& run) {
  return meanMs(n, nullptr, run);
}

// Median of the figures that are numbers; NaN when there are none.
double medianOf(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return std::nan("");
  const auto mid = v.begin() + static_cast<long>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The single calls of a row measured with alternatePolled, one list a pass and side, for the
// per-request breakdown: a pass's mean cannot tell a steady cost from a few slow answers.
struct Laps {
  std::vector<std::vector<double>> blocking, polling, peer;

  // The list our side's next pass fills, by the client's mode.
  std::vector<double>* ours() { return &(g_poll ? polling : blocking).emplace_back(); }
  std::vector<double>* theirs() { return &peer.emplace_back(); }
  // Median microseconds of one call over the timed passes: each side's first pass is the
  // untimed warm one.
  static double median(const std::vector<std::vector<double>>& passes) {
    std::vector<double> all;
    for (size_t i = 1; i < passes.size(); ++i)
      all.insert(all.end(), passes[i].begin(), passes[i].end());
    return medianOf(std::move(all));
  }
};

// Sum of the "took_us" of the trace stages named `stage` in a traced search answer; NaN when
// the answer has none.
double stageUs(const std::string& answer, std::string_view stage) {
  const size_t list = answer.find("\"stages\":[");
  if (list == std::string::npos) return std::nan("");
  const std::string key = fmt::format("{{\"stage\":\"{}\"", stage);
  double sum = 0;
  bool seen = false;
  for (size_t p = list; (p = answer.find(key, p)) != std::string::npos; p += key.size()) {
    const size_t took = answer.find("\"took_us\":", p);
    if (took == std::string::npos) break;
    sum += std::strtod(answer.c_str() + took + 10, nullptr);
    seen = true;
  }
  return seen ? sum : std::nan("");
}

// Where one request's time goes, medians in microseconds; NaN for what was not measured.
struct Breakdown {
  std::string what;
  double blocking, polling;            // the row's round trips
  double bare_blocking, bare_polling;  // row 0's
  double plan, execute;                // the server's own stages
  double peer;                         // one call of the in-process peer
};

// One line per measured row: what is left of the polling round trip after the bare one and
// the server's search stages is the rest of the server's work on the request.
void printBreakdown(const std::vector<Breakdown>& rows) {
  auto num = [](double x) { return std::isnan(x) ? std::string("-") : fmt::format("{:.1f}", x); };
  const bool bare_missing = std::any_of(rows.begin(), rows.end(), [](const Breakdown& b) {
    return !std::isnan(b.execute) && std::isnan(b.bare_polling);
  });
  std::printf(
      "\nper request, \u00b5s (medians): round trip with the blocking and the polling client; "
      "bare = row 0's GET / round trips%s;\n"
      "plan, execute = the server's stages, traced (whole \u00b5s); rest = polling - bare polling "
      "- plan - execute (parsing, routing, rendering, ...);\n"
      "wake-up = blocking - polling (the client's); peer = one call of the row's in-process "
      "peer\n",
      bare_missing ? " (not run: name row 0 in BENCH_E2E_ROWS)" : "");
  const char* line = "  %-36s %9s %9s %13s %8s %8s %8s %8s %8s\n";
  std::printf(line, "row", "blocking", "polling", "bare blk/poll", "plan", "execute", "rest",
              "wake-up", "peer");
  for (const Breakdown& b : rows) {
    const std::string bare = std::isnan(b.bare_blocking) && std::isnan(b.bare_polling)
                                 ? "-"
                                 : num(b.bare_blocking) + "/" + num(b.bare_polling);
    std::printf(line, b.what.c_str(), num(b.blocking).c_str(), num(b.polling).c_str(), bare.c_str(),
                num(b.plan).c_str(), num(b.execute).c_str(),
                num(b.polling - b.bare_polling - b.plan - b.execute).c_str(),
                num(b.blocking - b.polling).c_str(), num(b.peer).c_str());
  }
  std::fflush(stdout);
}

// A B A B ... after one untimed pass each; per-round figures of both sides.
void alternate(int rounds, const std::function<double()>& a, const std::function<double()>& b,
               std::vector<double>& fa, std::vector<double>& fb, bool warm = true) {
  if (warm) {
    a();
    b();
  }
  for (int r = 0; r < rounds; ++r) {
    fa.push_back(a());
    fb.push_back(b());
  }
}

// As alternate(), with our side measured twice a round: with the blocking client (fa), then
// with the polling one (fp).
void alternatePolled(int rounds, const std::function<double()>& a, const std::function<double()>& b,
                     std::vector<double>& fa, std::vector<double>& fp, std::vector<double>& fb) {
  auto polled = [&a] {
    g_poll = true;
    const double v = a();
    g_poll = false;
    return v;
  };
  a();
  polled();
  b();
  for (int r = 0; r < rounds; ++r) {
    fa.push_back(a());
    fp.push_back(polled());
    fb.push_back(b());
  }
}

#ifdef KVL_HAVE_SQLITE
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    die(fmt::format("sqlite: {}: {}", sql, err ? err : "?"));
}
#endif

// Reads every file under `dir` sequentially: the I/O floor of a reopen.
double readAll(const fs::path& dir) {
  const auto t0 = Clock::now();
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
    ::close(fd);
  }
  return secondsSince(t0) + (total == 0 ? 0 : 0);
}

}  // namespace

int main(int, char** argv) {
  const fs::path self = fs::absolute(argv[0]).parent_path();
  const std::string bin =
      std::getenv("KVL_BIN") ? std::getenv("KVL_BIN") : (self / "../bin/korvanel").string();
  const std::string src = std::getenv("KVL_SOURCE_DIR") ? std::getenv("KVL_SOURCE_DIR") : ".";
  const std::string corpus = src + "/bench/data/text.tsv";
  if (!fs::exists(corpus)) {
    std::printf("e2e_http_bench: no %s (run scripts/bench-data-text); skipped\n", corpus.c_str());
    return 0;
  }
  if (!fs::exists(bin)) die("no server binary at " + bin + " (set KVL_BIN)");
  const int rounds = static_cast<int>(std::max<size_t>(1, envSize("BENCH_ROUNDS", 3)));
  const size_t n_vec = envSize("BENCH_E2E_VECTORS", 200000);
  const auto rows = loadRows(corpus, envSize("BENCH_E2E_DOCS", SIZE_MAX));
  const auto queries = drawTextQueries(rows);
  // The keyword filter of row 5: "gcide" (a quarter of the full corpus), or the most common
  // source of a smaller one.
  std::string filter_source = "gcide";
  {
    std::map<std::string, size_t> n;
    for (const Row& r : rows) ++n[r.source];
    if (n[filter_source] == 0)
      filter_source = std::max_element(n.begin(), n.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                      })->first;
  }
  const std::string only = std::getenv("BENCH_E2E_ROWS") ? std::getenv("BENCH_E2E_ROWS") : "";
  auto wanted = [&](std::string_view row) {
    if (only.empty()) return true;
    for (size_t at = 0; at < only.size();) {
      size_t end = only.find(',', at);
      if (end == std::string::npos) end = only.size();
      if (std::string_view(only).substr(at, end - at) == row) return true;
      at = end + 1;
    }
    return false;
  };

  utsname u{};
  uname(&u);
  std::printf(
      "e2e_http_bench: %zu text rows, %zu vectors of %d, %zu queries; %u CPUs; kernel %s; "
      "driver %s\n",
      rows.size(), n_vec, kDim, kQueries, std::thread::hardware_concurrency(), u.release,
      "blocks in recv (second column: polls)");
  pinTo(1);

  const fs::path work = fs::temp_directory_path() / fmt::format("kvl-e2e-bench-{}", getpid());
  fs::create_directories(work);
  g_work = work.string();
  Server srv{.bin = bin, .dir = (work / "data").string(), .log = (work / "server.log").string()};
  srv.start();
  Client c(srv.port);
  Table table;
  Table::header();

  // Where a short request's time goes: row 0's line, then the rows measured at row 6's ef,
  // printed after the vector rows.
  std::vector<Breakdown> breakdown;
  const double none = std::nan("");

  // ---- 0: the bare round trip ----------------------------------------------------------------
  // "GET /" is the least work the server does for a request, so its round trip is mostly the
  // kernel's: loopback TCP and the wake-ups of both sides. The peer is that round trip with no
  // server at all. Shown, never judged: it is what every short row below pays per request.
  double bare_blocking = none, bare_polling = none;
  if (wanted("0")) {
    mustOk(c.request("GET", "/", ""), "GET /");
    const std::string get = Client::requestText("GET", "/", "");
    EchoPeer echo(get.size(), c.lastAnswerBytes());
    Laps laps;
    auto ours = [&]() {
      const double ms = meanMs(kBareTrips, laps.ours(), [&](size_t) {
        if (c.request("GET", "/", "").first != 200) die("GET /");
      });
      return 1000.0 / ms;
    };
    auto peer = [&]() {
      return 1000.0 / meanMs(kBareTrips, laps.theirs(), [&](size_t) { echo.roundTrip(get); });
    };
    std::vector<double> a, p, b;
    alternatePolled(rounds, ours, peer, a, p, b);
    table.add("0 bare round trip, GET / vs loopback TCP echo", "q/s", a, p, b,
              "shown, never judged");
    bare_blocking = Laps::median(laps.blocking);
    bare_polling = Laps::median(laps.polling);
    breakdown.push_back({"0 GET / (peer: loopback echo)", bare_blocking, bare_polling, none, none,
                         none, none, Laps::median(laps.peer)});
  }

  // ---- 1: ingest --------------------------------------------------------------------------
  const std::string text_mapping =
      R"({"mappings":{"properties":{"source":{"type":"keyword"},"length":{"type":"integer"},"text":{"type":"text"}}}})";
  {
    const auto bodies = bulkBodies("text", rows.size(), [&](std::string& out, size_t i) {
      out += fmt::format(R"({{"source":"{}","length":{},"text":)", rows[i].source, rows[i].length);
      jsonText(out, rows[i].text);
      out.push_back('}');
    });
    // One timed load through `cl`; every round loads a fresh index (the last one of this
    // build's server stays for the searches).
    // After the clock stops, the index is optimised and the server left to finish what the load
    // left behind, so that no side's round (and no search row) pays for another's background
    // work.
    auto load = [&](Client& cl, pid_t pid, int& round) {
      if (round++ > 0) mustOk(cl.request("DELETE", "/text", ""), "delete text");
      mustOk(cl.request("PUT", "/text", text_mapping), "create text");
      const auto t0 = Clock::now();
      sendBulk(cl, bodies);
      mustOk(cl.request("POST", "/text/_refresh", ""), "refresh");
      const double rate = static_cast<double>(rows.size()) / secondsSince(t0);
      mustOk(cl.request("POST", "/text/_forcemerge", ""), "force merge");
      settle(pid);
      return rate;
    };
    int ours_round = 0;
    auto ours = [&]() { return load(c, srv.pid, ours_round); };
#ifdef KVL_HAVE_SQLITE
    auto fts5 = [&]() {
      OnServerCore here;
      const std::string path = (work / "fts5.sqlite").string();
      fs::remove(path);
      fs::remove(path + "-wal");
      fs::remove(path + "-shm");
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      const auto t0 = Clock::now();
      exec(db, "PRAGMA journal_mode=WAL");
      exec(db, "PRAGMA synchronous=NORMAL");
      exec(db,
           "CREATE VIRTUAL TABLE fts USING fts5(id UNINDEXED, source UNINDEXED, length "
           "UNINDEXED, text)");
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO fts VALUES(?,?,?,?)", -1, &st, nullptr);
      for (size_t at = 0; at < rows.size(); at += kBulk) {
        exec(db, "BEGIN");
        for (size_t i = at; i < std::min(rows.size(), at + kBulk); ++i) {
          const Row& r = rows[i];
          sqlite3_bind_text(st, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
          sqlite3_bind_text(st, 2, r.source.data(), static_cast<int>(r.source.size()),
                            SQLITE_STATIC);
          sqlite3_bind_int64(st, 3, r.length);
          sqlite3_bind_text(st, 4, r.text.data(), static_cast<int>(r.text.size()), SQLITE_STATIC);
          if (sqlite3_step(st) != SQLITE_DONE) die("fts5 insert");
          sqlite3_reset(st);
        }
        exec(db, "COMMIT");
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
      return static_cast<double>(rows.size()) / secondsSince(t0);
    };
    const char* before_bin = std::getenv("KVL_BIN_BEFORE");
    if (!wanted("1")) {
      ours();
    } else if (before_bin == nullptr) {
      std::vector<double> a, b;
      alternate(rounds, ours, fts5, a, b, false);
      table.add("1 _bulk ingest, 1,000 docs a request vs FTS5", "docs/s", a, b, ">= 1x / >= 1.5x");
    } else {
      Server before{.bin = before_bin,
                    .dir = (work / "data-before").string(),
                    .log = (work / "server-before.log").string()};
      before.start();
      g_server_before = before.pid;
      g_server = srv.pid;
      Client cb(before.port);
      int before_round = 0;
      std::vector<double> a, b, p;
      for (int r = 0; r < rounds; ++r) {
        a.push_back(ours());
        p.push_back(fts5());
        b.push_back(load(cb, before.pid, before_round));
      }
      table.add("1 _bulk ingest, 1,000 docs a request vs FTS5", "docs/s", a, p, ">= 1x / >= 1.5x");
      table.add("1 _bulk ingest, KVL_BIN_BEFORE's build vs FTS5", "docs/s", b, p, "");
      table.add("1 _bulk ingest, this build vs KVL_BIN_BEFORE's", "docs/s", a, b, "");
      before.stop();
      g_server_before = -1;
      std::error_code ec;
      fs::remove_all(work / "data-before", ec);
    }
    fs::remove(work / "fts5.sqlite");
#else
    ours();
    std::printf("1 _bulk ingest: no SQLite; peer skipped\n");
#endif
  }

  // The first full-text search after a load builds the text index; neither side times that.
  {
    const std::string probe =
        fmt::format(R"({{"size":10,"_source":false,"query":{{"match":{{"text":"{} {}"}}}}}})",
                    queries[0].first, queries[0].second);
    std::pair<int, std::string> r;
    const auto t0 = Clock::now();
    while ((r = c.request("POST", "/text/_search", probe)).first != 200 && secondsSince(t0) < 300)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    mustOk(std::move(r), "first text search");
  }

  // ---- 3 and 5: BM25 ---------------------------------------------------------------------------
  if (wanted("3") || wanted("5")) {
#ifdef KVL_HAVE_XAPIAN
    const std::string xdir = (work / "xapian").string();
    {
      OnServerCore here;
      Xapian::WritableDatabase wdb(xdir, Xapian::DB_CREATE_OR_OVERWRITE);
      Xapian::TermGenerator tg;
      for (const Row& r : rows) {
        Xapian::Document doc;
        tg.set_document(doc);
        tg.index_text(r.text);
        doc.add_boolean_term("XS" + r.source);
        wdb.add_document(doc);
      }
      wdb.commit();
    }
    Xapian::Database xdb(xdir);
    Xapian::Enquire enq(xdb);
    enq.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
#endif
    struct Mode {
      std::string name, targets;
      bool counted, filtered, all_terms;
    };
    const Mode modes[] = {
        {"3 BM25 OR top-10, default (total to 10k) vs Xapian", "<= 1x / <= 0.5x", true, false,
         false},
        {"3 BM25 OR top-10, track_total_hits false vs Xapian", "keep (0.27x)", false, false, false},
        {"3 BM25 AND top-10, default vs Xapian OP_AND", "<= 1x / <= 0.5x", true, false, true},
        {"5 BM25 OR top-10 + filter term, default vs OP_FILTER", "<= 1x / <= 0.5x", true, true,
         false}};
    for (const Mode& m : modes) {
      if (!wanted(m.name.substr(0, 1))) continue;
      std::vector<std::string> bodies;
      for (const auto& [w1, w2] : queries) {
        const std::string match =
            m.all_terms
                ? fmt::format(R"({{"match":{{"text":{{"query":"{} {}","operator":"and"}}}}}})", w1,
                              w2)
                : fmt::format(R"({{"match":{{"text":"{} {}"}}}})", w1, w2);
        const std::string query =
            m.filtered
                ? fmt::format(R"({{"bool":{{"must":{},"filter":{{"term":{{"source":"{}"}}}}}}}})",
                              match, filter_source)
                : match;
        bodies.push_back(fmt::format(R"({{"size":10,"_source":false,{}"query":{}}})",
                                     m.counted ? "" : R"("track_total_hits":false,)", query));
      }
      auto ours = [&]() {
        return meanMs(kQueries, [&](size_t i) {
          mustOk(c.request("POST", "/text/_search", bodies[i]), "search " + m.name);
        });
      };
#ifdef KVL_HAVE_XAPIAN
      auto xap = [&]() {
        OnServerCore here;
        volatile size_t sink = 0;
        return meanMs(kQueries, [&](size_t i) {
          Xapian::Query q(m.all_terms ? Xapian::Query::OP_AND : Xapian::Query::OP_OR,
                          Xapian::Query(queries[i].first), Xapian::Query(queries[i].second));
          if (m.filtered)
            q = Xapian::Query(Xapian::Query::OP_FILTER, q, Xapian::Query("XS" + filter_source));
          enq.set_query(q);
          sink = sink + enq.get_mset(0, 10).size();
        });
      };
      std::vector<double> a, p, b;
      alternatePolled(rounds, ours, xap, a, p, b);
      table.add(m.name, "ms", a, p, b, m.targets);
#else
      std::printf("%s: %.3f ms (no Xapian)\n", m.name.c_str(), ours());
#endif
    }
#ifdef KVL_HAVE_XAPIAN
    fs::remove_all(xdir);
#endif
  }

  // ---- 4: filter-only, 10,000 ids --------------------------------------------------------------
  if (wanted("4")) {
    // Term values, length ranges, and a length range within one term's rows, that each select
    // at least 10,000 rows.
    std::map<std::string, std::vector<long>> per_source;  // the lengths of each source's rows
    std::vector<long> lengths;
    for (const Row& r : rows) {
      per_source[r.source].push_back(r.length);
      lengths.push_back(r.length);
    }
    // Up to 16 ranges over sorted lengths, each spanning 10,000 of them.
    auto rangesOf = [](std::vector<long>& ls) {
      std::sort(ls.begin(), ls.end());
      std::vector<std::pair<long, long>> out;
      for (size_t at = 0; at + 10000 < ls.size() && out.size() < 16; at += ls.size() / 16)
        out.emplace_back(ls[at], ls[at + 10000]);
      return out;
    };
    std::vector<std::string> terms;
    std::vector<std::tuple<std::string, long, long>> both;
    for (auto& [s, ls] : per_source) {
      if (ls.size() < 10000) continue;
      terms.push_back(s);
      // Sources of 40,000 rows and more, so that the range alone selects far more than its term.
      if (ls.size() < 40000) continue;
      for (const auto& [lo, hi] : rangesOf(ls)) both.emplace_back(s, lo, hi);
    }
    const auto ranges = rangesOf(lengths);
    struct Shape {
      std::string name;
      std::vector<std::string> bodies, wheres;
    };
    Shape shapes[3] = {{"4 filter-only term, 10,000 ids vs SQLite B-tree", {}, {}},
                       {"4 filter-only range, 10,000 ids vs SQLite B-tree", {}, {}},
                       {"4 filter-only term and range, 10,000 ids vs SQLite B-tree", {}, {}}};
    for (const auto& t : terms) {
      shapes[0].bodies.push_back(fmt::format(
          R"({{"size":10000,"_source":false,"track_total_hits":false,"query":{{"bool":{{"filter":{{"term":{{"source":"{}"}}}}}}}}}})",
          t));
      shapes[0].wheres.push_back(fmt::format("source = '{}'", t));
    }
    for (const auto& [lo, hi] : ranges) {
      shapes[1].bodies.push_back(fmt::format(
          R"({{"size":10000,"_source":false,"track_total_hits":false,"query":{{"bool":{{"filter":{{"range":{{"length":{{"gte":{},"lte":{}}}}}}}}}}}}})",
          lo, hi));
      shapes[1].wheres.push_back(fmt::format("length BETWEEN {} AND {}", lo, hi));
    }
    for (const auto& [t, lo, hi] : both) {
      shapes[2].bodies.push_back(fmt::format(
          R"({{"size":10000,"_source":false,"track_total_hits":false,"query":{{"bool":{{"filter":[{{"term":{{"source":"{}"}}}},{{"range":{{"length":{{"gte":{},"lte":{}}}}}}}]}}}}}})",
          t, lo, hi));
      shapes[2].wheres.push_back(
          fmt::format("source = '{}' AND length BETWEEN {} AND {}", t, lo, hi));
    }
#ifdef KVL_HAVE_SQLITE
    const std::string path = (work / "btree.sqlite").string();
    sqlite3* db = nullptr;
    {
      OnServerCore here;
      sqlite3_open(path.c_str(), &db);
      exec(db, "PRAGMA journal_mode=WAL");
      exec(db, "PRAGMA synchronous=NORMAL");
      // Only what the query reads and answers: a table that also carried the text would make
      // each of its 10,000 row reads pull a wide row.
      exec(db, "CREATE TABLE docs(id TEXT PRIMARY KEY, source TEXT, length INTEGER)");
      exec(db, "CREATE INDEX docs_source ON docs(source)");
      exec(db, "CREATE INDEX docs_length ON docs(length)");
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO docs VALUES(?,?,?)", -1, &st, nullptr);
      exec(db, "BEGIN");
      for (const Row& r : rows) {
        sqlite3_bind_text(st, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 2, r.source.data(), static_cast<int>(r.source.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 3, r.length);
        if (sqlite3_step(st) != SQLITE_DONE) die("sqlite insert");
        sqlite3_reset(st);
      }
      exec(db, "COMMIT");
      sqlite3_finalize(st);
    }
#endif
    for (const Shape& s : shapes) {
      if (s.bodies.empty()) continue;
      const size_t n = std::max<size_t>(200, s.bodies.size());
      auto ours = [&]() {
        return meanMs(n, [&](size_t i) {
          if (c.request("POST", "/text/_search", s.bodies[i % s.bodies.size()]).first != 200)
            die("search " + s.name);
        });
      };
#ifdef KVL_HAVE_SQLITE
      std::vector<sqlite3_stmt*> stmts;
      for (const auto& w : s.wheres) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, ("SELECT id FROM docs WHERE " + w + " LIMIT 10000").c_str(), -1, &st,
                           nullptr);
        stmts.push_back(st);
      }
      auto lite = [&]() {
        OnServerCore here;
        size_t bytes = 0;
        const double ms = meanMs(n, [&](size_t i) {
          sqlite3_stmt* st = stmts[i % stmts.size()];
          while (sqlite3_step(st) == SQLITE_ROW)
            bytes += static_cast<size_t>(sqlite3_column_bytes(st, 0));
          sqlite3_reset(st);
        });
        return ms + (bytes == 0 ? 0 : 0);
      };
      std::vector<double> a, p, b;
      alternatePolled(rounds, ours, lite, a, p, b);
      table.add(s.name, "ms", a, p, b, "<= 1x / <= 0.25x");
      for (auto* st : stmts) sqlite3_finalize(st);
#else
      std::printf("%s: %.3f ms (no SQLite)\n", s.name.c_str(), ours());
#endif
    }
#ifdef KVL_HAVE_SQLITE
    sqlite3_close(db);
    fs::remove(path);
#endif
  }

  // ---- 6 and 7: vectors ------------------------------------------------------------------------
  if (wanted("6") || wanted("7")) {
    const auto base = mixture(n_vec, 1);
    const auto qv = mixture(kQueries, 2);
    // 1% (tag 0) and 10% (tag below 10) of the vectors, chosen by number (the mixture draws
    // centres at random, so the subsets do not follow the clusters).
    auto tagOf = [](size_t i) { return static_cast<int>((i * 7919) % 100); };
    std::vector<uint32_t> subset1, subset10;
    for (uint32_t i = 0; i < n_vec; ++i) {
      if (tagOf(i) == 0) subset1.push_back(i);
      if (tagOf(i) < 10) subset10.push_back(i);
    }
    const auto t_gt = Clock::now();
    const auto gt = exactTop10(base, qv, {});
    const auto gt_sub1 = wanted("7") ? exactTop10(base, qv, subset1) : gt;
    const auto gt_sub10 = wanted("7") ? exactTop10(base, qv, subset10) : gt;
    std::printf("ground truth in %.1f s\n", secondsSince(t_gt));
    auto recall = [&](const std::vector<std::vector<uint32_t>>& truth, size_t q,
                      const std::vector<uint32_t>& got) {
      size_t same = 0;
      for (uint32_t g : got) same += std::count(truth[q].begin(), truth[q].end(), g);
      return static_cast<double>(same) / static_cast<double>(std::max<size_t>(1, truth[q].size()));
    };

    mustOk(
        c.request(
            "PUT", "/vec",
            fmt::format(
                R"({{"settings":{{"index":{{"knn.algo_param.ef_search":100}}}},"mappings":{{"properties":{{"tag":{{"type":"integer"}},"emb":{{"type":"knn_vector","dimension":{},"method":{{"name":"hnsw","space_type":"l2","parameters":{{"m":16,"ef_construction":100}}}}}}}}}}}})",
                kDim)),
        "create vec");
    const auto bodies = bulkBodies("vec", n_vec, [&](std::string& out, size_t i) {
      out += fmt::format(R"({{"tag":{},"emb":)", tagOf(i));
      jsonVector(out, &base[i * kDim]);
      out.push_back('}');
    });
    std::vector<double> build_ours, build_peer;
    {
      const auto t0 = Clock::now();
      sendBulk(c, bodies);
      mustOk(c.request("POST", "/vec/_refresh", ""), "refresh");
      build_ours.push_back(secondsSince(t0));
    }
#ifdef KVL_HAVE_HNSWLIB
    hnswlib::L2Space space(kDim);
    auto dist = space.get_dist_func();
    void* dist_param = space.get_dist_func_param();
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> hl;
    {
      OnServerCore here;
      const auto t0 = Clock::now();
      hl = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n_vec, 16, 100, 100);
      for (size_t i = 0; i < n_vec; ++i) hl->addPoint(&base[i * kDim], i);
      build_peer.push_back(secondsSince(t0));
    }
    table.add("6 HNSW build through _bulk vs hnswlib (once)", "s", build_ours, build_peer,
              "<= 1.2x / <= 1x");
#else
    std::printf("6 HNSW build through _bulk: %.1f s (no hnswlib)\n", build_ours[0]);
#endif
    std::vector<std::string> knn_bodies;
    for (size_t q = 0; q < kQueries; ++q) {
      std::string v;
      jsonVector(v, &qv[q * kDim]);
      knn_bodies.push_back(fmt::format(
          R"({{"size":10,"_source":false,"query":{{"knn":{{"emb":{{"vector":{},"k":10}}}}}}}})",
          v));
    }
    // The median "plan" and "execute" stages of the same requests sent traced. A traced search
    // also reads the stored documents ("fetch_sources") that an untraced `_source:false` one
    // skips, so that stage is left out.
    auto traced = [&](std::string what, const std::vector<std::string>& bs, const Laps& laps) {
      std::vector<double> plan, execute;
      for (const auto& b : bs) {
        const std::string a = mustOk(c.request("POST", "/vec/_search?trace=true", b), "traced");
        plan.push_back(stageUs(a, "plan"));
        execute.push_back(stageUs(a, "execute"));
      }
      breakdown.push_back({std::move(what), Laps::median(laps.blocking), Laps::median(laps.polling),
                           bare_blocking, bare_polling, medianOf(std::move(plan)),
                           medianOf(std::move(execute)), Laps::median(laps.peer)});
    };
    auto httpRecall = [&](const std::vector<std::string>& bs,
                          const std::vector<std::vector<uint32_t>>& truth) {
      double sum = 0;
      for (size_t q = 0; q < kQueries; ++q) {
        std::vector<uint32_t> got;
        for (const auto& id : answerIds(mustOk(c.request("POST", "/vec/_search", bs[q]), "knn")))
          got.push_back(static_cast<uint32_t>(std::stoul(id)));
        sum += recall(truth, q, got);
      }
      return sum / kQueries;
    };
    const int efs[] = {10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 200, 256, 320, 400};
    int ef_ours = 0;
    double rec_ours = 0;
    for (int ef : efs) {
      mustOk(c.request("PUT", "/vec/_settings",
                       fmt::format(R"({{"index":{{"knn.algo_param.ef_search":{}}}}})", ef)),
             "ef");
      rec_ours = httpRecall(knn_bodies, gt);
      ef_ours = ef;
      if (rec_ours >= 0.95) break;
    }
    Laps laps6;
    auto ours = [&]() {
      const double ms = meanMs(kQueries, laps6.ours(), [&](size_t i) {
        if (c.request("POST", "/vec/_search", knn_bodies[i]).first != 200) die("knn");
      });
      return 1000.0 / ms;
    };
#ifdef KVL_HAVE_HNSWLIB
    int ef_peer = 0;
    double rec_peer = 0;
    for (int ef : efs) {
      hl->setEf(static_cast<size_t>(ef));
      double sum = 0;
      for (size_t q = 0; q < kQueries; ++q) {
        auto pq = hl->searchKnn(&qv[q * kDim], 10);
        std::vector<uint32_t> got;
        for (; !pq.empty(); pq.pop()) got.push_back(static_cast<uint32_t>(pq.top().second));
        sum += recall(gt, q, got);
      }
      rec_peer = sum / kQueries;
      ef_peer = ef;
      if (rec_peer >= 0.95) break;
    }
    auto peer = [&]() {
      OnServerCore here;
      volatile size_t sink = 0;
      const double ms = meanMs(kQueries, laps6.theirs(), [&](size_t q) {
        sink = sink + hl->searchKnn(&qv[q * kDim], 10).size();
      });
      return 1000.0 / ms;
    };
    if (wanted("6")) {
      std::vector<double> a, p, b;
      alternatePolled(rounds, ours, peer, a, p, b);
      table.add(fmt::format("6 k-NN QPS, recall {:.3f} ef {} vs hnswlib {:.3f} ef {}", rec_ours,
                            ef_ours, rec_peer, ef_peer),
                "q/s", a, p, b, ">= 0.9x / >= 1x");
      traced(fmt::format("6 k-NN, ef {} (peer: hnswlib ef {})", ef_ours, ef_peer), knn_bodies,
             laps6);
    }
#else
    std::printf("6 k-NN: %.0f q/s at recall %.3f ef %d (no hnswlib)\n", ours(), rec_ours, ef_ours);
#endif
    // 7: each selectivity in both query forms, at the server's default ef (the index's setting
    // removed) and at row 6's; the filter makes the store choose its own way.
    if (wanted("7")) {
      struct Selectivity {
        const char* name;
        std::string filter;
        const std::vector<uint32_t>* subset;
        const std::vector<std::vector<uint32_t>>* truth;
      };
      const Selectivity sels[] = {
          {"1% term", R"({"term":{"tag":0}})", &subset1, &gt_sub1},
          {"10% range", R"({"range":{"tag":{"lt":10}}})", &subset10, &gt_sub10}};
      for (const Selectivity& sel : sels) {
        auto scanWith = [&](Laps& laps) {
          OnServerCore here;
          volatile size_t sink = 0;
          std::vector<std::pair<float, uint32_t>> all;
          all.reserve(sel.subset->size());
          const double ms = meanMs(kQueries, laps.theirs(), [&](size_t q) {
            all.clear();
            for (uint32_t i : *sel.subset) {
#ifdef KVL_HAVE_HNSWLIB
              all.emplace_back(dist(&base[i * kDim], &qv[q * kDim], dist_param), i);
#else
              all.emplace_back(l2(&base[i * kDim], &qv[q * kDim]), i);
#endif
            }
            const size_t k = std::min<size_t>(10, all.size());
            std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end());
            sink = sink + all[0].second;
          });
          return 1000.0 / ms;
        };
        for (const bool in_knn : {true, false}) {
          std::vector<std::string> bs;
          for (size_t q = 0; q < kQueries; ++q) {
            std::string v;
            jsonVector(v, &qv[q * kDim]);
            bs.push_back(
                in_knn
                    ? fmt::format(
                          R"({{"size":10,"_source":false,"query":{{"knn":{{"emb":{{"vector":{},"k":10,"filter":{}}}}}}}}})",
                          v, sel.filter)
                    : fmt::format(
                          R"({{"size":10,"_source":false,"query":{{"bool":{{"must":[{{"knn":{{"emb":{{"vector":{},"k":10}}}}}}],"filter":[{}]}}}}}})",
                          v, sel.filter));
          }
          for (const int ef : {0, ef_ours}) {
            mustOk(c.request("PUT", "/vec/_settings",
                             ef == 0 ? std::string(R"({"index":{"knn.algo_param.ef_search":null}})")
                                     : fmt::format(
                                           R"({{"index":{{"knn.algo_param.ef_search":{}}}}})", ef)),
                   "ef");
            const double rec = httpRecall(bs, *sel.truth);
            Laps laps;
            auto ours_f = [&]() {
              const double ms = meanMs(kQueries, laps.ours(), [&](size_t i) {
                if (c.request("POST", "/vec/_search", bs[i]).first != 200) die("filtered knn");
              });
              return 1000.0 / ms;
            };
            auto scan = [&]() { return scanWith(laps); };
            std::vector<double> a, p, b;
            alternatePolled(rounds, ours_f, scan, a, p, b);
            table.add(fmt::format("7 filtered k-NN {} {}, ef {}, QPS, recall {:.3f} vs exact scan",
                                  sel.name, in_knn ? "in knn" : "bool filter",
                                  ef == 0 ? std::string("default") : std::to_string(ef), rec),
                      "q/s", a, p, b, ">= 1x / >= 1.5x");
            if (ef == ef_ours)
              traced(fmt::format("7 {} {}, ef {}", sel.name, in_knn ? "in knn" : "bool filter", ef),
                     bs, laps);
          }
        }
      }
    }
  }
  if (!breakdown.empty()) printBreakdown(breakdown);

  // ---- 10: reopen
  // --------------------------------------------------------------------------------
  if (wanted("10")) {
    const std::string probe =
        fmt::format(R"({{"size":10,"_source":false,"query":{{"match":{{"text":"{} {}"}}}}}})",
                    queries[0].first, queries[0].second);
    auto ours = [&]() {
      srv.stop();
      return srv.start("text", probe);
    };
    auto floor = [&]() {
      OnServerCore here;
      return readAll(work / "data");
    };
    std::vector<double> a, b;
    alternate(rounds, ours, floor, a, b, false);
    table.add(fmt::format("10 reopen {} text rows to first BM25 answer vs read", rows.size()), "s",
              a, b, "<= 3x / <= 2x");
  }

  srv.stop();
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf(
      "\ncpu: %u CPUs, server on CPU %d, driver on CPU %d, peers on CPU %d; %d rounds; "
      "load average %s\n",
      std::thread::hardware_concurrency(), benchCpu(0), benchCpu(1), benchCpu(0), rounds,
      load.c_str());
  fs::remove_all(work);
  return 0;
}
