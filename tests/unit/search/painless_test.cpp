#include "search/painless.h"

#include <gtest/gtest.h>

#include <string>

#include "index/json_fixture.h"

namespace kvl::search::painless {
namespace {

class Painless : public ::testing::Test {
 protected:
  std::string compiled(std::string_view src, std::string_view params = "{}") {
    const Node* n = compile(j.mr, j.copy(src), j.parse(params));
    return n ? dump(*n) : "<none>";
  }
  std::string numeric(std::string_view src, std::string_view params = "{}") {
    const NumNode* n = compileNumeric(j.mr, j.copy(src), j.parse(params));
    return n ? dump(*n) : "<none>";
  }
  // When compilation fails, `EXPECT_NE` records the failure and the function returns false rather
  // than dereferencing null.
  bool holds(std::string_view src, std::string_view doc, std::string_view params = "{}") {
    const Node* n = compile(j.mr, j.copy(src), j.parse(params));
    EXPECT_NE(n, nullptr) << src;
    return n && eval(*n, j.parse(doc));
  }

  struct Arena : test::JsonArena {
    // Copies the source into the fixture's arena, where the compiled tree is also built.
    std::string_view copy(std::string_view s) { return api::jsonutil::copyText(mr, s); }
  } j;
};

TEST_F(Painless, CompilesTheBooleanSubset) {
  struct Case {
    const char* src;
    const char* params;
    const char* tree;
  };
  // `&&` binds tighter than `||`, and `!` applies to the whole comparison: "!doc['a'].value == 1"
  // becomes !(doc[a] == 1). `getMillis` with or without parentheses becomes `.millis`, and the L
  // suffix is dropped. `true` is compared as the string "true`. A param beyond 64-bit integers
  // becomes the double 1.2345678901234567e+19.
  const Case cases[] = {
      {"doc['age'].value >= 18 && doc['country'].value == 'NL'", "{}",
       R"(((doc[age] >= 18) && (doc[country] == "NL")))"},
      {"doc['a'].value > 1 || doc['b'].value > 2 && doc['c'].value > 3", "{}",
       "((doc[a] > 1) || ((doc[b] > 2) && (doc[c] > 3)))"},
      {"(doc['a'].value > 1 || doc['b'].value > 2) && doc['c'].value > 3", "{}",
       "(((doc[a] > 1) || (doc[b] > 2)) && (doc[c] > 3))"},
      {"!doc['a'].value == 1", "{}", "!(doc[a] == 1)"},
      {"!!(doc[\"a\"] != \"x\")", "{}", R"(!!(doc[a] != "x"))"},
      {"doc[ 'ts' ].value.getMillis() > params.since", R"({"since": 1700000000000})",
       "(doc[ts].millis > 1700000000000)"},
      {"doc['ts'].getMillis < 5", "{}", "(doc[ts].millis < 5)"},
      {"doc['x'].value > 5L", "{}", "(doc[x] > 5)"},
      {"doc['x'] <= -2.5", "{}", "(doc[x] <= -2.5)"},
      {"doc['flag'].value == true", "{}", R"((doc[flag] == "true"))"},
      {"params.s == \"a\"", R"({"s": "a"})", R"(("a" == "a"))"},
      {"params.big < 1", R"({"big": 12345678901234567890})", "(1.2345678901234567e+19 < 1)"},
      {"\t1 <\n2 ", "{}", "(1 < 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(compiled(c.src, c.params), c.tree) << c.src;
}

TEST_F(Painless, RefusesEverythingOutsideTheSubset) {
  // Params of every non-number kind. Only the string param compiles in a comparison.
  const char* params = R"({"n": null, "b": true, "a": [1], "o": {}, "s": "x"})";
  // Refused forms include assignment, a ternary, a bare value with no comparison, a chained
  // comparison, arithmetic, an unquoted field name, single `&` or `|`, method calls and dangling
  // operators.
  const char* bad[] = {
      "",
      "   ",
      "doc['x'].value = 5",
      "doc['x'].value > 5 ? 1 : 0",
      "doc['x'].value",
      "doc['x'].value > 1 > 2",
      "params.missing > 1",
      "params.n > 1",
      "params.b > 1",
      "params.a > 1",
      "params.o > 1",
      "params. > 1",
      "doc['x'].value * 2 > 1",
      "doc['x'].value > 1.2.3",
      "doc['x'].value > -",
      "doc['x'].value > .",
      "doc['x'].value > 'open",
      "doc[x] > 1",
      "doc['x' > 1",
      "(doc['x'].value > 1",
      "doc['x'].value > 1)",
      "doc['x'].value > 1 &",
      "doc['x'].value > 1 | doc['y'].value > 2",
      "trueX == 1",
      "Math.max(1, 2) > 1",
      "doc['x'].value > 1 &&",
      "!",
  };
  for (const char* src : bad) EXPECT_EQ(compiled(src, params), "<none>") << src;
  // Parameters that are not an object bind nothing.
  EXPECT_EQ(compiled("params.x > 1", "[1]"), "<none>");
}

TEST_F(Painless, DeepNestingDoesNotCompile) {
  // 5000 parentheses or 100000 `!` are refused rather than parsed recursively.
  std::string deep(5000, '(');
  deep += "1 < 2";
  deep += std::string(5000, ')');
  EXPECT_EQ(compiled(deep), "<none>");
  EXPECT_EQ(compiled(std::string(100000, '!') + "1 < 2"), "<none>");
  // A long flat chain would make evaluation recurse once per operator.
  std::string chain = "1 < 2";
  // 2001 comparisons joined by `&&` are refused while 101 joined by `||` compile, so the limit on
  // chain length lies between them.
  for (int i = 0; i < 2000; ++i) chain += " && 1 < 2";
  EXPECT_EQ(compiled(chain), "<none>");
  std::string modest = "1 < 2";
  for (int i = 0; i < 100; ++i) modest += " || 1 < 2";
  EXPECT_NE(compiled(modest), "<none>");
}

TEST_F(Painless, EvaluatesAgainstTheDocument) {
  struct Case {
    const char* src;
    const char* doc;
    bool want;
  };
  // A missing field makes every comparison false, even `!=`, while `!` of such a comparison is
  // true. From an array only the first element counts, and an empty array is false. The string "9"
  // is not greater than 5 but equals '9'. 9 equals 9.0, 1e400 compares false, and dotted names
  // reach nested objects. `getMillis` parses date strings and truncates 1500.9 to 1500.
  const Case cases[] = {
      {"doc['age'].value >= 18 && doc['country'].value == 'NL'", R"({"age":20,"country":"NL"})",
       true},
      {"doc['age'].value >= 18 && doc['country'].value == 'NL'", R"({"age":17,"country":"NL"})",
       false},
      {"!(doc['a'].value == 1)", "{}", true},
      {"doc['a'].value != 1", "{}", false},
      {"doc['flag'].value == true", R"({"flag":true})", true},
      {"doc['flag'].value == false", R"({"flag":true})", false},
      {"doc['v'].value > 5", R"({"v":[3,9]})", false},
      {"doc['v'].value > 5", R"({"v":[9,3]})", true},
      {"doc['v'].value > 5", R"({"v":[]})", false},
      {"doc['v'].value > 5", R"({"v":"9"})", false},
      {"doc['v'].value == '9'", R"({"v":"9"})", true},
      {"doc['v'].value != 'x'", R"({"v":9})", true},
      {"doc['v'].value == 9", R"({"v":9.0})", true},
      {"doc['v'].value > 5", R"({"v":1e400})", false},
      {"doc['o.p'].value == 2", R"({"o":{"p":2}})", true},
      {"doc['o'].value == 2", R"({"o":{"p":2}})", false},
      {"doc['n'].value != 2", R"({"n":null})", false},
      {"doc['ts'].value.getMillis() > 1700000000000", R"({"ts":"2024-01-01T00:00:00Z"})", true},
      {"doc['ts'].value > 1700000000000", R"({"ts":"2024-01-01T00:00:00Z"})", false},
      {"doc['ts'].getMillis() == 1500", R"({"ts":1500.9})", true},
      {"doc['ts'].getMillis() == 1500", R"({"ts":1500})", true},
      {"doc['ts'].getMillis() > 1", R"({"ts":"yesterday"})", false},
      {"doc['ts'].getMillis() > 1", R"({"ts":true})", false},
      {"doc['a'].value > 1 || doc['b'].value > 1", R"({"b":2})", true},
      {"'a' < 'b'", "{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(c.src, c.doc), c.want) << c.src << " on " << c.doc;
  // A date-only string is parsed as well, and "since" is bound from params.
  EXPECT_TRUE(holds("doc['ts'].value.getMillis() > params.since", R"({"ts":"2024-01-01"})",
                    R"({"since": 1700000000000})"));
}

TEST_F(Painless, NumericScripts) {
  // A numeric script is a field, a param, a literal, or one ternary whose condition is a
  // comparison. Arithmetic, nested ternaries and "(1)" are refused.
  EXPECT_EQ(numeric("doc['price'].value"), "doc[price]");
  EXPECT_EQ(numeric("params.factor", R"({"factor": 2.5})"), "2.5");
  EXPECT_EQ(numeric("2.5"), "2.5");
  EXPECT_EQ(numeric("doc['qty'].value > 10 ? doc['price'].value : 0"),
            "(doc[qty] > 10) ? doc[price] : 0");
  for (const char* bad :
       {"doc['a'].value * 2", "", "? 1 : 2", "doc['a'].value > 1 ? 1", "doc['a'].value > 1 ? : 2",
        "doc['a'].value > 1 ? 1 :", "doc['a'].value > 1 ? 1 : 2 ? 3 : 4", "doc['a'].value ? 1 : 2",
        "1 2", "(1)"}) {
    EXPECT_EQ(numeric(bad), "<none>") << bad;
  }

  const NumNode* p = compileNumeric(j.mr, "doc['p'].value", j.parse("{}"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(evalNumeric(*p, j.parse(R"({"p":12.5})")), 12.5);
  // Only a number yields a value; a numeric string or a missing field yields nullopt.
  EXPECT_EQ(evalNumeric(*p, j.parse(R"({"p":"12.5"})")), std::nullopt);
  EXPECT_EQ(evalNumeric(*p, j.parse(R"({})")), std::nullopt);

  const NumNode* t =
      compileNumeric(j.mr, "doc['q'].value > 10 ? doc['p'].value : 'x'", j.parse("{}"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(evalNumeric(*t, j.parse(R"({"q":11,"p":3})")), 3);
  // With q=1 the condition fails and the 'x' branch is chosen, which is not a number, so the
  // result is nullopt.
  EXPECT_EQ(evalNumeric(*t, j.parse(R"({"q":1,"p":3})")), std::nullopt);
}

TEST_F(Painless, ListsTheFieldsAScriptReads) {
  const Node* n =
      compile(j.mr, "doc['a'].value > doc['b'].value || !(doc['a'].value == 'x')", j.parse("{}"));
  ASSERT_NE(n, nullptr);
  std::pmr::vector<std::string_view> fields(&j.mr);
  // Fields are appended in source order with repeats kept: a, b, a.
  boolFields(*n, fields);
  EXPECT_EQ(fields, (std::pmr::vector<std::string_view>{"a", "b", "a"}));

  const NumNode* t =
      compileNumeric(j.mr, "doc['q'].value > 1 ? doc['p'].value : doc['r'].value", j.parse("{}"));
  ASSERT_NE(t, nullptr);
  fields.clear();
  // The condition's field comes first, then each branch's: q, p, r.
  numericFields(*t, fields);
  EXPECT_EQ(fields, (std::pmr::vector<std::string_view>{"q", "p", "r"}));
}

}  // namespace
}  // namespace kvl::search::painless
