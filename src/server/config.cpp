/*
 * Turns a properties-style configuration file plus command-line -D overrides into the server's
 * configuration, and then into typed start-up settings. ServerConfig::load reads the file into a
 * monotonic arena, widens its Latin-1 bytes to UTF-8 and parses logical lines into an ordered key
 * list where later values win. It applies the overrides on top and sorts each key into the port,
 * host or API key fields, a sectioned map entry or a flat provider entry. resolve then reads every
 * known key through a Reader that records each lookup and each value that does not parse, so
 * start-up can report unknown keys and bad values. Strings taken from the file and the overrides
 * live in the arena that ServerConfig holds.
 */
#include "server/config.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "api/jsonutil.h"
#include "fsx.h"

namespace kvl::server::config {

namespace json = api::jsonutil;

namespace {

// Space plus the control bytes tab through carriage return (tab, LF, VT, FF, CR) count as blanks.
constexpr bool isWs(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Drops leading blanks only, so a value's trailing blanks survive when pieces are joined.
std::string_view ltrim(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isWs(s[i])) ++i;
  return s.substr(i);
}

// Replaces the value of an equal key in place or appends, so that the list keeps the order of
// first appearance and the last value wins.
void upsert(std::pmr::vector<Prop>& props, Prop p) {
  for (auto& q : props) {
    if (q.key == p.key) {
      q.value = p.value;
      return;
    }
  }
  props.push_back(p);
}

}  // namespace

// A value outside the enumerators, for example one cast from an integer, falls through the switch
// to "Unknown".
std::string_view errName(ConfigErr e) {
  switch (e) {
    case ConfigErr::InvalidPort:
      return "InvalidPort";
    case ConfigErr::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

// Uses the same blank set as isWs, so a stray CR at either end is removed as well.
std::string_view trim(std::string_view text) {
  text = ltrim(text);
  while (!text.empty() && isWs(text.back())) text.remove_suffix(1);
  return text;
}

// An all-blank value counts as unset: "   " gives nullopt, while " k " gives "k".
std::optional<std::string_view> nonBlank(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  return text;
}

// ---- the properties syntax -------------------------------------------------------------------

namespace {

// Errors from fsx are passed through unchanged so that load can keep them in the configuration.
fsx::Result<std::string_view> readFile(std::pmr::memory_resource* arena, std::string_view path) {
  auto bytes = fsx::readWholeAlloc(arena, path);
  if (!bytes) return std::unexpected(bytes.error());
  // The string object itself goes into the arena too, so its bytes live as long as the arena
  // without a second copy.
  auto* held =
      std::pmr::polymorphic_allocator<>(arena).new_object<std::pmr::string>(std::move(*bytes));
  return std::string_view(*held);
}

}  // namespace

// Same as readFile but drops the error, for callers that only need to know whether the bytes could
// be read.
std::optional<std::string_view> readFileAlloc(std::pmr::memory_resource* arena,
                                              std::string_view path) {
  auto bytes = readFile(arena, path);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Each byte 0x80..0xFF is taken as the code point of the same value and becomes two UTF-8 bytes,
// so the output grows by exactly one byte per high byte. Example: 0xE9 becomes 0xC3 0xA9 (0xC0|3,
// 0x80|0x29). Pure ASCII input comes back as the same view, with no allocation.
std::string_view latin1ToUtf8(std::pmr::memory_resource* arena, std::string_view bytes) {
  const auto high = std::count_if(bytes.begin(), bytes.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (high == 0) return bytes;
  const std::size_t n = bytes.size() + static_cast<std::size_t>(high);
  // Alignment 1 is enough for chars; the buffer belongs to the arena and is never freed on its
  // own.
  auto* out = static_cast<char*>(arena->allocate(n, 1));
  std::size_t j = 0;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out[j++] = c;
    } else {
      out[j++] = static_cast<char>(0xC0 | (b >> 6));
      out[j++] = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return {out, n};
}

KeyValue splitKeyValue(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      i += 2;  // the escaped byte never ends the key
      continue;
    }
    if (c == ':' || c == '=' || isWs(c)) break;
    ++i;
  }
  // A backslash as the last byte steps i past the end, so the key end is clamped to the line
  // length.
  const std::size_t key_end = std::min(i, line.size());
  std::size_t j = key_end;
  while (j < line.size() && isWs(line[j])) ++j;
  // Only one separator is consumed: "a==b" gives key "a" and value "=b".
  if (j < line.size() && (line[j] == ':' || line[j] == '=')) {
    ++j;
    while (j < line.size() && isWs(line[j])) ++j;
  }
  return {.key = line.substr(0, key_end), .value = line.substr(j)};
}

std::string_view unescape(std::pmr::memory_resource* arena, std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return json::copyText(*arena, text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 == text.size()) break;  // a lone trailing backslash is dropped
    const char d = text[i + 1];
    i += 2;
    switch (d) {
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // substr clamps, so near the end of the text fewer than four bytes may be taken; they are
        // consumed and kept literally by the branch below.
        const std::string_view hex = text.substr(i, 4);
        i += hex.size();
        std::optional<std::uint32_t> cp;
        if (hex.size() == 4) cp = parseNumber<std::uint32_t>(hex, 16);
        if (cp && *cp <= 0x10FFFF && (*cp < 0xD800 || *cp > 0xDFFF)) {
          json::appendUtf8(out, *cp);
        } else {
          // Not a scalar value (a surrogate half, or not hexadecimal): keep what was written.
          out.push_back('u');
          out.append(hex);
        }
        break;
      }
      default:
        out.push_back(d);
        break;
    }
  }
  return json::copyText(*arena, out);
}

// Splits the text at each CR or LF, joins continued lines, skips blank and comment lines, and
// upserts each finished logical line into the list. Empty text gives an empty list.
std::pmr::vector<Prop> parsePropertiesList(std::pmr::memory_resource* arena,
                                           std::string_view text) {
  std::pmr::vector<Prop> props(arena);
  std::string line;  // the logical line being assembled
  std::size_t pos = 0;
  for (;;) {
    // Past the last line end find_first_of returns npos, which min turns into text.size(), so the
    // final piece runs to the end of the text.
    const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    // Leading blanks are dropped from every piece, so the indentation of a continuation line never
    // reaches the value.
    const std::string_view piece = ltrim(text.substr(pos, end - pos));
    // CR and LF each end a line; only input after this line end allows a continuation.
    const bool more = end + 1 < text.size();

    bool skip = false;
    if (line.empty()) {
      // A fresh line: blank lines and comments are skipped. A piece that continues a line is
      // never a comment, whatever it starts with.
      if (piece.empty() || piece.front() == '#' || piece.front() == '!')
        skip = true;
      else
        line.assign(piece);
    } else {
      line.append(piece);
    }

    if (!skip && !line.empty()) {
      // Counts trailing backslashes: an odd count means the last one escapes the line end, while
      // an even count is made of escaped backslashes that belong to the value. Example: "a\"
      // continues, but "a\\" ends with a literal backslash.
      std::size_t slashes = 0;
      while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
      // At the very end of the text there is nothing to continue with, so the line is finished
      // with its backslash, which unescape later drops as a lone trailing backslash.
      if (slashes % 2 == 1 && more) {
        // Only the escaping backslash is removed; the next piece is appended right after it.
        line.pop_back();
      } else {
        const KeyValue kv = splitKeyValue(line);
        upsert(props, Prop{.key = unescape(arena, kv.key), .value = unescape(arena, kv.value)});
        line.clear();
      }
    }
    // Text ending in a line end yields one last empty piece, which is skipped before the loop
    // stops here.
    if (end >= text.size()) break;
    pos = end + 1;
  }
  return props;
}

// ---- the provider ----------------------------------------------------------------------------

void ProviderConfig::insert(std::pmr::memory_resource* arena, std::string_view key, Value value) {
  static_cast<void>(arena);  // the entry list already allocates in the arena
  // An existing key is replaced in place and keeps its position, even when its old value was a
  // section map.
  for (auto& e : entries) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries.push_back(Entry{.key = key, .value = std::move(value)});
}

// When the section entry already holds a plain string (from a flat key equal to the section name),
// that string is discarded for a new one-entry map. A missing section is appended at the end, and
// a repeated key inside the map keeps its place but takes the new text.
void ProviderConfig::insertNested(std::pmr::memory_resource* arena, std::string_view section,
                                  std::string_view key, std::string_view text) {
  for (auto& e : entries) {
    if (e.key != section) continue;
    if (auto* m = std::get_if<Value::Map>(&e.value.v)) {
      for (auto& me : *m) {
        if (me.key == key) {
          me.value = text;
          return;
        }
      }
      m->push_back({.key = key, .value = text});
      return;
    }
    Value::Map m(arena);
    m.push_back({.key = key, .value = text});
    e.value.v = std::move(m);
    return;
  }
  Value::Map m(arena);
  m.push_back({.key = key, .value = text});
  entries.push_back(Entry{.key = section, .value = Value{std::move(m)}});
}

// Linear search. The pointer points into entries, which a later insert may invalidate by growing
// the vector.
const Value* ProviderConfig::get(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// Gives nullopt both for an absent key and for a key whose value is a section map.
std::optional<std::string_view> ProviderConfig::getStr(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || v->str() == nullptr) return std::nullopt;
  return *v->str();
}

// Gives nullopt when the section is missing, holds a plain string, or lacks the key.
std::optional<std::string_view> ProviderConfig::getNested(std::string_view section,
                                                          std::string_view key) const {
  const Value* v = get(section);
  if (v == nullptr || v->map() == nullptr) return std::nullopt;
  for (const auto& me : *v->map()) {
    if (me.key == key) return me.value;
  }
  return std::nullopt;
}

// ---- command line ----------------------------------------------------------------------------

CommandLine parseArgs(std::span<const char* const> args) {
  CommandLine cl;
  // Only the first help, version or unknown option counts and later ones are ignored; with none of
  // them the action stays run.
  const auto decide = [&cl](CommandLine::Action a, std::string_view arg) {
    if (cl.action != CommandLine::Action::run) return;  // the first option decides
    cl.action = a;
    if (a == CommandLine::Action::bad_option) cl.bad_option = arg;
  };
  // Each non-option argument replaces the path, so the last one wins.
  for (const char* a : args) {
    const std::string_view arg(a);
    if (arg == "--help" || arg == "-h") {
      decide(CommandLine::Action::help, arg);
      continue;
    }
    if (arg == "--version") {
      decide(CommandLine::Action::version, arg);
      continue;
    }
    if (!arg.starts_with("-D")) {
      // "--helpme" or "-x" would otherwise be read as a file that does not exist, and the
      // server would start on built-in defaults.
      if (arg.starts_with("-"))
        decide(CommandLine::Action::bad_option, arg);
      else
        cl.path = arg;
      continue;
    }
    std::string_view rest = arg.substr(2);
    // A -D argument without the override prefix is ignored, without an error.
    if (!rest.starts_with(kOverridePrefix)) continue;
    rest.remove_prefix(kOverridePrefix.size());
    const auto eq = rest.find('=');
    // A -D override without '=' sets its key to an empty value. Keys and values are views into the
    // argument strings.
    if (eq == std::string_view::npos) {
      cl.overrides.push_back({.key = rest, .value = {}});
    } else {
      cl.overrides.push_back({.key = rest.substr(0, eq), .value = rest.substr(eq + 1)});
    }
  }
  return cl;
}

// Lists the only options that do not end up as bad_option in parseArgs.
std::string usage() {
  return "usage: korvanel [CONFIG_FILE] [-Dkorvanel.config.KEY=VALUE ...]\n"
         "\n"
         "Starts the Korvanel Index Server with the settings of CONFIG_FILE (default\n"
         "conf/server.properties; built-in defaults where the file or a key is absent). Each\n"
         "-D argument sets one KEY, replacing the file's value.\n"
         "\n"
         "  -h, --help   print this help and exit\n"
         "  --version    print the version and exit\n";
}

// ---- the configuration -----------------------------------------------------------------------

ServerConfig::ServerConfig(std::unique_ptr<std::pmr::monotonic_buffer_resource> arena)
    : arena_state(std::move(arena)), provider(arena_state.get()) {}

// A missing or unreadable file is not an error: its error is kept in cfg.file, and the overrides
// and defaults still apply. Only a server.port that does not parse, or an allocation failure,
// makes the load fail.
std::expected<ServerConfig, ConfigErr> ServerConfig::load(const LoadArgs& args) {
  try {
    // The arena sits on the heap behind a pointer, so views into it stay valid when cfg is moved
    // out as the return value.
    ServerConfig cfg(std::make_unique<std::pmr::monotonic_buffer_resource>(args.upstream));
    std::pmr::memory_resource* a = cfg.arena_state.get();

    auto raw = readFile(a, args.path);
    if (raw) {
      cfg.file.read = true;
    } else {
      cfg.file.error = raw.error();
    }
    std::pmr::vector<Prop> props =
        raw ? parsePropertiesList(a, latin1ToUtf8(a, *raw)) : std::pmr::vector<Prop>(a);
    // Overrides go in after the file, so they replace its values; their text is copied into the
    // arena so the result does not depend on the caller's strings.
    for (const Override& o : args.overrides) {
      upsert(props, Prop{.key = json::copyText(*a, o.key), .value = json::copyText(*a, o.value)});
    }

    // Props come in order of first appearance, and upsert has already merged repeated keys, so
    // each key is handled once.
    for (const Prop& p : props) {
      if (p.key == "server.port") {
        // The port is trimmed, and a bad port fails the whole load instead of falling back to a
        // default.
        auto port = parseNumber<std::uint16_t>(trim(p.value));
        if (!port) return std::unexpected(ConfigErr::InvalidPort);
        cfg.port = *port;
      } else if (p.key == "server.host") {
        cfg.host = trim(p.value);
      } else if (p.key == "server.api-key") {
        cfg.api_key = nonBlank(p.value);
      } else if (const auto dot = p.key.find('.');
                 dot != std::string_view::npos && dot != 0 && !p.key.starts_with("server.")) {
        // Split at the first dot: "zvec.log-level" goes to section "zvec" with key "log-level",
        // and "a.b.c" goes to section "a" with key "b.c".
        cfg.provider.insertNested(a, p.key.substr(0, dot), p.key.substr(dot + 1), p.value);
      } else {
        // Everything else stays flat: keys without a dot, keys starting with a dot, and server.*
        // keys other than the three above, such as server.max-conns.
        cfg.provider.insert(a, p.key, Value{p.value});
      }
    }
    return cfg;
  } catch (const std::bad_alloc&) {
    // Start-up: the caller reports the configuration error and the process ends.
    return std::unexpected(ConfigErr::OutOfMemory);
  }
}

// ---- the settings start-up reads -------------------------------------------------------------

std::optional<HostPort> splitHostPort(std::string_view text) {
  // Splits at the last colon, so a host that contains colons keeps them: "::1:9000" gives host
  // "::1" and port 9000.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parseNumber<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{.host = text.substr(0, colon), .port = *port};
}

namespace {

// One mebibyte, the unit of every *-mb setting below.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Unit conversions saturate: an absurdly large size or time means "as much as there is", which
// a wrapped product (a tiny or zero limit) would silently turn upside down.
constexpr std::uint64_t mulSat(std::uint64_t v, std::uint64_t unit) {
  std::uint64_t r;
  // Example: 2^44 MiB times 2^20 overflows 64 bits and gives UINT64_MAX instead of 0.
  return __builtin_mul_overflow(v, unit, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Turns a present but empty value into absent, so "server.ssl-cert=" means no certificate; a value
// made of blanks stays present.
std::optional<std::string_view> nonEmpty(std::optional<std::string_view> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Reads the settings off a configuration, noting every key it asks for and every value that
// does not parse, so that start-up can name the keys nothing reads and the values it could not
// use. A value that does not parse gives the key's default either way.
class Reader {
 public:
  // report may be null; then nothing is recorded, but defaults still apply.
  Reader(const ServerConfig& cfg, Report* report) : cfg_(cfg), report_(report) {}

  // A sectioned key's text.
  std::optional<std::string_view> text(std::string_view section, std::string_view key) {
    // Every lookup is recorded, repeats and absent keys included, so finish can tell read keys
    // from unknown ones.
    seen_.emplace_back(section, key);
    return cfg_.nested(section, key);
  }
  // A flat key's text (the "server." keys).
  std::optional<std::string_view> flat(std::string_view key) {
    // An empty section marks a flat key, matching how finish looks up entries that are not maps.
    seen_.emplace_back(std::string_view{}, key);
    return cfg_.provider.getStr(key);
  }
  // Exactly "true" or "false"; anything else takes `def`.
  bool flag(std::string_view section, std::string_view key, bool def) {
    // An empty section selects the flat lookup, so server.async is read as a single flat key.
    return flagOf(section, key, section.empty() ? flat(key) : text(section, key), def);
  }
  // A sectioned number, trimmed first.
  template <std::integral T>
  T num(std::string_view section, std::string_view key, T def) {
    const auto t = text(section, key);
    if (!t) return def;
    // A value that is present but does not parse is reported with its raw, untrimmed text and
    // yields def.
    return parsed(section, key, *t, parseNumber<T>(trim(*t)), def);
  }
  // A flat number, not trimmed: a stray blank gives the default.
  template <std::integral T>
  T flatNum(std::string_view key, T def) {
    const auto t = flat(key);
    if (!t) return def;
    return parsed({}, key, *t, parseNumber<T>(*t), def);
  }

  // Notes every key of the configuration that was never asked for.
  void finish() {
    // Without a report there is nothing to record, so the scan is skipped.
    if (report_ == nullptr) return;
    for (const ProviderConfig::Entry& e : cfg_.provider.entries) {
      // Section maps are checked key by key, so an unknown key inside a known section is still
      // reported under its dotted name.
      if (const Value::Map* m = e.value.map()) {
        for (const Value::MapEntry& me : *m) {
          if (!wasSeen(e.key, me.key)) report_->unknown_keys.push_back(fullKey(e.key, me.key));
        }
      } else if (!wasSeen({}, e.key)) {
        report_->unknown_keys.push_back(std::string(e.key));
      }
    }
  }

 private:
  // Rebuilds the dotted name as written: section "zvec" and key "log-level" give "zvec.log-level".
  static std::string fullKey(std::string_view section, std::string_view key) {
    if (section.empty()) return std::string(key);
    return std::string(section) + "." + std::string(key);
  }
  bool wasSeen(std::string_view section, std::string_view key) const {
    // Linear search over all recorded lookups, comparing by content.
    return std::ranges::find(seen_, std::pair{section, key}) != seen_.end();
  }
  void bad(std::string_view section, std::string_view key, std::string_view value) {
    if (report_ != nullptr)
      report_->bad_values.push_back({.key = fullKey(section, key), .value = std::string(value)});
  }
  template <class T>
  T parsed(std::string_view section, std::string_view key, std::string_view value,
           std::optional<T> got, T def) {
    if (got) return *got;
    bad(section, key, value);
    return def;
  }
  // The match is exact and case-sensitive: "True" or "true " is reported as bad and gives def.
  bool flagOf(std::string_view section, std::string_view key, std::optional<std::string_view> t,
              bool def) {
    if (!t) return def;
    if (*t == "true") return true;
    if (*t == "false") return false;
    bad(section, key, *t);
    return def;
  }

  const ServerConfig& cfg_;
  Report* report_;
  // Views to the section and key literals resolve passes in, which last for the whole program.
  std::vector<std::pair<std::string_view, std::string_view>> seen_;
};

// The items of a comma list, trimmed of blanks and tabs; empty items dropped.
std::vector<std::string_view> commaList(std::string_view text) {
  // Example: " a, ,b\t" gives "a" and "b"; empty text gives no items.
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// Reads each setting in a fixed order, taking each key's default when it is absent or bad, and
// then lets finish report the keys never read. Port, host and API key come straight from cfg,
// since load already parsed them.
Settings resolve(const ServerConfig& cfg, Report* report) {
  Reader r(cfg, report);
  Settings s;
  // Plain text lookups still go through the Reader, so their keys count as read.
  auto text = [&](std::string_view section, std::string_view key) { return r.text(section, key); };

  s.port = cfg.port;
  s.host = cfg.host;
  s.api_key = cfg.api_key;
  s.ssl_cert = nonEmpty(r.flat("server.ssl-cert"));
  s.ssl_key = nonEmpty(r.flat("server.ssl-key"));
  // The MiB count is read as 32 bits and widened before the multiply, so it cannot overflow: 256
  // gives 268435456 bytes.
  s.max_body_bytes = std::uint64_t{r.flatNum<std::uint32_t>("server.max-body-mb", 256)} * kMiB;
  s.max_conns = r.flatNum<std::uint64_t>("server.max-conns", 4096);
  if (const auto hosts = r.flat("server.allowed-hosts")) s.allowed_hosts = commaList(*hosts);
  s.async = r.flag({}, "server.async", false);
  s.worker_share_percent = r.flatNum<std::uint32_t>("server.worker-share-percent", 50);
  s.upload_share_percent = r.flatNum<std::uint32_t>("server.upload-share-percent", 50);
  s.budget_share_percent = r.flatNum<std::uint32_t>("server.budget-share-percent", 50);
  s.reclaim_interval_s = r.flatNum<std::uint32_t>("server.reclaim-interval-s", 10);
  // Seconds become milliseconds with saturation: 30 gives 30000.
  s.head_timeout_ms = mulSat(r.flatNum<std::uint64_t>("server.head-timeout-s", 30), 1000);
  s.body_timeout_ms = mulSat(r.flatNum<std::uint64_t>("server.body-timeout-s", 30), 1000);
  s.idle_timeout_ms = mulSat(r.flatNum<std::uint64_t>("server.idle-timeout-s", 60), 1000);

  s.data_dir = text("data", "dir").value_or("data");
  s.node_name = text("node", "name");
  const std::string_view level = text("zvec", "log-level").value_or("warn");
  // Any level other than error, info or debug maps to 2, the value of the "warn" default, and is
  // not reported as bad.
  s.zvec_log_level = level == "error" ? 3 : level == "info" ? 1 : level == "debug" ? 0 : 2;
  s.zvec_memory_limit_bytes = mulSat(r.num<std::uint64_t>("zvec", "memory-limit-mb", 0), kMiB);
  s.zvec_query_threads = r.num<std::uint32_t>("zvec", "query-threads", 0);
  s.zvec_optimize_threads = r.num<std::uint32_t>("zvec", "optimize-threads", 0);
  s.zvec_max_buffer_bytes = mulSat(r.num<std::uint64_t>("zvec", "max-buffer-mb", 0), kMiB);
  s.lazy_fts = r.flag("zvec", "lazy-fts", true);
  s.fts_max_cols = r.num<std::uint64_t>("zvec", "fts-max-cols", 0);
  s.optimize_docs = r.num<std::uint64_t>("zvec", "optimize-threshold-docs", 100000);
  s.optimize_bytes = mulSat(r.num<std::uint64_t>("zvec", "optimize-threshold-mb", 256), kMiB);
  s.optimize_segments = r.num<std::uint64_t>("zvec", "optimize-threshold-segments", 8);
  // Clamped to the int64 maximum because the field is signed; the default of 180 s gives 180000
  // ms.
  s.optimize_min_gap_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(mulSat(r.num<std::uint64_t>("zvec", "optimize-min-gap-s", 180), 1000),
                              std::numeric_limits<std::int64_t>::max()));
  s.optimize_emergency_segments = r.num<std::uint64_t>("zvec", "optimize-emergency-segments", 16);
  s.optimize_interval_s = r.num<std::uint32_t>("zvec", "optimize-interval-s", 20);
  s.recovery_test_hold_file = nonEmpty(text("recovery", "test-hold-file"));

  // A default-constructed Limits supplies the defaults, so a missing key leaves each limit as the
  // executor sets it.
  const search::executor::Limits dflt;
  search::executor::Limits& lim = s.limits;
  lim.scan_max_docs = r.num<std::uint64_t>("scan", "max-docs", dflt.scan_max_docs);
  lim.topk_cap = r.num<std::uint64_t>("scan", "topk-cap", dflt.topk_cap);
  s.auto_create = r.flag("index", "auto-create", true);
  lim.total_cap = r.num<std::int32_t>("index", "track-total-hits", dflt.total_cap);
  s.request_timeout_s =
      r.num<std::uint64_t>("search", "request-timeout-s", kDefaultRequestTimeoutS);
  lim.max_buckets = r.num<std::int64_t>("search", "max-buckets", dflt.max_buckets);
  lim.max_clauses = r.num<std::uint64_t>("search", "max-clauses", dflt.max_clauses);
  lim.max_sort_clauses = r.num<std::uint64_t>("search", "max-sort-clauses", dflt.max_sort_clauses);
  s.max_request_bytes =
      mulSat(r.num<std::uint64_t>("search", "max-request-mb", kDefaultMaxRequestMb), kMiB);
  // The default total is twice the per-request budget just read, in MiB, so raising max-request-mb
  // raises this default too.
  s.max_total_request_bytes =
      mulSat(r.num<std::uint64_t>("search", "max-total-request-mb",
                                  mulSat(s.max_request_bytes / kMiB, 2)),
             kMiB);
  s.max_buffered_bytes = mulSat(r.flatNum<std::uint64_t>("server.max-buffered-mb", 0), kMiB);
  // A budget the operator chose sizes the buffering too; the default budget does not, so the
  // buffering keeps its own default (a quarter of the machine's memory).
  if (s.max_buffered_bytes == 0 && s.max_request_bytes != mulSat(kDefaultMaxRequestMb, kMiB))
    s.max_buffered_bytes = s.max_request_bytes / 4;
  s.max_total_fields =
      r.num<std::int64_t>("index", "max-total-fields", index::mapping::kDefaultMaxTotalFields);
  lim.knn_ef_default = r.num<std::int32_t>("knn", "ef-search", dflt.knn_ef_default);
  // The TTL default is the executor's nanosecond default turned into whole seconds and back, so
  // any fraction of a second is dropped.
  lim.scroll_default_ttl_ns = mulSat(
      r.num<std::uint64_t>("scroll", "default-ttl-s", dflt.scroll_default_ttl_ns / 1000000000),
      1000000000);
  s.scroll_max_open = r.num<std::uint64_t>("scroll", "max-open", 500);
  s.scroll_max_ids = r.num<std::uint64_t>("scroll", "max-ids", 10000000);
  // Cursors outlive their requests, so they get a budget of their own beside the requests':
  // a quarter of theirs by default, so that what cursors pin stays in proportion to it.
  const std::uint64_t total_mb = s.max_total_request_bytes / kMiB;
  // Example: a total of 2048 MiB gives a 512 MiB default, a total under 4 MiB gives 1, and a zero
  // total gives 512.
  s.scroll_max_bytes = mulSat(
      r.num<std::uint64_t>("scroll", "max-mb", total_mb == 0 ? 512 : std::max<std::uint64_t>(1, total_mb / 4)),
      kMiB);
  if (const auto paths = text("snapshot", "allowed-paths"))
    s.snapshot_allowed_paths = commaList(*paths);

  s.qdrant_port = r.num<std::uint16_t>("dialects", "qdrant-port", 0);
  s.pinecone_port = r.num<std::uint16_t>("dialects", "pinecone-port", 0);
  s.chroma_port = r.num<std::uint16_t>("dialects", "chroma-port", 0);
  s.algolia_port = r.num<std::uint16_t>("dialects", "algolia-port", 0);
  s.mcp_port = r.num<std::uint16_t>("dialects", "mcp-port", 0);
  s.pinecone_index = text("dialects", "pinecone-index").value_or("pinecone");
  s.pinecone_metric = text("dialects", "pinecone-metric").value_or("cosine");

  const auto peers = text("cluster", "peers");
  const auto seed = text("cluster", "seed");
  // Setting either peers or seed enables clustering.
  s.cluster_enabled = peers.has_value() || seed.has_value();
  s.cluster_name = text("cluster", "name").value_or("korvanel-index");
  // Unlike commaList, items are not trimmed and only empty items are dropped, so "a:1, b:2" keeps
  // the blank before b.
  if (peers) {
    std::string_view rest = *peers;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      if (!item.empty()) s.cluster_peers.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A seed that does not split into host and port leaves cluster_seed empty while clustering stays
  // enabled.
  if (seed) s.cluster_seed = splitHostPort(*seed);
  if (auto adv = text("cluster", "advertise")) {
    s.cluster_advertise = std::string(*adv);
  } else {
    s.cluster_advertise = std::string(cfg.host == "0.0.0.0" ? "127.0.0.1" : cfg.host) + ":" +
                          std::to_string(cfg.port);
  }
  s.cluster_secret = text("cluster", "secret");
  // Only the exact text "raft" selects raft mode; an absent mode compares unequal.
  s.cluster_raft = text("cluster", "mode") == std::optional<std::string_view>("raft");
  s.oplog_retain_segments = r.num<std::uint64_t>("cluster", "oplog-retain-segments", 0);
  s.oplog_segment_mb = r.num<std::uint64_t>("cluster", "oplog-segment-mb", 0);
  s.oplog_segment_bytes = r.num<std::uint64_t>("cluster", "oplog-segment-bytes", 0);
  s.raft_learner = r.flag("cluster", "raft-learner", false);
  s.raft_compact_retain = r.num<std::uint64_t>("cluster", "raft-compact-retain", 0);
  s.raft_compact_interval_s = r.num<std::uint64_t>("cluster", "raft-compact-interval-s", 0);
  s.cluster_tls = r.flag("cluster", "tls", false);
  s.cluster_fault_injection = r.flag("cluster", "fault-injection", false);

  s.inference_url = text("inference", "url");
  s.inference_api_key = text("inference", "api-key");
  s.security_keys = text("security", "keys");
  s.tls_verify = r.flag("tls", "verify", true);
  s.tls_ca_file = nonEmpty(text("tls", "ca-file"));
  // Any flavor starting with "elasticsearch" sets the flag; an absent flavor reads as empty and
  // leaves it false.
  s.es8_flavor = text("compat", "flavor").value_or("").starts_with("elasticsearch");
  s.compat_version = text("compat", "version");
  // Has to run after every key has been asked for, or keys read later would be reported as
  // unknown.
  r.finish();
  return s;
}

// Copies the process-wide fields out of Settings, without changing any value on the way.
ProcessSettings processSettings(const Settings& s) {
  return ProcessSettings{
      .default_max_buffer_bytes = s.zvec_max_buffer_bytes,
      .lazy_fts = s.lazy_fts,
      .client_verify = s.tls_verify,
      .client_ca_path = s.tls_ca_file,
      .inter_node_tls = s.cluster_tls,
      .es8_flavor = s.es8_flavor,
  };
}

}  // namespace kvl::server::config
