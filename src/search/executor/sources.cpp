// Reads that shape hits from stored documents: the sources of a page, and the liked texts
// and documents a more_like_this query is built from.
#include <algorithm>
#include <new>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "engine/local.h"
#include "index/docvalues.h"
#include "mem_budget.h"
#include "search/executor.h"
#include "store/zvec.h"

namespace kvl::search::executor {

namespace zv = store;

namespace {

// The columns a page fetch asks for: the stored text and, beside it, its version (and, for
// hits that show it, its sequence number).
constexpr std::string_view kSourceOnlyFields[] = {"_source", "_version"};
constexpr std::string_view kWithSeqFields[] = {"_source", "_version", "_seq"};

}  // namespace

namespace {

// What the store hands back for a page is held in its own buffers until copied into the
// arena, so the page is read in chunks that are counted in the request's budget before they
// are read: about kChunkBytes at a time, sized by the documents read so far (the first chunk
// is one document, guessed at kFirstGuess).
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kFirstGuess = std::size_t{64} << 10;
constexpr std::size_t kMaxChunkDocs = 1024;

}  // namespace

std::expected<std::pmr::vector<StoredDoc>, Error> fetchStored(engine::local::IndexState& st,
                                                              std::pmr::memory_resource& mr,
                                                              std::span<const Match> page,
                                                              bool with_seq) {
  std::pmr::vector<StoredDoc> out(&mr);
  if (page.empty()) return out;
  std::pmr::vector<std::string_view> ids(&mr);
  ids.reserve(page.size());
  for (const Match& m : page) ids.push_back(m.id);
  const std::span<const std::string_view> cols =
      with_seq ? std::span<const std::string_view>(kWithSeqFields)
               : std::span<const std::string_view>(kSourceOnlyFields);
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, StoredDoc>>;
  boost::unordered_flat_map<std::string_view, StoredDoc, boost::hash<std::string_view>,
                            std::equal_to<>, Alloc>
      by_id{Alloc(&mr)};
  by_id.reserve(page.size());
  mem_budget::Hold held(mr);
  std::size_t read_bytes = 0;
  std::size_t read_docs = 0;
  for (std::size_t from = 0; from < ids.size();) {
    const std::size_t guess = read_docs == 0 ? kFirstGuess : std::max<std::size_t>(1, read_bytes / read_docs);
    const std::size_t n = std::min({ids.size() - from, kMaxChunkDocs,
                                    read_docs == 0 ? std::size_t{1} : std::max<std::size_t>(1, kChunkBytes / guess)});
    // Over the budget: the request's arena failing, as any other allocation past it would.
    if (!held.resize(n * guess)) throw std::bad_alloc();
    auto docs = st.coll.fetchFields({.ids = std::span(ids).subspan(from, n), .cols = cols});
    if (!docs) return std::unexpected(storeError(docs.error()));
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < docs->count(); ++i)
      bytes += docs->at(i).viewString("_source").value_or(std::string_view()).size();
    // A guess below what came back is made good before the copies are made.
    if (bytes > held.held() && !held.resize(bytes)) throw std::bad_alloc();
    for (std::size_t i = 0; i < docs->count(); ++i) {
      const zv::DocView d = docs->at(i);
      auto pk = d.pk(mr);
      if (!pk) continue;
      by_id.insert_or_assign(
          *pk, StoredDoc{.source = d.getString(mr, "_source").value_or(std::string_view("{}")),
                         .version = d.getInt64("_version").value_or(0),
                         .seq = with_seq ? d.getInt64("_seq").value_or(0) : 0});
    }
    read_bytes += bytes;
    read_docs += n;
    from += n;
  }
  out.reserve(page.size());
  // A document deleted between ranking and this fetch shows as an empty source rather
  // than shifting the sources of the hits after it.
  for (const Match& m : page) {
    auto it = by_id.find(m.id);
    out.push_back(it != by_id.end() ? it->second : StoredDoc{});
  }
  return out;
}

