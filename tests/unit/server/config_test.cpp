/*
 * Tests the server configuration path from text to settings. parsePropertiesList splits
 * properties-file text into logical key/value lines. ServerConfig::load reads the file, applies
 * command-line overrides in order, files keys into flat entries or sections and checks the port.
 * resolve then turns that into Settings, applying defaults and optionally listing unknown keys and
 * unparsable values in a Report, and processSettings derives the process-wide subset. The
 * ConfigLoad fixture gives each test a fresh temporary directory, and the last test checks that
 * the shipped file's commented defaults agree with the built-in ones.
 */
#include "server/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "search/executor.h"
#include "server/routes.h"

namespace {

namespace cfg = kvl::server::config;
namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies each parsed pair into owning strings, so the result stays valid after the local arena is
// destroyed on return.
Pairs parse(std::string_view text) {
  std::pmr::monotonic_buffer_resource arena;
  Pairs out;
  for (const auto& p : cfg::parsePropertiesList(&arena, text)) {
    out.emplace_back(std::string(p.key), std::string(p.value));
  }
  return out;
}

TEST(ConfigSyntax, LogicalLinesCommentsAndContinuations) {
  struct Case {
    const char* name;
    std::string_view text;
    Pairs want;
  };
  // Example trace: in "a=x\\\r\n  b\r\n" the backslash joins only across the CR, so the following
  // LF ends the value at "x". "  b" then becomes a key with an empty value. An odd run of
  // backslashes continues a line; an even run is literal.
  const Case cases[] = {
      {"separators give the same value",
       "a=1\nb:2\nc 3\nd = 4\ne  :  5\n",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
      {"a second separator belongs to the value",
       "a==1\nb::2\nc = =3",
       {{"a", "=1"}, {"b", ":2"}, {"c", "=3"}}},
      {"trailing whitespace stays in the value", "a = x \t\n", {{"a", "x \t"}}},
      {"key alone has an empty value", "lonely\n  key2  \n", {{"lonely", ""}, {"key2", ""}}},
      {"comments and blank lines", "# c\n  ! c2\n\n \t \na=1\n#b=2", {{"a", "1"}}},
      {"comment marks inside a line are data", "a=#1\nb=x!y", {{"a", "#1"}, {"b", "x!y"}}},
      {"LF continuation drops leading blanks", "a=x\\\n  b\n", {{"a", "xb"}}},
      {"CR continuation", "a=x\\\r  b", {{"a", "xb"}}},
      {"CR LF ends a continued value at the backslash",
       "a=x\\\r\n  b\r\n",
       {{"a", "x"}, {"b", ""}}},
      {"a comment-looking line continues the value",
       "a=1\\\n# not a comment\n",
       {{"a", "1# not a comment"}}},
      {"even backslashes do not continue", "a=x\\\\\nb=y", {{"a", "x\\"}, {"b", "y"}}},
      {"odd backslash at the very end is dropped", "a=x\\", {{"a", "x"}}},
      {"odd backslash before a final line end", "a=x\\\n", {{"a", "x"}}},
      {"a lone backslash line starts afresh", "\\\n#c\nk=v", {{"k", "v"}}},
      {"multi-line continuation", "k = a,\\\n    b,\\\n    c", {{"k", "a,b,c"}}},
      {"repeated key keeps first place, last value", "a=1\nb=2\na=3", {{"a", "3"}, {"b", "2"}}},
      {"escaped separators in the key", "a\\=b\\:c\\ d=v", {{"a=b:c d", "v"}}},
      {"empty key", "=v\n:w", {{"", "w"}}},
      {"empty input", "", {}},
  };
  // SCOPED_TRACE attaches the case name to any failure inside the loop body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

TEST(ConfigSyntax, SplitKeyValueStopsAtFirstUnescapedSeparator) {
  struct Case {
    std::string_view line, key, value;
  };
  // splitKeyValue only finds the split point and trims blanks around it, leaving escapes such as
  // "a\\=b" for unescape. Multi-byte UTF-8 sequences are not treated as whitespace, and a trailing
  // lone backslash stays in the key.
  const Case cases[] = {
      {"a=b", "a", "b"},
      {"a\\=b=c", "a\\=b", "c"},
      {"a \t = \t b", "a", "b"},
      {"a=", "a", ""},
      {"abc", "abc", ""},
      {"k\xc3\xa9y=v", "k\xc3\xa9y", "v"},
      {"a=\xc2\xa0v", "a", "\xc2\xa0v"},
      {"k\\", "k\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto kv = cfg::splitKeyValue(c.line);
    EXPECT_EQ(kv.key, c.key);
    EXPECT_EQ(kv.value, c.value);
  }
}

TEST(ConfigSyntax, UnescapeHandlesControlAndUnicodeEscapes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"\\t\\n\\r\\f", "\t\n\r\f"},
      {"\\\\ \\: \\= \\  \\# \\q", "\\ : =   # q"},
      {"\\u00e9", "\xc3\xa9"},
      {"\\u00E9", "\xc3\xa9"},
      {"\\u20ac!", "\xe2\x82\xac!"},
      {"\\u0041\\u0042", "AB"},
      {"\\ud800", "ud800"},     // a surrogate is not a character
      {"\\u12g4", "u12g4"},     // not hexadecimal
      {"\\u12", "u12"},         // too short
      {"\\u_123", "u_123"},     // underscore first
      {"\\u1_23", "\xc4\xa3"},  // "_" between digits is allowed by the number rule
      {"x\\", "x"},
      {"", ""},
  };
  // The arena owns the unescaped output strings for the whole loop.
  std::pmr::monotonic_buffer_resource arena;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cfg::unescape(&arena, c.in), c.out);
  }
}

