// The process entry: start-up in a fixed order, the shutdown path and the
// background chores, then the main listener's accept loop on the main thread.
//
// Start-up is strictly sequential on the main thread; a fatal step prints one
// line on standard error and ends the process with status 1. Steps that belong
// to the engine and the services built on it (vector library, engine, optimiser,
// cluster, REST context, stores, embedding service, dialect listeners) have
// their places marked below; they join as those modules land.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cluster/cluster.h"
#include "engine/local.h"
#include "fsx.h"
#include "index/mapping.h"
#include "index/metastore.h"
#include "mem_budget.h"
#include "search/executor/scan_counters.h"
#include "search/executor/scroll.h"
#include "server/config.h"
#include "server/dialects/launcher.h"
#include "server/dialects/registry.h"
#include "server/evals/store.h"
#include "server/http.h"
#include "server/http_async.h"
#include "server/inference.h"
#include "server/metrics.h"
#include "server/migrate/migrate.h"
#include "server/routes.h"
#include "server/security.h"
#include "store/zvec.h"
#include "sync.h"
#include "transport/net.h"
#include "transport/tls.h"
#include "version.h"

namespace kvl::app {
namespace {

// Standard output is block-buffered (start-up flushes it at the points where
// a reader waits for a line); standard error goes out line by line.
std::array<char, 4096> g_stdout_buf;

[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: other threads keep running until the end, so static destructors
  // must not run under them.
  ::_exit(status);
}

[[noreturn]] void fatal(std::string_view line) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
  exitNow(1);
}

// Which configuration file start-up read, or that it found none, and what in it went unused:
// without these lines a misspelt key or path changes nothing and says nothing.
void reportConfig(std::string_view path, const server::config::FileOutcome& file,
                  const server::config::Report& report) {
  if (file.read) {
    fmt::print("config: {}\n", path);
  } else if (file.error == fsx::Err::NotFound) {
    fmt::print("config: {} not found; using built-in defaults\n", path);
  } else {
    fmt::print(stderr, "warning: config: cannot read {} ({}); using built-in defaults\n", path,
               fsx::errText(file.error.value_or(fsx::Err::Io)));
  }
  for (const std::string& key : report.unknown_keys)
    fmt::print(stderr, "warning: config: unknown key {} (ignored)\n", key);
  for (const auto& bad : report.bad_values) {
    fmt::print(stderr, "warning: config: {} = \"{}\" is not a valid value; using the default\n",
               bad.key, bad.value);
  }
}

// The name of a listener's start-up error; a failed listen also says what the system
// answered (address in use, permission denied, cannot assign the address).
std::string listenFailure(std::string_view name, bool listen_failed) {
  return listen_failed ? transport::withListenReason(name) : std::string(name);
}

void flushStdout() {
  if (std::fflush(stdout) != 0) fatal("error: WriteFailed");
}

// The host of the console's address as a browser takes it: a wildcard listen address is
// reached as localhost, an IPv6 literal in brackets.
std::string consoleHost(std::string_view listen_host) {
  if (listen_host.empty() || listen_host == "0.0.0.0" || listen_host == "::") return "localhost";
  if (listen_host.find(':') != std::string_view::npos) return fmt::format("[{}]", listen_host);
  return std::string(listen_host);
}

// Does nothing: installed for SIGPIPE and SIGIO so that a write to a closed
// connection fails with an error the transport handles instead of ending the
// process.
void ignoreSignal(int) {}

void installQuietSignals() {
  struct sigaction sa {};
  sa.sa_handler = &ignoreSignal;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGPIPE, &sa, nullptr);
  (void)sigaction(SIGIO, &sa, nullptr);
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = std::min<rlim_t>(lim.rlim_max, 65536);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::string hostname() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "localhost";
  return std::string(buf, strnlen(buf, sizeof buf));
}

// ---- shutdown -----------------------------------------------------------------------------

// Read end, write end; -1 until the pipe exists.
std::atomic<int> g_shutdown_pipe[2] = {-1, -1};
// The engine to close at shutdown; set before the pipe exists.
std::atomic<engine::local::Engine*> g_shutdown_engine{nullptr};

// Runs on whichever thread gets the signal: only writes one byte.
void shutdownSigHandler(int) {
  const int fd = g_shutdown_pipe[1].load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char x = 'x';
    const ssize_t ignored = ::write(fd, &x, 1);
    (void)ignored;
  }
}

