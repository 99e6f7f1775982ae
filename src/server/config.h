// server::config: the properties file, command-line overrides and the settings start-up reads.
//
// Settings come from one properties file plus "-Dkorvanel.config.<key>=<value>" overrides on
// the command line; nothing else (no environment variables). The file is read as ISO-8859-1
// and converted to UTF-8 before it is parsed; characters beyond Latin-1 are written with \u
// escapes. Keys "server.port", "server.host" and "server.api-key" become fields of
// ServerConfig; other keys that hold a "." (not at position 0) and do not begin with "server."
// are filed by section (the bytes before the first ".") and sub-key; everything else is filed
// whole as a flat text entry.
//
// A value that does not parse silently takes the key's default; only a bad "server.port"
// stops loading. Flags compare exactly and case-sensitively with "true" or "false".
//
// Thread-safety: built once on the main thread during start-up and only read afterwards.
// Ownership: a ServerConfig owns its arena (`arena_state`); every text and list of the
// configuration lives there and stays valid as long as the ServerConfig (moving it keeps them
// valid). Helpers that take an arena allocate their results in it and may throw
// std::bad_alloc; `load` turns that into ConfigErr::OutOfMemory.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/decimal.h"
#include "fsx.h"
#include "index/mapping.h"
#include "search/executor/limits.h"

namespace kvl::server::config {

enum class ConfigErr { InvalidPort, OutOfMemory };

// The error's name, as start-up prints it ("InvalidPort", "OutOfMemory").
[[nodiscard]] std::string_view errName(ConfigErr e);

inline constexpr std::string_view kDefaultPath = "conf/server.properties";
inline constexpr std::string_view kOverridePrefix = "korvanel.config.";
inline constexpr std::uint16_t kDefaultPort = 9200;
// "search.request-timeout-s" and "search.max-request-mb" when not set.
inline constexpr std::uint64_t kDefaultRequestTimeoutS = 60;
inline constexpr std::uint64_t kDefaultMaxRequestMb = 1024;
inline constexpr std::string_view kDefaultHost = "0.0.0.0";

// ---- numbers -------------------------------------------------------------------------------

// The configuration's number rule, which is api::decimal's: digits of `base` only (either
// letter case), an optional leading "+", underscores allowed between digits (not first, not
// last, not right after the sign, never two in a row). A leading "-" is accepted for signed types,
// and for unsigned ones only when followed by zeros alone (giving 0). Anything else, an empty text,
// or a value out of range for T gives nothing. The text is not trimmed.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> parseNumber(std::string_view text, unsigned base = 10) {
  return api::decimal::parseAs<T>(text, base);
}

// `text` without ASCII whitespace (0x09-0x0D, 0x20) at either end.
[[nodiscard]] std::string_view trim(std::string_view text);
// trim(text), or nothing when nothing remains.
[[nodiscard]] std::optional<std::string_view> nonBlank(std::string_view text);

// ---- the properties syntax -----------------------------------------------------------------

struct Prop {
  std::string_view key;  // unescaped
  std::string_view value;
};

struct KeyValue {
  std::string_view key;  // still escaped
  std::string_view value;
};

// The file's bytes in `arena`, or nothing when the file cannot be read (missing, unreadable,
// path too long).
[[nodiscard]] std::optional<std::string_view> readFileAlloc(std::pmr::memory_resource* arena,
                                                            std::string_view path);

// Bytes taken as ISO-8859-1, converted to UTF-8 in `arena`.
[[nodiscard]] std::string_view latin1ToUtf8(std::pmr::memory_resource* arena,
                                            std::string_view bytes);

// Parses properties text (already UTF-8) into the ordered list of properties: lines end at
// every LF and every CR; "#" and "!" start comments; an odd number of trailing backslashes
// continues the line; a repeated key replaces the earlier value in place.
[[nodiscard]] std::pmr::vector<Prop> parsePropertiesList(std::pmr::memory_resource* arena,
                                                         std::string_view text);

// Splits one logical line at the first unescaped ":", "=" or whitespace.
[[nodiscard]] KeyValue splitKeyValue(std::string_view line);

// Resolves \f \n \r \t, \uXXXX (a Unicode scalar value, written as UTF-8) and \<any byte>.
[[nodiscard]] std::string_view unescape(std::pmr::memory_resource* arena, std::string_view text);

