// What a hit holds besides its source: its version and sequence number, the "fields" object of
// the values a request names, and its highlight; read once per search (and kept with a scroll
// cursor for its later pages).
#include <algorithm>
#include <new>
#include <string>

#include "api/decimal.h"
#include "index/docvalues.h"
#include "index/mapping.h"
#include "search/aggs.h"
#include "search/executor.h"

namespace kvl::search::executor {

namespace {

namespace mapping = index::mapping;
using mapping::OsType;

// Builds the BadRequest error whose message starts with the request list in brackets, so
// refuse("fields", "x") reads "[fields] x".
Error refuse(std::string_view list, std::string_view what) {
  return Error(Err::BadRequest, std::string("[").append(list).append("] ").append(what));
}

// "include_unmapped" as clients send it: a boolean, or the text of one.
std::optional<bool> flag(const json::Value& v) noexcept {
  // Only a JSON boolean or the exact lowercase texts "true" and "false" count; "TRUE", "1" or a
  // number give nullopt, which callers turn into a refusal or an empty value.
  if (v.isBool()) return v.boolValue();
  if (v.isString() && v.textValue() == "true") return true;
  if (v.isString() && v.textValue() == "false") return false;
  return std::nullopt;
}

// Appends one FieldAsk per entry to `out`, which may already hold the asks of another list, and
// stops at the first bad entry with its error; nullopt means every entry was read.
std::optional<Error> readList(std::pmr::memory_resource& mr, std::string_view list,
                              const json::Value& v, std::pmr::vector<FieldAsk>& out) {
  const json::Array* a = v.asArray();
  if (a == nullptr) return refuse(list, "must be a list of field names or {field, format} objects");
  for (const json::Value& e : *a) {
    if (e.isString()) {
      out.push_back({.pattern = e.textValue()});
      continue;
    }
    auto field = json::getStr(e, "field");
    // An entry that is neither a string nor an object with a string "field" (a number, null, a
    // nested list) refuses the whole list.
    if (!e.isObject() || !field)
      return refuse(list, "entries must be field names or objects with a field");
    FieldAsk ask{.pattern = *field};
    // "use_field_mapping" is the older spelling of the field's own format.
    if (auto format = json::getStr(e, "format"); format && *format != "use_field_mapping") {
      // The format is parsed once here so every hit reuses it; a pattern that aggs::dateFormat
      // rejects refuses the request with that parser's message.
      auto f = aggs::dateFormat(mr, *format);
      if (!f) return refuse(list, f.error());
      ask.date_format = *f;
    }
    // Only object entries can set include_unmapped; a bare field name keeps the FieldAsk default.
    if (auto inc = json::get(e, "include_unmapped")) {
      auto b = flag(*inc);
      if (!b) return refuse(list, "[include_unmapped] must be true or false");
      ask.include_unmapped = *b;
    }
    out.push_back(ask);
  }
  return std::nullopt;
}

// The elements of `v` (lists in it flattened), or `v` itself; nulls left out.
void flattenInto(const json::Value& v, std::pmr::vector<json::Value>& out) {
  // Recurses into nested lists at any depth, so [1,[2,null,[3]]] yields 1, 2, 3.
  if (const json::Array* a = v.asArray()) {
    for (const json::Value& e : *a) flattenInto(e, out);
  } else if (!v.isNull()) {
    out.push_back(v);
  }
}

// Every value at a dotted path, however the source spells it, lists entered at every level (a
// list of objects holds the path's values in each of them); nulls left out.
void valuesAt(std::pmr::memory_resource& mr, const json::Value& v, std::string_view path,
              std::pmr::vector<json::Value>& out) {
  if (auto got = index::docvalues::valueAt(mr, v, path)) flattenInto(*got, out);
}

// A value as a field of this type reads it; nothing for a value the field cannot hold.
std::optional<json::Value> typed(std::pmr::memory_resource& mr, const mapping::FieldDef& f,
                                 const json::Value& v, const datefmt::Format* date_format) {
  switch (f.os_type) {
    case OsType::keyword:
    case OsType::text:
      // A keyword or text field shows a non-string scalar as its JSON text, so 42 becomes "42"; a
      // failed stringify is reported as an allocation failure.
      if (v.isString()) return v;
      if (v.isObject() || v.isArray()) return std::nullopt;
      if (auto t = json::stringify(mr, v)) return json::str(*t);
      throw std::bad_alloc();
    case OsType::long_:
    case OsType::integer:
    case OsType::short_:
    case OsType::byte: {
      if (v.isInt()) return v;
      // A string is first parsed as an exact integer so large values keep every digit; otherwise
      // the value goes through a double and is truncated toward zero, so 3.9 gives 3, and the
      // ±9.2e18 bound keeps the cast inside int64 while NaN fails both comparisons and gives
      // nothing.
      if (v.isString()) {
        if (auto i = api::decimal::parseI64(v.textValue())) return json::int_(*i);
      }
      auto d = index::docvalues::coerceF64(v);
      if (!d || !(*d > -9.2e18 && *d < 9.2e18)) return std::nullopt;
      return json::int_(static_cast<std::int64_t>(*d));
    }
    case OsType::float_:
    case OsType::double_: {
      if (v.isInt() || v.isFloat()) return v;
      auto d = index::docvalues::coerceF64(v);
      if (!d) return std::nullopt;
      return json::float_(*d);
    }
    case OsType::boolean:
      if (v.isBool()) return v;
      // A boolean field also accepts the texts flag() accepts.
      if (auto b = flag(v)) return json::boolean(*b);
      return std::nullopt;
    case OsType::date: {
      auto ms = index::docvalues::dateToMillis(v);
      if (!ms) return std::nullopt;
      // A null date_format makes aggs::dateText use its own default rendering.
      return json::str(aggs::dateText(mr, *ms, date_format));
    }
    default:
      return std::nullopt;
  }
}

// Whether a mapped field can be shown among the values of a hit (vectors and feature maps are
// whole structures, not values).
bool shown(const mapping::FieldDef& f) noexcept {
  return f.os_type != OsType::knn_vector && f.os_type != OsType::rank_features &&
         f.os_type != OsType::unknown;
}

// Builds the "fields" object of one hit; a path is written at most once, so the first ask naming
// it decides its format. `vals_` is scratch storage reused across calls, and the source and table
// are referenced, so both must outlive the writer.
class FieldsWriter {
 public:
  FieldsWriter(std::pmr::memory_resource& mr, const json::Value& source,
               const mapping::FieldTable* table)
      : mr_(mr), source_(source), table_(table), out_(json::obj(mr)), vals_(&mr) {}

