// The Pinecone listener's source cut (a query hit's values and metadata, cut from the stored
// text without a parse, must read exactly as the parsed source would give them) and the
// document ids of vectors in their namespaces.
#include <gtest/gtest.h>

#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/pinecone/internal.h"

namespace kvl::server::pinecone {
namespace {

// Compact text of `v` after a round trip through the parser, so texts written verbatim (a cut
// keeps the stored spelling) compare by meaning.
std::string text(std::pmr::memory_resource& mr, const json::Value& v) {
  auto s = json::stringify(mr, v);
  if (!s) return "<oom>";
  const auto back = json::parse(mr, *s);
  if (!back) return "<not json: " + std::string(*s) + ">";
  auto again = json::stringify(mr, *back);
  return again ? std::string(*again) : "<oom>";
}

// What the parser-based reading shows for a source: [] and {} when it does not parse.
std::pair<std::string, std::string> parsed(std::pmr::memory_resource& mr, std::string_view src) {
  const json::Value tree = json::parse(mr, src).value_or(json::obj(mr));
  return {text(mr, json::get(tree, "vector").value_or(json::arr(mr))),
          text(mr, metadataOf(mr, tree))};
}

TEST(PineconeSourceParts, CutReadsAsTheParsedSource) {
  const std::string_view cases[] = {
      R"({"genre":"drama","year":2001,"vector":[1,-0.5,2e-3],"_pc_ns":"books"})",
      R"({"vector":[0.25,1],"_pc_ns":""})",
      R"({})",
      R"(  { "a" : 1 , "vector" : [ 1 , 2 ] , "b" : [ "x" , { "y" : null } ] }  )",
      // Strings holding the characters the cut steps over.
      R"({"t":"brace } bracket ] comma , quote \" slash \\","vector":[1],"n":{"k":"}]\""}})",
      R"({"u":"\u00e9t\u00e9 \ud83d\ude00","_pc_ns":"ns \" with quote","vector":[]})",
      R"({"flag":true,"none":null,"neg":-12,"f":1.5E+3})",
      // No vector member: values show [].
      R"({"only":"metadata"})",
      // An escaped key goes through the parser.
      R"({"k\"ey":1,"vector":[3]})",
      R"({"vector":"not an array","m":1})",
      // Not an object, or not JSON at all: [] and {}.
      R"([1,2,3])",
      R"("text")",
      R"({"a":1,)",
      R"({"a":1} trailing)",
      R"({"a":)",
      R"()",
  };
  for (const std::string_view src : cases) {
    std::pmr::monotonic_buffer_resource mr;
    const SourceParts cut = sourceParts(mr, src);
    const auto [values, metadata] = parsed(mr, src);
    EXPECT_EQ(text(mr, cut.values), values) << src;
    EXPECT_EQ(text(mr, cut.metadata), metadata) << src;
  }
}

TEST(PineconeDocIds, EveryNamespaceAndIdHasADocumentIdOfItsOwn) {
  std::pmr::monotonic_buffer_resource mr;
  const std::string mark(1, kNsMark);
  // Namespaces and ids that hold the form's own characters, and pairs whose plain joins agree.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", "dup"},
      {"nsA", "dup"},
      {"nsB", "dup"},
      {"a", "b:c"},
      {"a:b", "c"},
      {"1:a", "b"},
      {"", mark + "3:nsA:dup"},
      {"nsA", mark + "x"},
      {"", mark},
      {"ns " + mark, ":"},
      {"12", "34"},
      {"1", "234"},
  };
  std::set<std::string> seen;
  for (const auto& [ns, id] : pairs) {
    const std::string_view doc = docId(mr, ns, id);
    EXPECT_EQ(vectorId(doc), id) << ns << " / " << id;
    EXPECT_TRUE(seen.insert(std::string(doc)).second) << "two vectors under " << doc;
  }
  // The default namespace keeps the vector's own id: documents written before and on the
  // main port read as they are.
  EXPECT_EQ(docId(mr, "", "dup"), "dup");
  EXPECT_EQ(docId(mr, "nsA", "dup"), mark + "3:nsA:dup");
  EXPECT_EQ(docId(mr, "", mark + "x"), mark + "0::" + mark + "x");
  // A document id that is not of that form is the vector's own id.
  for (const std::string& s : {std::string("plain"), mark, mark + "x:a:b", mark + "3:ab:c",
                               mark + "2:ab", mark + ":a:b", mark + "99:a:b", mark + "+1:a:b"}) {
    EXPECT_EQ(vectorId(s), s) << s;
  }
}

}  // namespace
}  // namespace kvl::server::pinecone