void shutdownWatcher() {
  char byte;
  while (::read(g_shutdown_pipe[0].load(), &byte, 1) < 0) {
  }
  // Every index's sequence checkpoint is saved and its collection closed under
  // the engine's lock, whose index write locks stay held until the exit, so no
  // write lands after its checkpoint. Listeners, connections and jobs are not
  // awaited.
  if (engine::local::Engine* eng = g_shutdown_engine.load()) eng->closeForShutdown();
  exitNow(0);
}

// Routes SIGTERM and SIGINT to the shutdown pipe and starts its watcher. When
// the watcher cannot start, the signals keep their default action so they
// still end the process.
void installShutdownHandler(engine::local::Engine* eng) {
  g_shutdown_engine.store(eng);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_shutdown_pipe[0] = fds[0];
  g_shutdown_pipe[1] = fds[1];
  auto watcher = sync::spawnDetached(sync::kDefaultStackBytes, [] { shutdownWatcher(); });
  if (!watcher) return;
  struct sigaction sa {};
  sa.sa_handler = &shutdownSigHandler;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGTERM, &sa, nullptr);
  (void)sigaction(SIGINT, &sa, nullptr);
}

// The machine's memory in bytes; 4 GiB when it cannot be read.
std::uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{4} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// Gives free heap memory back to the system once the server is idle: no request has held any
// of the budget of all requests (answers still being sent included) at two looks
// `interval_s` apart (10 s by default; or, with that budget off, no blocking connection is
// open), so memory a burst of load freed goes back within half a minute of its end, whatever
// connections stay open. Under steady load it trims every fifth minute only: trimming after
// busy requests makes the next ones fault their pages back in.
void memoryReclaimer(std::uint32_t interval_s) {
  constexpr std::uint32_t kBusyEveryS = 300;
  const mem_budget::Pool& pool = mem_budget::processPool();
  const std::uint32_t interval = std::clamp<std::uint32_t>(interval_s, 1, 60);
  const std::uint32_t interval_ms = interval * 1000;
  const unsigned busy_every_wakes = std::max<std::uint32_t>(1, kBusyEveryS / interval);
  unsigned wakes = 0;
  bool was_idle = false;
  for (;;) {
    sync::sleepMs(interval_ms);
    const bool idle = pool.on() ? pool.held() == 0
                                : server::metrics::conns_active.load(std::memory_order_relaxed) <= 0;
    if ((idle && was_idle) || ++wakes >= busy_every_wakes) {
      (void)malloc_trim(0);
      wakes = 0;
    }
    was_idle = idle;
  }
}

// ---- index recovery -----------------------------------------------------------------------

// The tests' hold on the opening of indexes at start-up ("recovery.test-hold-file"): an index's
// open waits while the file lists its name on a line of its own. Nothing without the setting.
std::function<void(std::string_view)> holdOpens(std::optional<std::string_view> path) {
  if (!path) return {};
  return [file = std::string(*path)](std::string_view index) {
    const auto listed = [&] {
      const auto text = fsx::readWhole(file);
      if (!text) return false;
      std::string_view rest = *text;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line == index) return true;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      return false;
    };
    while (listed()) sync::sleepMs(20);
  };
}

// ---- the optimiser ------------------------------------------------------------------------

struct OptimizerArgs {
  engine::local::Engine* engine = nullptr;
  engine::local::Engine::OptimizeThresholds thresholds{};
  std::uint32_t interval_s = 20;
};

// Wakes at a fixed interval (1 to 20 s), tries again to open the indexes that failed to
// open (a full disk may have room again), and lets the engine optimise the indexes whose new
// data or segment count crossed a threshold. In between it looks every second at what the
// indexes' journals hold, so that a fast load is flushed before its journal grows long (and a
// replay at open is written back at once). Never returns.
[[noreturn]] void optimizeLoop(std::unique_ptr<OptimizerArgs> args) {
  const std::uint32_t interval = std::clamp<std::uint32_t>(args->interval_s, 1, 20);
  for (std::uint32_t tick = 1;; ++tick) {
    sync::sleepMs(1000);
    const bool sweep = tick % interval == 0;
    if (sweep) {
      try {
        args->engine->retryUnopened();
      } catch (const std::bad_alloc&) {
        // Tried again next time.
      }
    }
    std::vector<std::string> names;
    try {
      names = args->engine->indexNames();
    } catch (const std::bad_alloc&) {
      continue;  // listing failed: try again next time
    }
    if (sweep)
      args->engine->optimizeSweep(args->thresholds, names);
    else
      args->engine->flushSweep(args->thresholds, names);
  }
}