  void mapped(const mapping::FieldDef& f, const FieldAsk& ask) {
    // Skipping a path already written keeps the first ask's result, e.g. "title" asked for and
    // then matched again by "t*".
    if (out_.objectRef().find(f.path) != nullptr) return;
    vals_.clear();
    valuesAt(mr_, source_, f.path, vals_);
    // A sub-field (title.keyword) holds its parent's value.
    if (vals_.empty()) {
      // The parent fallback runs only when the part before the last dot is itself in the table, so
      // "title.keyword" reads the values of "title".
      const std::size_t dot = f.path.rfind('.');
      if (dot != std::string::npos && table_->byPath(std::string_view(f.path).substr(0, dot)))
        valuesAt(mr_, source_, std::string_view(f.path).substr(0, dot), vals_);
    }
    json::Value list = json::arr(mr_);
    // Values the field's type cannot hold are dropped one by one; if none remain, put() writes
    // nothing.
    for (const json::Value& v : vals_) {
      if (auto t = typed(mr_, f, v, ask.date_format)) list.arrayRef().push_back(*t);
    }
    put(f.path, list);
  }

  void unmapped(std::string_view path) {
    if (out_.objectRef().find(path) != nullptr) return;
    vals_.clear();
    valuesAt(mr_, source_, path, vals_);
    json::Value list = json::arr(mr_);
    for (const json::Value& e : vals_)
      if (!e.isObject() && !e.isArray()) list.arrayRef().push_back(e);
    // The path is copied because walkUnmapped passes its scratch string, which changes after this
    // call returns.
    put(json::copyText(mr_, path), list);
  }