// ---- the provider --------------------------------------------------------------------------

struct Value {
  struct MapEntry {
    std::string_view key;
    std::string_view value;
  };
  using Map = std::pmr::vector<MapEntry>;

  std::variant<std::string_view, Map> v;

  [[nodiscard]] const std::string_view* str() const { return std::get_if<std::string_view>(&v); }
  [[nodiscard]] const Map* map() const { return std::get_if<Map>(&v); }
};

// Entries in order of first appearance; keys compared byte for byte and unique.
// Requires: texts handed in live at least as long as the provider (load copies them into the
// configuration's arena).
class ProviderConfig {
 public:
  struct Entry {
    std::string_view key;
    Value value;
  };

  explicit ProviderConfig(std::pmr::memory_resource* arena) : entries(arena) {}

  // Replaces the value of an equal key in place, else appends. May throw std::bad_alloc.
  void insert(std::pmr::memory_resource* arena, std::string_view key, Value value);
  // Sets section.key: updates the sub-key of an existing map in place, else puts a new map with
  // just this sub-key under `section` (replacing a text entry in place). May throw bad_alloc.
  void insertNested(std::pmr::memory_resource* arena, std::string_view section,
                    std::string_view key, std::string_view text);

  [[nodiscard]] const Value* get(std::string_view key) const;
  // The text of a flat entry; nothing when absent or a map.
  [[nodiscard]] std::optional<std::string_view> getStr(std::string_view key) const;
  // The sub-key's text; nothing when the section is absent, not a map, or lacks the sub-key.
  [[nodiscard]] std::optional<std::string_view> getNested(std::string_view section,
                                                          std::string_view key) const;

  std::pmr::vector<Entry> entries;
};

// ---- command line --------------------------------------------------------------------------

struct Override {
  std::string_view key;
  std::string_view value;
};

struct CommandLine {
  // What the process is asked to do: start, or only print its help or version, or refuse an
  // option it does not know.
  enum class Action : std::uint8_t { run, help, version, bad_option };
  Action action = Action::run;
  std::string_view bad_option;           // bad_option: the argument not understood
  std::string_view path = kDefaultPath;  // the last argument that is not an option
  std::vector<Override> overrides;       // in command-line order, not unescaped
};

// Walks the arguments after the program name. "-Dkorvanel.config.<key>=<value>" is an override
// (no "=": empty value); other "-D" arguments are ignored. "--help" (or "-h") and "--version"
// ask for that text; any other argument beginning with "-" is a bad option. The first of those
// three decides the action. Every other argument is the file path, the last one winning.
// Requires: the argument texts outlive the result (argv does).
[[nodiscard]] CommandLine parseArgs(std::span<const char* const> args);

// The command line's help text, ending in a line feed.
[[nodiscard]] std::string usage();

// ---- the configuration ---------------------------------------------------------------------

struct LoadArgs {
  std::pmr::memory_resource* upstream = std::pmr::new_delete_resource();  // the arena grows here
  std::string_view path = kDefaultPath;
  std::span<const Override> overrides = {};
};

// What became of the configuration file.
struct FileOutcome {
  bool read = false;              // its properties were loaded
  std::optional<fsx::Err> error;  // why not (NotFound: there is no such file)
};

struct ServerConfig {
  // Reads and parses the file (a missing or unreadable file gives no properties, which `file`
  // tells), applies the overrides, fills host, api_key and port and files every other key into
  // the provider.
  [[nodiscard]] static std::expected<ServerConfig, ConfigErr> load(const LoadArgs& args);

  [[nodiscard]] std::optional<std::string_view> nested(std::string_view section,
                                                       std::string_view key) const {
    return provider.getNested(section, key);
  }
  // A flat entry's text, or `def`.
  [[nodiscard]] std::string_view str(std::string_view key, std::string_view def) const {
    return provider.getStr(key).value_or(def);
  }
  // section.key trimmed and parsed as T; `def` when absent, not a number or out of range.
  template <std::integral T>
  [[nodiscard]] T intNested(std::string_view section, std::string_view key, T def) const {
    auto text = nested(section, key);
    if (!text) return def;
    return parseNumber<T>(trim(*text)).value_or(def);
  }

  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_state;
  ProviderConfig provider;
  std::string_view host = kDefaultHost;
  std::optional<std::string_view> api_key;  // trimmed; nothing when blank or unset
  std::uint16_t port = kDefaultPort;
  FileOutcome file;