std::expected<std::pmr::vector<std::string_view>, Error> fetchSources(engine::local::IndexState& st,
                                                                      std::pmr::memory_resource& mr,
                                                                      std::span<const Match> page) {
  auto docs = fetchStored(st, mr, page, false);
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::pmr::vector<std::string_view> out(&mr);
  out.reserve(docs->size());
  for (const StoredDoc& d : *docs) out.push_back(d.source);
  return out;
}

namespace {

struct LikeCtx {
  engine::local::Engine* eng = nullptr;
  std::pmr::memory_resource* mr = nullptr;
  std::string_view index;  // the searched index, as the request named it
  const std::function<bool(std::string_view)>* may_read = nullptr;
  std::span<const std::string_view> fields;
};

// The text of one liked document: the string values of the fields, each followed by a
// blank. Nothing when the document cannot be read (missing, unreadable index, not allowed,
// source not JSON); lack of memory is the only failure.
std::expected<std::optional<std::string_view>, MltErr> likedDocText(const LikeCtx& c,
                                                                    const json::Value& like) {
  using Result = std::optional<std::string_view>;
  auto id = json::getStr(like, "_id");
  if (!id) return Result();
  const std::string_view idx = json::getStr(like, "_index").value_or(c.index);
  // A liked document is a read of its index: a key that may not read that index must not
  // learn its words through the query built from them.
  if (*c.may_read && !(*c.may_read)(idx)) return Result();
  auto got = c.eng->getDoc(*c.mr, idx, *id);
  if (!got) {
    if (got.error() == engine::local::Err::OutOfMemory) return std::unexpected(MltErr::OutOfMemory);
    return Result();
  }
  if (!*got || (*got)->source.empty()) return Result();
  auto src = json::parse(*c.mr, (*got)->source);
  if (!src) return Result();
  std::pmr::string text(c.mr);
  for (std::string_view f : c.fields) {
    auto v = index::docvalues::lookupPath(*src, f);
    if (v && v->isString()) {
      text.append(v->textValue());
      text.push_back(' ');
    }
  }
  return Result(json::copyText(*c.mr, text));
}

}  // namespace

std::expected<json::Value, MltErr> rewriteMoreLikeThis(
    engine::local::Engine& eng, std::pmr::memory_resource& mr, std::string_view index,
    const json::Value& mlt, const std::function<bool(std::string_view)>& may_read) {
  try {
    std::pmr::vector<std::string_view> fields(&mr);
    std::pmr::vector<std::string_view> texts(&mr);
    std::size_t max_terms = 12;
    if (mlt.isObject()) {
      if (const json::Array* a = json::get(mlt, "fields").value_or(json::null()).asArray()) {
        for (const json::Value& f : *a) {
          if (f.isString()) fields.push_back(f.textValue());
        }
      }
      max_terms = mltMaxTerms(mlt);
      if (auto like = json::get(mlt, "like")) {
        std::span<const json::Value> elems(&*like, 1);
        if (const json::Array* a = like->asArray()) elems = std::span<const json::Value>(*a);
        const LikeCtx ctx{
            .eng = &eng, .mr = &mr, .index = index, .may_read = &may_read, .fields = fields};
        for (const json::Value& e : elems) {
          if (e.isString()) {
            texts.push_back(e.textValue());
          } else if (e.isObject()) {
            auto t = likedDocText(ctx, e);
            if (!t) return std::unexpected(t.error());
            if (*t) texts.push_back(**t);
          }
        }
      }
    }
    auto q = mltQuery(mr, countMltTerms(mr, texts), max_terms, fields);
    if (!q) return std::unexpected(MltErr::Bad);
    return *q;
  } catch (const std::bad_alloc&) {
    return std::unexpected(MltErr::OutOfMemory);
  }
}

}  // namespace kvl::search::executor