  // The source's own fields that the table does not map and the pattern matches.
  void walkUnmapped(const json::Value& v, std::pmr::string& path, const FieldAsk& ask) {
    const json::Object* o = v.asObject();
    if (o == nullptr) return;
    for (const json::Member& m : *o) {
      // `mark` restores the path after each member so siblings share their prefix: under "a",
      // members "b" and "c" give "a.b" and then "a.c".
      const std::size_t mark = path.size();
      if (!path.empty()) path.push_back('.');
      path.append(m.key);
      const json::Value* inner = &m.value;
      // A list of objects holds the fields of each.
      const json::Array* a = m.value.asArray();
      // Whether a list is entered is judged by its first element alone; a list of scalars is a
      // leaf value.
      const bool objects = a != nullptr && !a->empty() && a->front().isObject();
      if (m.value.isObject() || objects) {
        if (objects) {
          for (const json::Value& e : *a) walkUnmapped(e, path, ask);
        } else {
          walkUnmapped(*inner, path, ask);
        }
      } else if (table_->byPath(path) == nullptr && patMatch(ask.pattern, path)) {
        unmapped(path);
      }
      path.resize(mark);
    }
  }

  std::optional<json::Value> finish() {
    // An empty object gives nullopt, so the hit carries no "fields" at all.
    if (out_.objectRef().empty()) return std::nullopt;
    return out_;
  }

 private:
  void put(std::string_view path, const json::Value& list) {
    if (!list.arrayRef().empty()) out_.objectRef().appendUnique(path, list);
  }