// ---- the cluster node ---------------------------------------------------------------------

constexpr std::string_view kRaftNotice =
    "cluster: RAFT mode \u2014 quorum consensus. Writes commit to a majority before\n"
    "  they are acknowledged (no acknowledged-write loss), and a lost leader is\n"
    "  re-elected automatically. Needs an odd number of voters (3 or 5) for HA.\n";

constexpr std::string_view kAsyncReplicaNotice =
    "cluster: ASYNC-REPLICA mode \u2014 no quorum consensus; a network partition can\n"
    "  diverge history and acknowledged writes can be lost if the only up-to-date\n"
    "  node fails. NOT an HA system-of-record. For durable-data production use a\n"
    "  single node, an externally-fenced single primary with read replicas, or\n"
    "  cluster.mode=raft.\n";

// The cluster node when "cluster.peers" or "cluster.seed" is set; nothing when neither is, or
// when it cannot be built (the server then runs alone). Lives for the life of the process.
cluster::cluster::Cluster* startCluster(const server::config::Settings& settings,
                                        engine::local::Engine& eng, std::string_view node_name,
                                        bool admin_key_on) {
  if (!settings.cluster_enabled) return nullptr;
  namespace cc = cluster::cluster;
  const auto advertise = transport::Addr::parse(settings.cluster_advertise);
  if (!advertise) fatal(fmt::format("invalid cluster.advertise: {}", settings.cluster_advertise));
  // Peers accept writes and replicated records on the shared secret alone: with API keys on, a
  // cluster without one would let anyone who can reach the port write around the keys.
  const bool auth_on = admin_key_on || settings.security_keys.has_value();
  if (!settings.cluster_secret) {
    if (auth_on) fatal("cluster.secret is required when API keys are enabled");
    fmt::print(stderr,
               "warning: cluster.secret is not set: inter-node requests are not authenticated "
               "(auth is off)\n");
  }
  cc::Config cfg{.cluster_name = std::string(settings.cluster_name),
                 .node_name = std::string(node_name),
                 .advertise = *advertise,
                 .oplog_retain_segments = settings.oplog_retain_segments,
                 .oplog_segment_mb = settings.oplog_segment_mb,
                 .oplog_segment_bytes = settings.oplog_segment_bytes,
                 .raft_compact_retain = settings.raft_compact_retain,
                 .raft_compact_interval_s = settings.raft_compact_interval_s,
                 .mode = settings.cluster_raft ? cc::Mode::raft : cc::Mode::single_primary,
                 .raft_learner = settings.raft_learner,
                 .fault_injection = settings.cluster_fault_injection};
  if (settings.cluster_secret) cfg.secret = std::string(*settings.cluster_secret);
  if (settings.cluster_seed)
    cfg.seed = transport::Addr{.host = std::string(settings.cluster_seed->host),
                               .port = settings.cluster_seed->port};
  auto made = cc::Cluster::init(std::move(cfg), eng, settings.data_dir, settings.cluster_peers);
  if (!made) {
    fmt::print(stderr, "cluster init failed: {}\n", cc::errName(made.error()));
    std::fflush(stderr);
    return nullptr;
  }
  // Inter-node TLS must hold before the first outbound call of the node's threads.
  cc::inter_node_tls.store(settings.cluster_tls && settings.ssl_cert.has_value());
  cc::Cluster* const node = made->release();
  node->start();
  fmt::print("{}", node->isRaft() ? kRaftNotice : kAsyncReplicaNotice);
  return node;
}

// ---- the embedding service ----------------------------------------------------------------