  ServerConfig(ServerConfig&&) noexcept = default;
  // Not assignable: the provider's lists live in this object's own arena.
  ServerConfig& operator=(ServerConfig&&) = delete;

 private:
  explicit ServerConfig(std::unique_ptr<std::pmr::monotonic_buffer_resource> arena);
};

// ---- the settings start-up reads -----------------------------------------------------------

struct HostPort {
  std::string_view host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// Splits "host:port" at the last ":"; nothing without a ":" or when the port is not a u16.
[[nodiscard]] std::optional<HostPort> splitHostPort(std::string_view text);

// Every key start-up reads, resolved with its default and parsing rule. Sizes are already in
// bytes and times in the unit their users want (a product too large for its field saturates
// at the field's maximum instead of wrapping). Texts point into the ServerConfig's arena, so it
// must outlive the Settings.
struct Settings {
  // server.* (flat; numbers not trimmed)
  std::uint16_t port = kDefaultPort;
  std::string_view host = kDefaultHost;
  std::optional<std::string_view> api_key;
  std::optional<std::string_view> ssl_cert;  // empty counts as unset
  std::optional<std::string_view> ssl_key;
  std::uint64_t max_body_bytes = std::uint64_t{256} << 20;
  std::uint64_t max_conns = 4096;  // 0: no cap on the blocking transport, 4096 on the event loop
  // Host names a request may name in its Host header while no key is configured (besides IP
  // literals and "localhost"): "server.allowed-hosts" split at ",", trimmed of blanks, empty
  // items dropped.
  std::vector<std::string_view> allowed_hosts;
  bool async = false;
  // The share of the event loop's workers, in percent (1..100; other values count as 100 above
  // and 1 below), one key may run on while another key's request waits.
  std::uint32_t worker_share_percent = 50;
  // At the connection cap, the share of it in percent (1..100; other values count as 100 above
  // and 1 below) one key, or one address without a key, may hold with uploads still arriving
  // before its slowest upload makes room for a new connection.
  std::uint32_t upload_share_percent = 50;
  // The share of the budget of all requests, in percent (1..100; other values count as 100
  // above and 1 below), one key, or one address without a key, may hold while another key
  // waits for room.
  std::uint32_t budget_share_percent = 50;
  // How often the memory reclaimer looks whether the server is idle, seconds (start-up clamps
  // it to 1..60).
  std::uint32_t reclaim_interval_s = 10;
  std::uint64_t head_timeout_ms = 30000;  // 0: no limit, for all three
  std::uint64_t body_timeout_ms = 30000;
  std::uint64_t idle_timeout_ms = 60000;
  // Request bytes the event loop buffers for all connections together; 0: start-up picks
  // (a quarter of max_request_bytes when "search.max-request-mb" is set to another value than
  // its default, else a quarter of the machine's memory, at most max_total_request_bytes).
  std::uint64_t max_buffered_bytes = 0;

  // storage and engine
  std::string_view data_dir = "data";
  std::optional<std::string_view> node_name;  // absent: start-up uses the host name
  int zvec_log_level = 2;                     // error 3, info 1, debug 0, else 2
  std::uint64_t zvec_memory_limit_bytes = 0;
  std::uint32_t zvec_query_threads = 0;
  std::uint32_t zvec_optimize_threads = 0;
  std::uint64_t zvec_max_buffer_bytes = 0;
  bool lazy_fts = true;
  std::uint64_t fts_max_cols = 0;
  std::uint64_t optimize_docs = 100000;
  std::uint64_t optimize_bytes = std::uint64_t{256} << 20;
  std::uint64_t optimize_segments = 8;
  std::int64_t optimize_min_gap_ms = 180000;
  std::uint64_t optimize_emergency_segments = 16;
  std::uint32_t optimize_interval_s = 20;
  // "recovery.test-hold-file", for tests only: while the file at this path lists an index's
  // name (one name a line), that index's open at start-up waits, so a test sees it recovering.
  std::optional<std::string_view> recovery_test_hold_file;