  std::pmr::memory_resource& mr_;
  const json::Value& source_;
  const mapping::FieldTable* table_;
  json::Value out_;
  std::pmr::vector<json::Value> vals_;
};

}  // namespace

// The asks of "fields" come before those of "docvalue_fields", so when both name a path the
// "fields" ask decides its format.
std::expected<std::pmr::vector<FieldAsk>, Error> readFieldAsks(
    std::pmr::memory_resource& mr, const std::optional<json::Value>& fields,
    const std::optional<json::Value>& docvalue_fields) {
  std::pmr::vector<FieldAsk> out(&mr);
  if (fields) {
    if (auto bad = readList(mr, "fields", *fields, out)) return std::unexpected(std::move(*bad));
  }
  if (docvalue_fields) {
    if (auto bad = readList(mr, "docvalue_fields", *docvalue_fields, out))
      return std::unexpected(std::move(*bad));
  }
  return out;
}

std::optional<json::Value> hitFields(std::pmr::memory_resource& mr, std::span<const FieldAsk> asks,
                                     const json::Value& source, const mapping::FieldTable* table) {
  static const mapping::FieldTable kNoFields;
  // Without a table every lookup misses, so only include_unmapped asks can yield values.
  if (table == nullptr) table = &kNoFields;
  FieldsWriter w(mr, source, table);
  std::pmr::string path(&mr);
  for (const FieldAsk& ask : asks) {
    // Any '*' makes the ask a pattern; otherwise it is an exact path lookup.
    const bool pattern = ask.pattern.find('*') != std::string_view::npos;
    if (!pattern) {
      if (const mapping::FieldDef* f = table->byPath(ask.pattern)) {
        // A mapped field that is not shown (a vector) gives nothing, even with include_unmapped
        // set.
        if (shown(*f)) w.mapped(*f, ask);
      } else if (ask.include_unmapped) {
        w.unmapped(ask.pattern);
      }
      continue;
    }
    for (const mapping::FieldDef& f : table->fields) {
      if (shown(f) && !f.dup_col && patMatch(ask.pattern, f.path)) w.mapped(f, ask);
    }
    if (ask.include_unmapped) {
      // Each pattern ask walks the source from its root.
      path.clear();
      w.walkUnmapped(source, path, ask);
    }
  }
  return w.finish();
}

// Copies the request's hit flags, then reads the field asks and the highlight, returning the first
// error met.
std::expected<HitOptions, Error> hitOptions(std::pmr::memory_resource& mr, const SearchRequest& req,
                                            std::span<const HighlightTerm> terms) {
  HitOptions o(mr);
  o.source_spec = req.source_spec;
  o.version = req.version;
  o.seq_no = req.seq_no_primary_term;
  auto fields = readFieldAsks(mr, req.fields, req.docvalue_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  o.fields = std::move(*fields);
  if (req.highlight) {
    auto h = readHighlight(mr, *req.highlight,
                           std::pmr::vector<HighlightTerm>(terms.begin(), terms.end(), &mr));
    if (!h) return std::unexpected(std::move(h.error()));
    o.highlight = std::move(*h);
  }
  return o;
}

namespace {

constexpr std::string_view kTermsKey = "highlight_terms";
// Indexed by HighlightTerm::Kind, so the order must match that enum; both writing and reading the
// saved terms rely on it.
constexpr std::string_view kKindNames[] = {"words", "prefix", "pattern"};

}  // namespace

// Writes the request parts that shape hits as JSON text, plus the highlight terms under kTermsKey,
// so hitOptionsOfText can rebuild the same HitOptions; the source spec is not written and must be
// handed back separately.
std::string_view hitOptionsText(std::pmr::memory_resource& mr, const SearchRequest& req,
                                std::span<const HighlightTerm> terms) {
  json::Value o = json::obj(mr);
  json::Object& out = o.objectRef();
  if (req.version) out.appendUnique("version", json::boolean(true));
  if (req.seq_no_primary_term) out.appendUnique("seq_no_primary_term", json::boolean(true));
  if (req.fields) out.appendUnique("fields", *req.fields);
  if (req.docvalue_fields) out.appendUnique("docvalue_fields", *req.docvalue_fields);
  if (req.highlight) {
    out.appendUnique("highlight", *req.highlight);
    json::Value list = json::arr(mr);
    for (const HighlightTerm& t : terms) {
      json::Value pair = json::arr(mr);
      pair.arrayRef().push_back(json::str(kKindNames[static_cast<std::size_t>(t.kind)]));
      pair.arrayRef().push_back(json::str(t.text));
      list.arrayRef().push_back(pair);
    }
    out.appendUnique(kTermsKey, list);
  }
  // Nothing asked gives an empty view, which hitOptionsOfText reads as no body.
  if (out.empty()) return {};
  auto text = json::stringify(mr, o);
  if (!text) throw std::bad_alloc();
  return *text;
}

std::expected<HitOptions, Error> hitOptionsOfText(std::pmr::memory_resource& mr,
                                                  std::string_view text,
                                                  const json::Value& source_spec) {
  std::optional<json::Value> body;
  // Empty text leaves `body` unset, so the request is read with its defaults.
  if (!text.empty()) body = json::parse(mr, text);
  auto req = readSearchRequest(mr, body);
  if (!req) return std::unexpected(std::move(req.error()));
  req->source_spec = source_spec;
  std::pmr::vector<HighlightTerm> terms(&mr);
  if (body) {
    // Malformed pairs are skipped rather than failing the request that rebuilds these options.
    if (const json::Array* list = json::get(*body, kTermsKey).value_or(json::null()).asArray()) {
      for (const json::Value& pair : *list) {
        const json::Array* kt = pair.asArray();
        if (kt == nullptr || kt->size() != 2 || !(*kt)[0].isString() || !(*kt)[1].isString())
          continue;
        // An unknown kind name makes find return the end, giving index 3, which the next line
        // skips.
        const auto kind = std::ranges::find(kKindNames, (*kt)[0].textValue()) - kKindNames;
        if (kind >= static_cast<std::ptrdiff_t>(std::size(kKindNames))) continue;
        terms.push_back(
            {.kind = static_cast<HighlightTerm::Kind>(kind), .text = (*kt)[1].textValue()});
      }
    }
  }
  return hitOptions(mr, *req, terms);
}

void shapeHit(std::pmr::memory_resource& mr, const HitOptions& opts,
              const mapping::FieldTable* table, const StoredDoc& doc, HitParts& hit) {
  hit.source_spec = opts.source_spec;
  hit.source_text = doc.source;
  if (opts.version) hit.version = doc.version;
  if (opts.seq_no) hit.seq_no = doc.seq;
  // The source is parsed only when parsesSource() says fields or a highlight need it; the raw
  // text, version and sequence number are set either way.
  if (!opts.parsesSource()) return;
  // An empty source is read as {} so the asks find no values instead of failing to parse.
  const std::string_view text = doc.source.empty() ? "{}" : doc.source;
  auto parsed = json::parse(mr, text);
  // A source that does not parse leaves fields and highlight unset while the hit still carries its
  // raw text.
  if (!parsed) return;
  if (!opts.fields.empty()) hit.fields = hitFields(mr, opts.fields, *parsed, table);
  if (opts.highlight) hit.highlight = highlightHit(mr, *opts.highlight, *parsed, table);
}

}  // namespace kvl::search::executor
