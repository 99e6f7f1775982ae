// The SQL subset: tokens, refused statements, the search body each accepted form becomes,
// and CSV fields.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "server/routes.h"
#include "server/sql.h"

namespace kvl::server::sql {
namespace {

namespace json = kvl::api::jsonutil;

// Tokens as "text" for words and punctuation and "'text'" for quoted strings.
std::vector<std::string> tokenTexts(std::string_view statement) {
  std::pmr::monotonic_buffer_resource mr;
  auto toks = tokenize(mr, statement);
  if (!toks) return {"<fail>"};
  std::vector<std::string> out;
  for (const Tok& t : *toks)
    out.push_back(t.is_str ? "'" + std::string(t.text) + "'" : std::string(t.text));
  return out;
}

TEST(SqlTokenize, SplitsWordsPunctuationOperatorsAndQuotes) {
  using V = std::vector<std::string>;
  const struct {
    const char* in;
    V want;
  } cases[] = {
      {"SELECT count(*) FROM db.logs", {"SELECT", "count", "(", "*", ")", "FROM", "db.logs"}},
      {"a>=1 AND b<=2 c!=3 d==4 e=5 f<6 g>7 !x", {"a",  ">=", "1", "AND", "b", "<=", "2", "c",
                                                  "!=", "3",  "d", "==",  "4", "e",  "=", "5",
                                                  "f",  "<",  "6", "g",   ">", "7",  "!", "x"}},
      // Quotes of either kind, no escapes; the other quote character is plain content.
      {"x IN ('a b', \"it's\", c)", {"x", "IN", "(", "'a b'", ",", "'it's'", ",", "c", ")"}},
      {"''", {"''"}},
      {"\t a_b-9.c \r\n\v\f", {"a_b-9.c"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenTexts(c.in), c.want) << c.in;
  for (const char* bad :
       {"SELECT 1;", "a + b", "a / b", "'open", "\"open'", "caf\xc3\xa9", "a@b", "`x`"})
    EXPECT_EQ(tokenTexts(bad), V{"<fail>"}) << bad;
}

// The translated body as compact JSON, or "<unsupported>".
struct Out {
  std::string body;
  std::string index{};
  std::vector<std::string> columns{};
  std::vector<bool> kinds{};
  std::string group{};
  size_t limit = 0;
};
Out run(std::string_view statement) {
  std::pmr::monotonic_buffer_resource mr;
  auto toks = tokenize(mr, statement);
  if (!toks) return {.body = "<unsupported>"};
  auto t = translate(mr, *toks);
  if (!t) return {.body = "<unsupported>"};
  Out o{.body = std::string(*json::stringify(mr, t->body)),
        .index = std::string(t->index),
        .group = std::string(t->group_field),
        .limit = t->limit};
  for (auto c : t->columns) o.columns.emplace_back(c);
  o.kinds.assign(t->kinds.begin(), t->kinds.end());
  return o;
}

TEST(SqlTranslate, TheLongFormBecomesFiltersAndATermsAggregation) {
  const Out o =
      run("select STATUS, COUNT(*) n from db.logs where level = 'error' and code >= 500 and code < "
          "600 group by status order by n desc limit 5");
  EXPECT_EQ(o.index, "logs");
  EXPECT_EQ(o.columns, (std::vector<std::string>{"STATUS", "n"}));
  EXPECT_EQ(o.kinds, (std::vector<bool>{false, true}));
  EXPECT_EQ(o.group, "status");
  EXPECT_EQ(o.limit, 5u);
  EXPECT_EQ(o.body, R"({"size":0,"query":{"bool":{"filter":[{"term":{"level":"error"}},)"
                    R"({"range":{"code":{"gte":"500","lt":"600"}}}]}},)"
                    R"("aggs":{"g":{"terms":{"field":"status","size":5}}}})");
}

TEST(SqlTranslate, AcceptedFormsAndTheirBodies) {
  const struct {
    const char* sql;
    const char* body;
    const char* index;
    std::vector<std::string> columns;
  } cases[] = {
      {"SELECT count(*) FROM logs", R"({"size":0})", "logs", {"count"}},
      {"select COUNT ( * ) total from a.b.logs as t", R"({"size":0})", "logs", {"total"}},
      // The table alias may come without AS.
      {"SELECT COUNT(*) FROM logs l", R"({"size":0})", "logs", {"count"}},
      {"SELECT count(*) n, l.host FROM logs l WHERE l.code = 5 GROUP BY l.host",
       R"({"size":0,"query":{"bool":{"filter":[{"term":{"code":"5"}}]}},)"
       R"("aggs":{"g":{"terms":{"field":"host","size":100}}}})",
       "logs",
       {"n", "host"}},
      // LIMIT without GROUP BY changes nothing.
      {"SELECT count(*) FROM logs LIMIT 7", R"({"size":0})", "logs", {"count"}},
      {"SELECT count(*) FROM logs WHERE tag IN ('a', \"b\", c)",
       R"({"size":0,"query":{"bool":{"filter":[{"terms":{"tag":["a","b","c"]}}]}}})",
       "logs",
       {"count"}},
      // Quoted and bare values are the same string; a quoted "=" is a value, not an operator.
      {"SELECT count(*) FROM logs WHERE t.code = 42 AND x = '42' AND y = '='",
       R"({"size":0,"query":{"bool":{"filter":[{"term":{"code":"42"}},{"term":{"x":"42"}},)"
       R"({"term":{"y":"="}}]}}})",
       "logs",
       {"count"}},
      // Bounds on one field join one range; a repeated bound replaces the earlier one.
      {"SELECT count(*) FROM logs WHERE n > 1 AND m <= 2 AND n > 3 AND n <= 9",
       R"({"size":0,"query":{"bool":{"filter":[{"range":{"n":{"gt":"3","lte":"9"}}},)"
       R"({"range":{"m":{"lte":"2"}}}]}}})",
       "logs",
       {"count"}},
      // Parentheses are skipped, not matched.
      {"SELECT count(*) FROM logs WHERE ((a = 1) AND (b = 2",
       R"({"size":0,"query":{"bool":{"filter":[{"term":{"a":"1"}},{"term":{"b":"2"}}]}}})",
       "logs",
       {"count"}},
      {"SELECT count(*) c, host h FROM logs GROUP BY x.host ORDER BY c ASC",
       R"({"size":0,"aggs":{"g":{"terms":{"field":"host","size":100}}}})",
       "logs",
       {"c", "h"}},
      {"SELECT count(*) FROM logs GROUP BY host ORDER BY host DESC ASC LIMIT 0",
       R"({"size":0,"aggs":{"g":{"terms":{"field":"host","size":0}}}})",
       "logs",
       {"count"}},
  };
  for (const auto& c : cases) {
    const Out o = run(c.sql);
    EXPECT_EQ(o.body, c.body) << c.sql;
    EXPECT_EQ(o.index, c.index) << c.sql;
    EXPECT_EQ(o.columns, c.columns) << c.sql;
  }
}

TEST(SqlTranslate, EverythingOutsideTheSubsetIsRefused) {
  for (const char* sql : {
           "SELECT status FROM logs GROUP BY status",               // no count
           "SELECT * FROM logs",                                    // no count
           "SELECT count(status) FROM logs",                        // count of a field
           "SELECT count(*) FROM logs WHERE a = 1 OR b = 2",        // OR
           "SELECT count(*) FROM logs WHERE a != 1",                // !=
           "SELECT count(*) FROM logs WHERE a == 1",                // ==
           "SELECT count(*) AS n FROM logs",                        // AS in the select list
           "SELECT count(*) FROM logs;",                            // ;
           "select count(*) from logs where a = 1 and",             // AND at the end
           "SELECT count(*) FROM logs WHERE a IN 1",                // IN without "("
           "SELECT count(*) FROM logs WHERE a IN (1, 2",            // IN not closed
           "SELECT count(*) FROM logs WHERE a =",                   // no value
           "SELECT count(*) FROM logs WHERE 'a' = 1",               // quoted field
           "SELECT 'a', count(*) FROM logs",                        // quoted item
           "SELECT count(*) FROM 'logs'",                           // quoted index
           "SELECT count(*)",                                       // no FROM
           "SELECT count(*) FROM logs GROUP status",                // GROUP without BY
           "SELECT count(*) FROM logs GROUP BY a.",                 // empty group field
           "SELECT count(*) FROM logs LIMIT ten",                   // LIMIT not a number
           "SELECT count(*) FROM logs LIMIT -1",                    // nor negative
           "SELECT count(*) FROM logs LIMIT 99999999999999999999",  // nor too large
           "SELECT count(*) FROM logs ORDER BY",                    // ORDER BY without a column
           "SELECT count(*) FROM logs l extra",                     // tokens left over
           "SELECT count(*) FROM logs AS",                          // AS without an alias
           "SELECT count(*) FROM logs LIMIT 1 GROUP BY a",          // clauses out of order
           "DELETE FROM logs",                                      // not a SELECT
           "SELECTcount(*) FROM logs",                              // keyword must match whole
           "",
       })
    EXPECT_EQ(run(sql).body, "<unsupported>") << sql;
}

TEST(SqlCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\ronly", "cr\ronly"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    std::pmr::string out(&mr);
    routes::csvField(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace kvl::server::sql