  // search and REST
  search::executor::Limits limits;  // scan, total, bucket, k-NN and scroll limits
  bool auto_create = true;
  std::uint64_t request_timeout_s = kDefaultRequestTimeoutS;     // 0: no deadline
  std::uint64_t max_request_bytes = kDefaultMaxRequestMb << 20;  // 0: no per-request budget
  // What all requests in progress may hold together ("search.max-total-request-mb"; twice the
  // per-request budget when not set); 0: no such budget.
  std::uint64_t max_total_request_bytes = kDefaultMaxRequestMb << 21;
  // The most fields an index may map, whatever its own limit ("index.max-total-fields").
  std::int64_t max_total_fields = index::mapping::kDefaultMaxTotalFields;
  std::uint64_t scroll_max_open = 500;      // open scroll cursors at once
  std::uint64_t scroll_max_ids = 10000000;  // ids held by all scroll cursors together
  // Memory of all scroll cursors together ("scroll.max-mb"; a quarter of the total request
  // budget when not set, 512 MiB when that is 0).
  std::uint64_t scroll_max_bytes = std::uint64_t{512} << 20;
  // Where fs snapshot repositories may lie ("snapshot.allowed-paths", split at "," and trimmed,
  // empty items dropped); empty: anywhere but the data, system, home and state directories.
  std::vector<std::string_view> snapshot_allowed_paths;

  // dialects (0: listener not started)
  std::uint16_t qdrant_port = 0;
  std::uint16_t pinecone_port = 0;
  std::uint16_t chroma_port = 0;
  std::uint16_t algolia_port = 0;
  std::uint16_t mcp_port = 0;
  std::string_view pinecone_index = "pinecone";
  std::string_view pinecone_metric = "cosine";

  // cluster
  bool cluster_enabled = false;  // "cluster.peers" or "cluster.seed" present
  std::string_view cluster_name = "korvanel-index";
  std::vector<std::string_view> cluster_peers;  // split at ",", empty items dropped, untrimmed
  std::optional<HostPort> cluster_seed;         // nothing also when present but unparsable
  // "cluster.advertise" or the default built from server.host and server.port; start-up splits
  // it with splitHostPort and stops when that fails.
  std::string cluster_advertise;
  std::optional<std::string_view> cluster_secret;
  bool cluster_raft = false;
  std::uint64_t oplog_retain_segments = 0;
  std::uint64_t oplog_segment_mb = 0;
  std::uint64_t oplog_segment_bytes = 0;
  bool raft_learner = false;
  std::uint64_t raft_compact_retain = 0;
  std::uint64_t raft_compact_interval_s = 0;
  bool cluster_tls = false;
  bool cluster_fault_injection = false;  // "cluster.fault-injection": the tests' partition hook

  // other
  std::optional<std::string_view> inference_url;
  std::optional<std::string_view> inference_api_key;
  std::optional<std::string_view> security_keys;
  bool tls_verify = true;
  std::optional<std::string_view> tls_ca_file;     // empty value ignored
  bool es8_flavor = false;                         // "compat.flavor" begins with "elasticsearch"
  std::optional<std::string_view> compat_version;  // absent: the REST layer's "2.19.0"

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kDefaultCompatVersion = "2.19.0";

// What start-up tells about the configuration besides the settings: keys no setting reads
// (a misspelt key would otherwise change nothing without a word) and values that did not parse,
// whose keys took their defaults.
struct Report {
  struct BadValue {
    std::string key;  // section.key, or the flat key
    std::string value;
  };
  std::vector<std::string> unknown_keys;  // in the provider's order
  std::vector<BadValue> bad_values;       // in the order the settings are read
};

// Resolves every key; with a report, also fills it. A flag counts as unparsable unless it is
// "true" or "false" exactly. May throw std::bad_alloc (the peer list, the report).
[[nodiscard]] Settings resolve(const ServerConfig& cfg, Report* report = nullptr);

// The six process-wide settings start-up writes before any thread that reads them exists
// (start-up owns the writing; the variables live in the modules that read them).
struct ProcessSettings {
  std::uint64_t default_max_buffer_bytes = 0;      // store
  bool lazy_fts = true;                            // index::mapping
  bool client_verify = true;                       // transport/tls.h
  std::optional<std::string_view> client_ca_path;  // transport/tls.h; a copy must be NUL-terminated
  bool inter_node_tls = false;                     // cluster::cluster; only with server TLS on
  bool es8_flavor = false;                         // server::http
};

[[nodiscard]] ProcessSettings processSettings(const Settings& s);

}  // namespace kvl::server::config