// The endpoint from "inference.url", or a service found on the local port 8081;
// nothing when neither is there. The result lives for the life of the process.
std::shared_ptr<const server::inference::Endpoint> startInference(
    const server::config::Settings& settings) {
  using server::inference::Endpoint;
  if (settings.inference_url) {
    auto ep = Endpoint::parse(*settings.inference_url, settings.inference_api_key);
    if (!ep) {
      fmt::print(stderr, "invalid inference.url: {}\n", *settings.inference_url);
      std::fflush(stderr);
      return nullptr;
    }
    if (ep->keyInClear()) {
      fmt::print(stderr,
                 "warning: inference.api-key is sent unencrypted to http://{}:{} (use https)\n",
                 ep->host, ep->port);
    }
    ep->initPool();
    auto kept = std::make_shared<const Endpoint>(std::move(*ep));
    fmt::print("inference server: {}\n", kept->url());
    return kept;
  }
  std::pmr::monotonic_buffer_resource probe_mr;
  auto probe = transport::httpFetch(probe_mr, {.host = "127.0.0.1",
                                               .port = 8081,
                                               .method = "GET",
                                               .path = "/",
                                               .timeout_ms = 400,
                                               .max_bytes = 1048576});
  if (!probe || probe->status != 200) return nullptr;
  if (probe->body.find("/v1/embeddings") == std::string_view::npos &&
      probe->body.find("Inference Server") == std::string_view::npos) {
    return nullptr;
  }
  // The API key goes only to a service the operator named; whatever happens to
  // answer on a local port does not get it.
  auto ep = Endpoint::parse("http://127.0.0.1:8081", std::nullopt);
  if (!ep) return nullptr;
  ep->initPool();
  auto kept = std::make_shared<const Endpoint>(std::move(*ep));
  fmt::print("inference server: auto-detected on http://127.0.0.1:8081 (pin with inference.url)\n");
  return kept;
}

// ---- the data directory -------------------------------------------------------------------

// The lock file in the data directory; its lock is held for the life of the process.
constexpr std::string_view kDataDirLock = index::metastore::kDataDirLockFile;

// Two processes on one data directory would each rewrite the other's metadata and indexes, so
// a second one ends at start. A directory where the lock file cannot even be made is left to
// the engine, whose first write there reports why.
void lockDataDir(std::string_view data_dir) {
  auto locked = fsx::lockExclusive(fmt::format("{}/{}", data_dir, kDataDirLock));
  if (locked) return;  // held until the process ends: the descriptor is never closed
  const fsx::LockRefusal& why = locked.error();
  if (!why.held) return;
  fatal(fmt::format("data directory {} is in use by another server process{}", data_dir,
                    why.holder_pid ? fmt::format(" (pid {})", *why.holder_pid) : ""));
}

// ---- the admin key ------------------------------------------------------------------------

// The host names a server without keys answers for besides IP literals and "localhost":
// "server.allowed-hosts", and the names the configured cluster nodes use for each other, so
// that peers addressed by name keep reaching each other. Lower case, without port.
std::vector<std::string> allowedHosts(const server::config::Settings& settings) {
  std::vector<std::string> out;
  const auto add = [&out](std::string_view host) {
    if (host.empty()) return;
    std::string h(host);
    std::ranges::transform(h, h.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(std::move(h));
  };
  for (const std::string_view h : settings.allowed_hosts) add(h);
  if (!settings.cluster_enabled) return out;
  const auto addAddr = [&add](std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (const auto hp = server::config::splitHostPort(text)) add(hp->host);
  };
  for (const std::string_view p : settings.cluster_peers) addAddr(p);
  if (settings.cluster_seed) add(settings.cluster_seed->host);
  addAddr(settings.cluster_advertise);
  return out;
}

// 16 bytes of kernel randomness as 32 lowercase hex characters. An admin key
// that could be guessed is worse than no start at all, so there is no weaker
// fallback.
std::optional<std::string> generateKey() {
  std::array<std::byte, 16> raw;
  if (!fsx::randomBytes(raw)) return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::byte b : raw)
    fmt::format_to(std::back_inserter(hex), "{:02x}", static_cast<unsigned>(b));
  return hex;
}