TEST(ConfigNumbers, NumberRule) {
  // Rule: an optional sign, then digits with single underscores allowed only between digits, and
  // no blanks, prefixes or exponents. "-000" is 0 even for an unsigned type, while "-1" is not.
  EXPECT_EQ(cfg::parseNumber<std::uint16_t>("9201"), 9201);
  EXPECT_EQ(cfg::parseNumber<std::uint16_t>("+9201"), 9201);
  EXPECT_EQ(cfg::parseNumber<std::uint16_t>("9_201"), 9201);
  EXPECT_EQ(cfg::parseNumber<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(cfg::parseNumber<std::uint16_t>("-000"), 0);
  EXPECT_EQ(cfg::parseNumber<std::int64_t>("-1"), -1);
  EXPECT_EQ(cfg::parseNumber<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(cfg::parseNumber<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(cfg::parseNumber<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(cfg::parseNumber<std::uint32_t>("00e9", 16), 0xe9u);
  // The bad cases include a non-ASCII digit, values just past the type's range and misplaced
  // underscores.
  for (std::string_view bad :
       {"", "+", "-", "65536", "-1", "_1", "1_", "+_1", "1__2", " 1", "1 ", "0x10", "1e3", "١"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cfg::parseNumber<std::uint16_t>(bad).has_value());
  }
  // Overflow is rejected at both ends, one past INT32_MAX and one below INT32_MIN, and one past
  // UINT64_MAX.
  EXPECT_FALSE(cfg::parseNumber<std::int32_t>("2147483648").has_value());
  EXPECT_FALSE(cfg::parseNumber<std::int32_t>("-2147483649").has_value());
  EXPECT_FALSE(cfg::parseNumber<std::uint64_t>("18446744073709551616").has_value());
}

TEST(ConfigCommandLine, OverridesAndPath) {
  // Only -D options with the config prefix become overrides, with the prefix stripped and the text
  // split at the first '='. A missing '=' gives an empty value. Other -D options and a bare "-D"
  // are ignored, and repeated keys are all kept in order.
  const char* argv[] = {"-Dkorvanel.config.server.port=9300",
                        "first.properties",
                        "-Dother.setting=1",
                        "-Dkorvanel.config.server.api-key",
                        "-Dkorvanel.config.a=b=c",
                        "second.properties",
                        "-D",
                        "-Dkorvanel.config.dialects.mcp-port=1",
                        "-Dkorvanel.config.dialects.mcp-port=2"};
  const auto cl = cfg::parseArgs(argv);
  EXPECT_EQ(cl.action, cfg::CommandLine::Action::run);
  EXPECT_EQ(cl.path, "second.properties") << "any non-option argument is the path; the last wins";
  std::vector<std::pair<std::string_view, std::string_view>> got;
  for (const auto& o : cl.overrides) got.emplace_back(o.key, o.value);
  EXPECT_EQ(got, (decltype(got){{"server.port", "9300"},
                                {"server.api-key", ""},
                                {"a", "b=c"},
                                {"dialects.mcp-port", "1"},
                                {"dialects.mcp-port", "2"}}));
  // With no arguments the path falls back to the default file under conf.
  EXPECT_EQ(cfg::parseArgs({}).path, "conf/server.properties");
}

TEST(ConfigCommandLine, HelpVersionAndUnknownOptionsDoNotRun) {
  using A = cfg::CommandLine::Action;
  struct Case {
    std::vector<const char*> argv;
    A want;
    std::string_view bad;
  } cases[] = {
      {{"--help"}, A::help, ""},
      {{"-h"}, A::help, ""},
      {{"--version"}, A::version, ""},
      {{"my.properties", "--version"}, A::version, ""},
      {{"-x"}, A::bad_option, "-x"},
      {{"--helpme"}, A::bad_option, "--helpme"},
      {{"-"}, A::bad_option, "-"},
      {{"--port=1"}, A::bad_option, "--port=1"},
      // The first option decides.
      {{"-q", "--help"}, A::bad_option, "-q"},
      {{"--version", "-q"}, A::version, ""},
      {{"-Dkorvanel.config.a=1", "-Dfoo", "x.properties"}, A::run, ""},
  };
  // c.argv[0] labels each failure; every case has at least one argument.
  for (const Case& c : cases) {
    const auto cl = cfg::parseArgs(c.argv);
    EXPECT_EQ(cl.action, c.want) << c.argv[0];
    EXPECT_EQ(cl.bad_option, c.bad) << c.argv[0];
  }
  EXPECT_TRUE(cfg::usage().starts_with("usage: korvanel [CONFIG_FILE]"));
}

// mkdtemp creates a unique directory per test, which TearDown removes. write always rewrites the
// same server.properties, so each call replaces the previous file.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvl_cfg_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(std::string_view text) {
    const std::string p = dir_ + "/server.properties";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Records a non-fatal failure if loading fails, so callers can use the result directly.
  static cfg::ServerConfig load(std::string_view path, std::vector<cfg::Override> overrides = {}) {
    auto r = cfg::ServerConfig::load({.path = path, .overrides = overrides});
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::string dir_;
};

// A missing file is not an error; every field takes its built-in default.
TEST_F(ConfigLoad, MissingFileGivesDefaults) {
  const auto c = load(dir_ + "/nope.properties");
  EXPECT_EQ(c.port, 9200);
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_FALSE(c.api_key.has_value());
  EXPECT_TRUE(c.provider.entries.empty());

  const cfg::Settings s = cfg::resolve(c);
  // 256u << 20 is 256 MiB, which is 268,435,456 bytes; the other "<< 20" values are megabyte
  // counts turned into bytes the same way.
  EXPECT_EQ(s.max_body_bytes, 256u << 20);
  EXPECT_EQ(s.max_conns, 4096u);
  EXPECT_EQ(s.upload_share_percent, 50u);
  EXPECT_FALSE(s.async);
  EXPECT_EQ(s.data_dir, "data");
  EXPECT_FALSE(s.node_name.has_value());
  EXPECT_EQ(s.zvec_log_level, 2);
  EXPECT_TRUE(s.lazy_fts);
  EXPECT_EQ(s.optimize_docs, 100000u);
  EXPECT_EQ(s.optimize_bytes, 256u << 20);
  EXPECT_EQ(s.optimize_segments, 8u);
  EXPECT_EQ(s.optimize_min_gap_ms, 180000);
  EXPECT_EQ(s.optimize_emergency_segments, 16u);
  EXPECT_EQ(s.optimize_interval_s, 20u);
  EXPECT_EQ(s.limits.scan_max_docs, 1000000u);
  EXPECT_EQ(s.limits.topk_cap, 100000u);
  EXPECT_TRUE(s.auto_create);
  EXPECT_EQ(s.limits.total_cap, 10000);
  EXPECT_EQ(s.limits.max_buckets, 65535);
  EXPECT_EQ(s.max_request_bytes, 1024u << 20);
  EXPECT_EQ(s.max_buffered_bytes, 0u) << "start-up picks a quarter of the machine's memory";
  EXPECT_EQ(s.request_timeout_s, 60u);
  EXPECT_EQ(s.limits.max_clauses, 1024u);
  EXPECT_EQ(s.max_total_fields, 10000);
  EXPECT_EQ(s.limits.knn_ef_default, 600);
  EXPECT_EQ(s.limits.scroll_default_ttl_ns, 300'000'000'000u);
  EXPECT_EQ(s.scroll_max_open, 500u);
  EXPECT_EQ(s.scroll_max_ids, 10'000'000u);
  EXPECT_EQ(s.qdrant_port, 0);
  EXPECT_EQ(s.pinecone_index, "pinecone");
  EXPECT_EQ(s.pinecone_metric, "cosine");
  EXPECT_FALSE(s.cluster_enabled);
  EXPECT_EQ(s.cluster_name, "korvanel-index");
  EXPECT_EQ(s.cluster_advertise, "127.0.0.1:9200");
  EXPECT_FALSE(s.cluster_raft);
  EXPECT_TRUE(s.tls_verify);
  EXPECT_FALSE(s.es8_flavor);
  EXPECT_FALSE(s.compat_version.has_value());
  EXPECT_FALSE(s.ssl_cert.has_value());
}

// The search limits are written once: a missing file, a default-built context and a search's
// own options all run under the same numbers.
TEST_F(ConfigLoad, SearchLimitDefaultsAgreeEverywhere) {
  // A default-built Limits is the single reference that four separate sources must equal.
  const kvl::search::executor::Limits built_in;
  EXPECT_EQ(cfg::resolve(load(dir_ + "/nope.properties")).limits, built_in);
  EXPECT_EQ(cfg::Settings{}.limits, built_in);
  EXPECT_EQ(kvl::server::routes::Ctx{}.limits, built_in);
  EXPECT_EQ(kvl::search::executor::SearchOpts{}.limits, built_in);
  // A configured value reaches the struct the routes hold.
  const auto s = cfg::resolve(load(dir_ + "/nope.properties", {{"knn.ef-search", "77"}}));
  EXPECT_EQ(s.limits.knn_ef_default, 77);
}

// file.read and file.error tell apart a file that was read, a missing file (NotFound) and a path
// that exists but cannot be read.
TEST_F(ConfigLoad, TellsWhichFileWasReadOrWhyNone) {
  const auto read = load(write("a.b=1\n"));
  EXPECT_TRUE(read.file.read);
  EXPECT_FALSE(read.file.error.has_value());
  const auto missing = load(dir_ + "/nope.properties");
  EXPECT_FALSE(missing.file.read);
  EXPECT_EQ(missing.file.error, kvl::fsx::Err::NotFound);
  const auto dir = load(dir_);  // a directory cannot be read as a file
  EXPECT_FALSE(dir.file.read);
  ASSERT_TRUE(dir.file.error.has_value());
  EXPECT_NE(*dir.file.error, kvl::fsx::Err::NotFound);
}

// Keys nothing reads and values that do not parse are reported; the defaults still apply.
TEST_F(ConfigLoad, ReportNamesUnknownKeysAndUnparsableValues) {
  // The misspelt override "knn.ef-serch" ends up in the report after the file's unknown keys.
  const auto c = load(write("scan.max-docs=12x\n"
                            "scan.max-dcos=5\n"    // misspelt
                            "server.async=True\n"  // flags are exact
                            "zvec.lazy-fts=no\n"
                            "index.track-total-hits= 77 \n"  // sectioned numbers are trimmed
                            "server.max-conns=8 \n"          // flat ones are not
                            "dialects.qdrant-port=70000\n"
                            "tls.verify=false\n"
                            "mystery=1\n"
                            ".dot=1\n"
                            "server.unknown=2\n"
                            "cluster.name=c\n"),
                      {{"knn.ef-serch", "9"}});
  cfg::Report report;
  const cfg::Settings s = cfg::resolve(c, &report);
  EXPECT_EQ(report.unknown_keys, (std::vector<std::string>{"scan.max-dcos", "mystery", ".dot",
                                                           "server.unknown", "knn.ef-serch"}));
  std::vector<std::pair<std::string, std::string>> bad;
  for (const auto& b : report.bad_values) bad.emplace_back(b.key, b.value);
  // bad_values does not follow file order, so this list fixes the order in which resolve reads the
  // keys. The trailing blank in "8 " is kept because flat numbers are not trimmed.
  EXPECT_EQ(bad,
            (std::vector<std::pair<std::string, std::string>>{{"server.max-conns", "8 "},
                                                              {"server.async", "True"},
                                                              {"zvec.lazy-fts", "no"},
                                                              {"scan.max-docs", "12x"},
                                                              {"dialects.qdrant-port", "70000"}}));
  // Every unparsable value took its default; the parsable ones their values.
  EXPECT_EQ(s.limits.scan_max_docs, 1000000u);
  EXPECT_FALSE(s.async);
  EXPECT_TRUE(s.lazy_fts);
  EXPECT_EQ(s.max_conns, 4096u);
  EXPECT_EQ(s.qdrant_port, 0);
  EXPECT_EQ(s.limits.total_cap, 77);
  EXPECT_FALSE(s.tls_verify);
  EXPECT_EQ(s.cluster_name, "c");
  // Without a report nothing changes in what is resolved.
  EXPECT_EQ(cfg::resolve(c), s);

  cfg::Report clean;
  (void)cfg::resolve(load(dir_ + "/nope.properties"), &clean);
  EXPECT_TRUE(clean.unknown_keys.empty());
  EXPECT_TRUE(clean.bad_values.empty());
}

// The port is checked at load time rather than at resolve time, so a bad port fails the whole load
// with InvalidPort instead of falling back to a default.
TEST_F(ConfigLoad, PortRule) {
  struct Case {
    std::string_view line;
    std::optional<std::uint16_t> port;  // nothing: InvalidPort
  };
  const Case cases[] = {
      {"server.port=+9201", 9201}, {"server.port =  9_201  ", 9201},
      {"server.port=0", 0},        {"server.port=65536", {}},
      {"server.port=", {}},        {"server.port=92a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = cfg::ServerConfig::load({.path = write(c.line)});
    if (c.port) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->port, *c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(cfg::errName(r.error()), "InvalidPort");
    }
  }
}

TEST_F(ConfigLoad, FileIsLatin1AndEscapesAreUnicode) {
  const auto c = load(write("a=\xe9\nb=\\u00e9\nc=\xc3\xa9\n"));
  EXPECT_EQ(c.nested("a", "x"), std::nullopt);
  EXPECT_EQ(c.str("a", "?"), "\xc3\xa9");
  EXPECT_EQ(c.str("b", "?"), "\xc3\xa9");
  EXPECT_EQ(c.str("c", "?"), "\xc3\x83\xc2\xa9") << "UTF-8 in the file is encoded twice";
}

TEST_F(ConfigLoad, FilingBySectionAndFlatKeys) {
  const auto c =
      load(write("server.host =  10.0.0.1  \n"
                 "server.api-key =  \n"
                 "server.max-conns=5\n"
                 "cluster.name=c1\n"
                 "cluster.oplog.deep=x\n"
                 ".hidden.k=h\n"
                 "plain=p\n"
                 "zvec=flat\n"
                 "zvec.lazy-fts=false\n"
                 "scan.max-docs=1\n"
                 "scan=flat again\n"));
  EXPECT_EQ(c.host, "10.0.0.1");
  EXPECT_FALSE(c.api_key.has_value()) << "a blank key counts as unset";
  EXPECT_EQ(c.str("server.max-conns", ""), "5");
  EXPECT_FALSE(c.provider.get("server.host")) << "the three server fields are not filed";
  EXPECT_EQ(c.nested("cluster", "name"), "c1");
  EXPECT_EQ(c.nested("cluster", "oplog.deep"), "x") << "split at the first dot only";
  EXPECT_EQ(c.str(".hidden.k", ""), "h");
  EXPECT_EQ(c.str("plain", ""), "p");
  // A flat key and a section of the same name replace each other in place, in file order.
  EXPECT_EQ(c.nested("zvec", "lazy-fts"), "false");
  EXPECT_EQ(c.str("zvec", "default"), "default");
  EXPECT_EQ(c.str("scan", ""), "flat again");
  EXPECT_EQ(c.nested("scan", "max-docs"), std::nullopt);
  std::vector<std::string_view> order;
  for (const auto& e : c.provider.entries) order.push_back(e.key);
  EXPECT_EQ(order, (std::vector<std::string_view>{"server.max-conns", "cluster", ".hidden.k",
                                                  "plain", "zvec", "scan"}));
}

TEST_F(ConfigLoad, OverridesReplaceFileValuesAndLaterOnesWin) {
  const std::string path = write("server.port=9300\ndialects.mcp-port=1\nserver.api-key=secret\n");
  // Overrides apply after the file, in order, so "3" wins over both "2" and the file's "1". An
  // empty api-key override clears the file's key, and override text is never unescaped.
  const auto c = load(path, {{"dialects.mcp-port", "2"},
                             {"dialects.mcp-port", "3"},
                             {"server.api-key", ""},
                             {"x\\u0041", "\\t"}});
  EXPECT_EQ(c.port, 9300);
  EXPECT_EQ(c.nested("dialects", "mcp-port"), "3");
  EXPECT_FALSE(c.api_key.has_value()) << "an empty override means a generated key";
  EXPECT_EQ(c.str("x\\u0041", ""), "\\t") << "overrides are taken byte for byte";

  // A bad port fails the load even when it arrives as an override.
  auto bad = cfg::ServerConfig::load(
      {.path = path, .overrides = std::vector<cfg::Override>{{"server.port", "x"}}});
  EXPECT_FALSE(bad.has_value());
}

TEST_F(ConfigLoad, ValuesThatDoNotParseTakeDefaults) {
  const auto c =
      load(write("server.max-body-mb=512 \n"
                 "server.max-conns=7 \n"
                 "scan.max-docs=5000 \n"
                 "scan.topk-cap=-1\n"
                 "search.max-buckets=-1\n"
                 "search.max-request-mb=2\n"
                 "dialects.qdrant-port=70000\n"
                 "dialects.pinecone-port= 6333 \n"
                 "index.track-total-hits=3000000000\n"
                 "scroll.default-ttl-s=1_0\n"
                 "scroll.max-open=7\n"
                 "zvec.optimize-min-gap-s=2\n"
                 "zvec.log-level=error\n"));
  const cfg::Settings s = cfg::resolve(c);
  EXPECT_EQ(s.max_body_bytes, 256u << 20) << "flat numbers are not trimmed";
  EXPECT_EQ(s.max_conns, 4096u);
  EXPECT_EQ(s.limits.scan_max_docs, 5000u) << "sectioned numbers are trimmed";
  EXPECT_EQ(s.limits.topk_cap, 100000u);
  EXPECT_EQ(s.limits.max_buckets, -1);
  EXPECT_EQ(s.max_request_bytes, 2u << 20);
  EXPECT_EQ(s.qdrant_port, 0);
  EXPECT_EQ(s.pinecone_port, 6333);
  EXPECT_EQ(s.limits.total_cap, 10000);
  EXPECT_EQ(s.limits.scroll_default_ttl_ns, 10'000'000'000u);
  EXPECT_EQ(s.scroll_max_open, 7u);
  EXPECT_EQ(s.optimize_min_gap_ms, 2000);
  EXPECT_EQ(s.zvec_log_level, 3);

  // Unit conversions of huge values saturate rather than wrap to something small.
  const cfg::Settings huge =
      cfg::resolve(load(write("scroll.default-ttl-s=18446744073709551615\n"
                              "zvec.optimize-min-gap-s=18446744073709551\n"
                              "search.max-request-mb=17592186044416\n")));
  EXPECT_EQ(huge.limits.scroll_default_ttl_ns, UINT64_MAX);
  EXPECT_EQ(huge.optimize_min_gap_ms, INT64_MAX);
  EXPECT_EQ(huge.max_request_bytes, UINT64_MAX);
}

// Every request runs under a memory budget and a deadline unless the operator turns them off
// (0); a budget the operator chose, and only such a one, also sizes the event loop's buffering.
// All requests together hold at most twice the per-request budget unless set otherwise.
TEST_F(ConfigLoad, BudgetAndDeadlineAreOnByDefaultAndZeroTurnsThemOff) {
  struct Case {
    std::string_view text;
    std::uint64_t request_mb, buffered_mb, timeout_s, clauses, total_mb;
  };
  // Trace: a 64 MiB request budget with no buffered setting gives 16 MiB (a quarter) and a total
  // of 128 MiB (twice). An explicit 1024 behaves like no setting. Setting total to 0, or an
  // unparsable "lots", gives 0 and 2048 respectively.
  const Case cases[] = {
      {"", 1024, 0, 60, 1024, 2048},
      {"search.max-request-mb=1024\n", 1024, 0, 60, 1024, 2048},
      {"search.max-request-mb=64\n", 64, 16, 60, 1024, 128},
      {"search.max-request-mb=64\nserver.max-buffered-mb=5\n", 64, 5, 60, 1024, 128},
      {"search.max-request-mb=0\nsearch.request-timeout-s=0\nsearch.max-clauses=0\n", 0, 0, 0, 0,
       0},
      {"search.request-timeout-s=1\nsearch.max-clauses=200000\n", 1024, 0, 1, 200000, 2048},
      {"search.max-request-mb=64\nsearch.max-total-request-mb=100\n", 64, 16, 60, 1024, 100},
      {"search.max-total-request-mb=0\n", 1024, 0, 60, 1024, 0},
      {"search.max-request-mb=0\nsearch.max-total-request-mb=512\n", 0, 0, 60, 1024, 512},
      {"search.max-total-request-mb=lots\n", 1024, 0, 60, 1024, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const cfg::Settings s = cfg::resolve(load(write(c.text)));
    EXPECT_EQ(s.max_request_bytes, c.request_mb << 20);
    EXPECT_EQ(s.max_total_request_bytes, c.total_mb << 20);
    EXPECT_EQ(s.max_buffered_bytes, c.buffered_mb << 20);
    EXPECT_EQ(s.request_timeout_s, c.timeout_s);
    EXPECT_EQ(s.limits.max_clauses, c.clauses);
  }
  // max-total-fields is a separate index limit, checked here with a value far above its default of
  // 10000.
  EXPECT_EQ(cfg::resolve(load(write("index.max-total-fields=200000\n"))).max_total_fields, 200000);
}

TEST_F(ConfigLoad, FlagsCompareExactly) {
  struct Case {
    std::string_view text;
    bool async, lazy_fts, auto_create, tls_verify, raft_learner, cluster_tls;
  };
  // Only the exact lowercase "true" or "false" is accepted. "True", "no", "0", "FALSE", "yes" and
  // values with a trailing blank all keep the default, sectioned or not.
  const Case cases[] = {
      {"", false, true, true, true, false, false},
      {"server.async=True\nzvec.lazy-fts=no\nindex.auto-create=0\ntls.verify=FALSE\n"
       "cluster.raft-learner=yes\ncluster.tls=TRUE",
       false, true, true, true, false, false},
      {"server.async=true\nzvec.lazy-fts=false\nindex.auto-create=false\ntls.verify=false\n"
       "cluster.raft-learner=true\ncluster.tls=true",
       true, false, false, false, true, true},
      {"server.async=true \ntls.verify=false ", false, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const cfg::Settings s = cfg::resolve(load(write(c.text)));
    EXPECT_EQ(s.async, c.async);
    EXPECT_EQ(s.lazy_fts, c.lazy_fts);
    EXPECT_EQ(s.auto_create, c.auto_create);
    EXPECT_EQ(s.tls_verify, c.tls_verify);
    EXPECT_EQ(s.raft_learner, c.raft_learner);
    EXPECT_EQ(s.cluster_tls, c.cluster_tls);
    // processSettings copies lazy_fts unchanged and passes tls_verify on as client_verify and
    // cluster_tls on as inter_node_tls.
    const cfg::ProcessSettings ps = cfg::processSettings(s);
    EXPECT_EQ(ps.lazy_fts, c.lazy_fts);
    EXPECT_EQ(ps.client_verify, c.tls_verify);
    EXPECT_EQ(ps.inter_node_tls, c.cluster_tls);
  }
}

TEST_F(ConfigLoad, ClusterAndOtherTextSettings) {
  const auto c =
      load(write("server.host=10.1.2.3\nserver.port=9400\n"
                 "cluster.peers=a:1,,b:2, c:3,\n"
                 "cluster.seed=seed.example:notaport\n"
                 "cluster.mode=raft\n"
                 "tls.ca-file=\n"
                 "compat.flavor=elasticsearch8\n"
                 "server.ssl-cert=\n"
                 "server.ssl-key=k.pem\n"
                 "server.allowed-hosts= Search.Internal ,,b.example,\t,\n"
                 "zvec.max-buffer-mb=3\n"
                 "node.name=\n"));
  const cfg::Settings s = cfg::resolve(c);
  // allowed-hosts entries are trimmed, blank entries are dropped and case is kept. cluster.peers
  // drops only empty entries, so " c:3" keeps its blank.
  EXPECT_EQ(s.allowed_hosts, (std::vector<std::string_view>{"Search.Internal", "b.example"}));
  EXPECT_TRUE(cfg::resolve(load(dir_ + "/none")).allowed_hosts.empty());
  EXPECT_TRUE(s.cluster_enabled);
  EXPECT_EQ(s.cluster_peers, (std::vector<std::string_view>{"a:1", "b:2", " c:3"}));
  EXPECT_FALSE(s.cluster_seed.has_value()) << "present but unparsable counts as no seed";
  EXPECT_EQ(s.cluster_advertise, "10.1.2.3:9400");
  EXPECT_TRUE(s.cluster_raft);
  EXPECT_FALSE(s.tls_ca_file.has_value());
  EXPECT_TRUE(s.es8_flavor);
  EXPECT_FALSE(s.ssl_cert.has_value()) << "empty counts as unset";
  EXPECT_EQ(s.ssl_key, "k.pem");
  EXPECT_EQ(s.node_name, "") << "present even when empty";
  const cfg::ProcessSettings ps = cfg::processSettings(s);
  // zvec.max-buffer-mb=3 becomes 3 MiB in the process settings.
  EXPECT_EQ(ps.default_max_buffer_bytes, 3u << 20);
  EXPECT_TRUE(ps.es8_flavor);
  EXPECT_FALSE(ps.client_ca_path.has_value());

  struct HP {
    std::string_view text;
    std::optional<std::pair<std::string_view, std::uint16_t>> want;
  };
  // A bracketed IPv6 host keeps its brackets. No colon, an empty port or a port above 65535 all
  // fail.
  for (const HP& h : {HP{"h:1", std::pair{"h", 1}}, HP{"[::1]:9300", std::pair{"[::1]", 9300}},
                      HP{"nocolon", {}}, HP{"h:70000", {}}, HP{"h:", {}}}) {
    SCOPED_TRACE(h.text);
    auto r = cfg::splitHostPort(h.text);
    ASSERT_EQ(r.has_value(), h.want.has_value());
    if (r) {
      EXPECT_EQ(std::pair(r->host, r->port), *h.want);
    }
  }
}

TEST_F(ConfigLoad, ShippedFileDocumentsTheBuiltInDefaults) {
  // conf/server.properties lists every key commented out; a line "#key=value" (no blank after
  // the mark) states the default. Loading the file as shipped must change nothing, and
  // uncommenting every default must give the same settings as no file at all.
  const char* src = std::getenv("KVL_SOURCE_DIR");
  // KVL_SOURCE_DIR, when set, locates the source tree; otherwise the path is taken three levels up
  // from this test file.
  const fs::path root = src ? fs::path(src) : fs::path(__FILE__).parent_path() / "../../..";
  const std::string shipped = (root / "conf/server.properties").string();
  std::ifstream in(shipped);
  ASSERT_TRUE(in.good()) << shipped;
  // Every line of the shipped file is a comment, so loading it files no entries.
  EXPECT_TRUE(load(shipped).provider.entries.empty());

  std::string uncommented, line;
  int defaults = 0;
  while (std::getline(in, line)) {
    // Only a '#' directly followed by a lowercase letter marks a default; prose comments like "#
    // text" are skipped.
    if (line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z') {
      uncommented += line.substr(1) + "\n";
      ++defaults;
    }
  }
  // At least 40 stated defaults, so an empty or truncated file cannot pass by accident.
  EXPECT_GE(defaults, 40);
  const auto c = load(write(uncommented));
  cfg::Settings got = cfg::resolve(c);
  // compat_version is the one field where writing the default differs from omitting it: stated, it
  // equals kDefaultCompatVersion; absent, it stays empty. So it is reset before the whole-struct
  // comparison.
  EXPECT_EQ(got.compat_version, cfg::kDefaultCompatVersion);
  got.compat_version.reset();
  EXPECT_TRUE(got == cfg::resolve(load(dir_ + "/none"))) << uncommented;
}

}  // namespace