int run(std::span<const char* const> args) {
  installQuietSignals();
  std::setvbuf(stdout, g_stdout_buf.data(), _IOFBF, g_stdout_buf.size());

  // Help, version and unknown options are answered before anything is created or opened.
  const server::config::CommandLine cmd = server::config::parseArgs(args);
  using Action = server::config::CommandLine::Action;
  switch (cmd.action) {
    case Action::help:
      fmt::print("{}", server::config::usage());
      return 0;
    case Action::version:
      fmt::print("Korvanel Index Server {}\n", kVersion);
      return 0;
    case Action::bad_option:
      std::fflush(stdout);
      fmt::print(stderr, "unknown option: {}\n{}", cmd.bad_option, server::config::usage());
      return 2;
    case Action::run:
      break;
  }
  // Free heap is given back by the reclaimer below, not on every free: a search that counts
  // its total frees thousands of ranked documents at once, and trimming the heap after each
  // such query makes the next one fault every page back in (three times the query's cost).
  // Blocks over 1 MiB are mappings of their own and go back to the system as soon as they are
  // freed: a larger threshold (4 MiB) loads bulk requests some 8 % faster, but under a burst of
  // concurrent searches the blocks it keeps in the heap take the process some 20 MB further
  // past the budget of all requests.
  (void)mallopt(M_TRIM_THRESHOLD, 16 << 20);
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Two heaps for all threads: memory one request frees serves the next on any thread. With a
  // heap per thread, each of a hundred connection threads keeps what its largest request left,
  // and the process grows far past the budget of requests that never held it together.
  (void)mallopt(M_ARENA_MAX, 2);

  // 1. Open-file limit: one descriptor per connection, so raise it first.
  raiseOpenFileLimit();

  // 2. Configuration.
  auto loaded =
      server::config::ServerConfig::load({.path = cmd.path, .overrides = std::span(cmd.overrides)});
  if (!loaded) {
    fatal(fmt::format("Failed to load config {}: {}", cmd.path,
                      server::config::errName(loaded.error())));
  }
  const server::config::ServerConfig& cfg = *loaded;
  server::config::Report report;
  const server::config::Settings settings = server::config::resolve(cfg, &report);
  reportConfig(cmd.path, cfg.file, report);

  // 3. Data directory, locked for this process, and its logs folder; errors
  // surface when the engine first writes there.
  ignoreResult(fsx::makeDir(settings.data_dir), "an existing directory is fine");
  lockDataDir(settings.data_dir);
  ignoreResult(fsx::makeDir(fmt::format("{}/logs", settings.data_dir)), "optional folder");

  // 4. Vector library.
  {
    store::GlobalOptions opts;
    opts.log_level = settings.zvec_log_level;
    opts.memory_limit_bytes = settings.zvec_memory_limit_bytes;
    opts.query_threads = settings.zvec_query_threads;
    opts.optimize_threads = settings.zvec_optimize_threads;
    if (auto ok = store::initialize(opts); !ok) {
      fatal(fmt::format("zvec initialize failed: {} \u2014 {}", store::errName(ok.error()),
                        ok.error().text));
    }
  }

  // 5. Process-wide engine settings.
  store::default_max_buffer_bytes.store(settings.zvec_max_buffer_bytes);
  index::mapping::lazy_fts.store(settings.lazy_fts);

  // 6. Admin key.
  std::optional<std::string> admin_key;
  if (!settings.api_key) {
    admin_key = generateKey();
    if (!admin_key) fatal("cannot generate the admin API key: no random bytes available");
    fmt::print("admin API key (generated): {}\n", *admin_key);
    fmt::print("  pin it with server.api-key=<key>, or disable auth with server.api-key=none\n");
    flushStdout();
  } else if (*settings.api_key == "none") {
    fmt::print("auth DISABLED (server.api-key=none)\n");
  } else {
    admin_key = std::string(*settings.api_key);
  }

  // 8. Names.
  const std::string node_name = settings.node_name ? std::string(*settings.node_name) : hostname();
  const std::string_view cluster_name = settings.cluster_name;

  // 9. Engine: knows every index of the data directory at once; their stores open in the
  // background (below), so the listeners start without waiting for them.
  auto opened = engine::local::Engine::init(settings.data_dir, {.open_later = true});
  if (!opened) fatal(fmt::format("engine init failed: {}", engine::local::errName(opened.error())));
  // Lives until the process ends.
  engine::local::Engine* const eng = opened->release();
  eng->fts_max_cols = static_cast<size_t>(settings.fts_max_cols);
  eng->max_total_fields = settings.max_total_fields;

  // 10. Shutdown path.
  installShutdownHandler(eng);

  // The indexes' stores open on a thread of their own (several at once); until each is open,
  // its requests are answered that it is recovering. A stop meanwhile is safe: no further open
  // starts, and the stores are made to survive an exit at any point.
  {
    engine::local::Engine::RecoveryOptions recovery{
        .threads = 0, .before_open = holdOpens(settings.recovery_test_hold_file)};
    if (!sync::spawnDetached(sync::kDefaultStackBytes,
                             [eng, recovery] { (void)eng->recoverIndexes(recovery); })) {
      (void)eng->recoverIndexes(recovery);
    }
  }

  // 11. Optimiser; start-up goes on without it when it cannot start.
  {
    auto args = std::make_unique<OptimizerArgs>(
        OptimizerArgs{.engine = eng,
                      .thresholds = {.docs = settings.optimize_docs,
                                     .bytes = settings.optimize_bytes,
                                     .segments = settings.optimize_segments,
                                     .min_gap_ms = settings.optimize_min_gap_ms,
                                     .emergency_segments = settings.optimize_emergency_segments},
                      .interval_s = settings.optimize_interval_s});
    ignoreResult(
        sync::spawnDetached(sync::kDefaultStackBytes,
                            [a = std::move(args)]() mutable { optimizeLoop(std::move(a)); }),
        "the optimiser is optional");
  }

  // The index templates, kept by the REST layer and replicated through the engine: in place
  // before the cluster replays its log, which may change them. Lives until the process ends.
  server::routes::TemplateStore* const templates =
      server::routes::TemplateStore::init(settings.data_dir).release();
  eng->template_keeper = templates->keeper();

  // 12. Cluster node; the handler's ClusterAuth and the REST context get it below.
  cluster::cluster::Cluster* const cluster_node =
      startCluster(settings, *eng, node_name, admin_key.has_value());

  // 13-14. [service start-up] The scroll store and REST context (the handler's ctx), and the
  // template, migration and evaluation stores start here.

  // 15. Embedding service (one endpoint, one pool), shared by the engine and
  // the REST context.
  // The console may switch it at run time; both read it through the one holder.
  auto* const inference = std::make_unique<server::inference::Current>().release();
  inference->set(startInference(settings));
  eng->inference_ep = server::inference::engineHook(*inference);

  // 16. Scoped keys and the main-port handler.
  auto handler = std::make_unique<server::http::Handler>();
  handler->api_key = admin_key;
  if (settings.security_keys)
    handler->scoped_keys = server::security::parseKeys(*settings.security_keys);
  if (!handler->scoped_keys.empty())
    fmt::print("security: {} scoped api key(s)\n", handler->scoped_keys.size());
  handler->allowed_hosts = allowedHosts(settings);
  {
    // The REST context and the index templates; both live until the process ends.
    auto rest = std::make_unique<server::routes::Ctx>();
    rest->engine_version = std::string(store::version());
    rest->engine = eng;
    rest->limits = settings.limits;
    rest->cluster_name = std::string(settings.cluster_name);
    // Cursors live until the process ends, like the context that reaches them.
    rest->scroll_store = std::make_unique<search::executor::ScrollStore>(
                             search::executor::ScrollLimits{.max_open = settings.scroll_max_open,
                                                            .max_ids = settings.scroll_max_ids,
                                                            .max_bytes = settings.scroll_max_bytes})
                             .release();
    rest->node_name = node_name;
    rest->started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    rest->request_timeout_s = settings.request_timeout_s;
    rest->data_dir = std::string(settings.data_dir);
    rest->snapshot_allowed_paths.assign(settings.snapshot_allowed_paths.begin(),
                                        settings.snapshot_allowed_paths.end());
    rest->templates = templates;
    rest->eval_store =
        server::evals::Store::init(std::string(settings.data_dir) + "/evals.json").release();
    if (settings.compat_version) rest->compat_version = std::string(*settings.compat_version);
    rest->es8 = settings.es8_flavor;
    rest->auto_create = settings.auto_create;
    rest->inference = inference;
    rest->cluster = cluster_node;
    // The one migration manager; lives until the process ends.
    rest->migrate_mgr =
        std::make_unique<server::migrate::Manager>(mem_budget::processAllocator(), eng).release();
    handler->ctx = rest.release();
  }
  // Scans report iterator fall-backs, time-outs and refused bucket counts in the server's
  // metrics; the search layer reaches those counters only through this table.
  search::executor::scan_counters = {
      .iterator_scans = &server::metrics::fallback_iterator_scans_total,
      .timeouts = &server::metrics::request_timeouts_total,
      .too_many_buckets = &server::metrics::too_many_buckets_total};
  if (cluster_node != nullptr) {
    handler->cluster.present = true;
    if (const auto& secret = cluster_node->config().secret)
      handler->cluster.secret_hash = server::security::sha256(*secret);
  }
  if (!handler->prepareAuth()) fatal("error: OutOfMemory");

  // 17. Server TLS.
  const bool tls_on = settings.ssl_cert.has_value();
  if (tls_on && !settings.ssl_key) fatal("server.ssl-cert set but server.ssl-key missing");
  // One context for the main listener and every dialect listener; it lives
  // for the process, like the listeners that hold it.
  std::unique_ptr<transport::Server> tls_server;
  if (tls_on) {
    auto made = transport::Server::init(*settings.ssl_cert, *settings.ssl_key);
    if (!made) fatal("TLS init failed: " + made.error());
    tls_server = std::move(*made);
    fmt::print("TLS enabled (https listeners)\n");
  }

  // 18. Outbound TLS settings.
  transport::client_verify = settings.tls_verify;
  if (settings.tls_ca_file) transport::client_ca_path = std::string(*settings.tls_ca_file);
  if (!settings.tls_verify)
    fmt::print("outbound TLS: certificate verification DISABLED (tls.verify=false)\n");

  // 19. Inter-node TLS needs server TLS.
  if (settings.cluster_tls) {
    if (!tls_on) fatal("cluster.tls=true requires server.ssl-cert/ssl-key");
    fmt::print("cluster: inter-node TLS enabled\n");
  }

  // 20. Limits and the main listener: the event loop when asked for on plain
  // HTTP, else the blocking transport.
  // The budget all requests in progress draw from, on every listener.
  mem_budget::processPool().setLimit(static_cast<size_t>(settings.max_total_request_bytes));
  mem_budget::processPool().setKeySharePercent(settings.budget_share_percent);
  const bool use_async = settings.async && !tls_on;
  if (settings.async && tls_on) {
    fmt::print(
        "server.async requested but unavailable here (needs Linux + plaintext); using the "
        "blocking transport\n");
  }
  // What the event loop buffers: the operator's bound, else a quarter of the machine but never
  // more than the budget of all requests, which bodies are held in as they arrive anyway.
  const auto defaultBuffered = [](const auto& st) -> std::uint64_t {
    if (st.max_buffered_bytes != 0) return st.max_buffered_bytes;
    const std::uint64_t quarter = physicalMemoryBytes() / 4;
    return st.max_total_request_bytes != 0 ? std::min(quarter, st.max_total_request_bytes)
                                           : quarter;
  };
  std::unique_ptr<server::http::Server> listener;
  std::unique_ptr<server::http_async::AsyncServerImpl> async_listener;
  if (use_async) {
    auto srv = server::http_async::AsyncServerImpl::init(
        handler.get(), settings.host, settings.port,
        {.max_conns =
             settings.max_conns == 0 ? size_t{4096} : static_cast<size_t>(settings.max_conns),
         .worker_threads = 0,
         .queue_cap = 1024,
         .key_share_percent = settings.worker_share_percent,
         .max_body_bytes = static_cast<size_t>(settings.max_body_bytes),
         .max_request_bytes = static_cast<size_t>(settings.max_request_bytes),
         .max_buffered_bytes = static_cast<size_t>(defaultBuffered(settings)),
         .head_timeout_ms = settings.head_timeout_ms,
         .body_timeout_ms = settings.body_timeout_ms,
         .idle_timeout_ms = settings.idle_timeout_ms,
         .upload_share_percent = settings.upload_share_percent});
    if (!srv) {
      fatal(fmt::format("async transport init failed on {}:{}: {}", settings.host, settings.port,
                        listenFailure(server::http_async::errName(srv.error()),
                                      srv.error() == server::http_async::AsyncErr::ListenFailed)));
    }
    async_listener = std::move(*srv);
  } else {
    auto srv = server::http::Server::init(handler.get(), settings.host, settings.port);
    if (!srv) {
      fatal(fmt::format("Failed to listen on {}:{}: {}", settings.host, settings.port,
                        listenFailure(server::http::errName(srv.error()),
                                      srv.error() == server::http::ServerErr::ListenFailed)));
    }
    listener = std::move(*srv);
    listener->limits = {.max_conns = static_cast<size_t>(settings.max_conns),
                        .max_body_bytes = static_cast<size_t>(settings.max_body_bytes),
                        .max_request_bytes = static_cast<size_t>(settings.max_request_bytes),
                        .head_timeout_ms = settings.head_timeout_ms,
                        .body_timeout_ms = settings.body_timeout_ms,
                        .idle_timeout_ms = settings.idle_timeout_ms,
                        .upload_share_percent = settings.upload_share_percent};
    listener->tls_srv = tls_server.get();
  }

  // 21. Compatibility flavour and version.
  if (settings.es8_flavor) {
    server::http::es8_flavor.store(true);
    fmt::print("compat flavor: elasticsearch 8.15.0\n");
  }
  if (settings.compat_version)
    fmt::print("compat version: opensearch {}\n", *settings.compat_version);

  // 22. Memory reclaimer; start-up goes on without it when it cannot start.
  ignoreResult(sync::spawnDetached(sync::kDefaultStackBytes,
                                   [interval = settings.reclaim_interval_s] {
                                     memoryReclaimer(interval);
                                   }),
               "the reclaimer is optional");

  // 23. The dialect launcher, registered in the REST context for the console, and one
  // listener per configured dialect port. Each listener gets the main port's keys, TLS and
  // limits; a listener that cannot start ends the process (earlier ones are left running).
  {
    auto* const launcher =
        std::make_unique<server::dialects::Launcher>(
            server::dialects::Launcher::Config{
                .engine = eng,
                .routes_ctx = handler->ctx,
                .api_key = admin_key,
                .scoped_keys = handler->scoped_keys,
                .allowed_hosts = handler->allowed_hosts,
                .tls_srv = tls_server.get(),
                .host = std::string(settings.host),
                .limits = {.max_conns = static_cast<size_t>(settings.max_conns),
                           .max_body_bytes = static_cast<size_t>(settings.max_body_bytes),
                           .max_request_bytes = static_cast<size_t>(settings.max_request_bytes),
                           .head_timeout_ms = settings.head_timeout_ms,
                           .body_timeout_ms = settings.body_timeout_ms,
                           .idle_timeout_ms = settings.idle_timeout_ms,
                           .upload_share_percent = settings.upload_share_percent},
                .pinecone_index = std::string(settings.pinecone_index),
                .pinecone_metric = std::string(settings.pinecone_metric),
                .search_limits = settings.limits,
                .request_timeout_s = settings.request_timeout_s})
            .release();
    handler->ctx->dialect_launcher = launcher;
    for (const server::dialects::Row* row : server::dialects::rows()) {
      const uint16_t port = settings.*(row->port_setting);
      if (port == 0) continue;
      const std::string_view name = row->name;
      if (auto started = launcher->start(row->kind, port); !started) {
        fatal(fmt::format(
            "{} dialect listen failed on port {}: {}", name, port,
            listenFailure(server::dialects::errName(started.error()),
                          started.error() == server::dialects::StartErr::ListenFailed)));
      }
      // The scheme follows the listener: dialect ports speak HTTPS when TLS is on.
      fmt::print("{} dialect on {}://{}:{}\n", name, tls_on ? "https" : "http", settings.host,
                 port);
    }
  }

  // 24. Banner, then the accept loop for the life of the process.
  const std::string_view engine_version = store::version();
  fmt::print("Korvanel Index Server {} (zvec {})\n", kVersion, engine_version);
  fmt::print("node={} cluster={} data={}\n", node_name, cluster_name, settings.data_dir);
  fmt::print("transport={}\n",
             use_async ? "async (epoll event loop)" : "blocking (thread-per-connection)");
  fmt::print("listening on {}://{}:{}\n", tls_on ? "https" : "http", settings.host, settings.port);
  fmt::print("console: {}://{}:{}/console\n", tls_on ? "https" : "http", consoleHost(settings.host),
             settings.port);
  flushStdout();

  // The handler, the TLS context and the listener live until the process ends.
  (void)handler.release();
  (void)tls_server.release();
  if (async_listener) {
    async_listener.release()->run();
  } else {
    listener.release()->run();
  }
  return 0;
}

}  // namespace
}  // namespace kvl::app

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = kvl::app::run(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  } catch (const std::bad_alloc&) {
    kvl::app::fatal("error: OutOfMemory");
  } catch (...) {
    kvl::app::fatal("error: Unexpected");
  }
  kvl::app::exitNow(status);
}
