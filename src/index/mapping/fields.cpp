// Reading a mapping into a field table, and the field table into the collection's columns.
#include <algorithm>
#include <limits>
#include <memory_resource>

#include <boost/unordered/unordered_flat_set.hpp>

#include "index/mapping.h"
#include "index/settings.h"

namespace kvl::index::mapping {
namespace zv = store;

namespace {

constexpr int32_t kDefaultM = 24;
constexpr int32_t kDefaultEfConstruction = 128;
// Dimension of a vector field that only names an embedding model: the usual width of the
// embedding services the server talks to.
constexpr uint32_t kEmbedDefaultDims = 1024;

// The source, sequence and version columns that buildFieldSpecs always creates; appendLeaf refuses
// a mapped field whose column name equals one of them, since two columns would share a name.
bool isReservedColumn(std::string_view col) {
  return col == kSourceCol || col == kSeqCol || col == kVersionCol;
}

// A missing member and a member of another kind both give nothing, so callers treat a wrong-typed
// option as absent; the returned view points into the JSON object and lives only as long as it
// does.
std::optional<std::string_view> strOf(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->textValue();
}

// A missing member and a non-object value both give nullptr.
const json::Object* objOf(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->asObject() : nullptr;
}

// "m" and "ef_construction" of a parameters object: present but not an integer resets the
// default rather than keeping an earlier value.
void readGraphParams(FieldDef& f, const json::Object& params) {
  if (const json::Value* m = params.find("m")) {
    f.hnsw_m = m->isInt() ? static_cast<int32_t>(m->intValue()) : kDefaultM;
  }
  if (const json::Value* ef = params.find("ef_construction")) {
    f.hnsw_ef_construction =
        ef->isInt() ? static_cast<int32_t>(ef->intValue()) : kDefaultEfConstruction;
  }
}

// Fills the vector part of a field: its width, index method, graph parameters, quantisation,
// distance space and embedding source. Returns BadMapping only for a bad width, or when neither a
// width nor "embed" is given.
std::expected<void, Err> readVector(FieldDef& f, const json::Object& def) {
  // "dimension" wins over "dims" when both are present; a field with only "embed" gets the default
  // width.
  const json::Value* dim = def.find("dimension");
  if (dim == nullptr) dim = def.find("dims");
  if (dim != nullptr) {
    // The vector store takes 1..kMaxVectorDims dimensions; anything else is the mapping's
    // fault, said as such rather than left to fail when the collection is made.
    if (!dim->isInt() || dim->intValue() < 1 || dim->intValue() > kMaxVectorDims)
      return std::unexpected(Err::BadMapping);
    f.dims = static_cast<uint32_t>(dim->intValue());
  } else if (def.find("embed") != nullptr) {
    f.dims = kEmbedDefaultDims;
  } else {
    return std::unexpected(Err::BadMapping);
  }

  // The space comes from the field's own "space_type", else the method's, and "similarity" then
  // overrides both. E.g. {"dims": 3, "similarity": "dot_product"} gives innerproduct, {"dims": 3}
  // alone gives cosinesimil, and {"dimension": 3} alone gives no space, which parseSpace turns
  // into l2.
  std::optional<std::string_view> space = strOf(def, "space_type");
  if (const json::Object* method = objOf(def, "method")) {
    if (!space) space = strOf(*method, "space_type");
    // With a method object but no "name" the method is "hnsw"; vectorIndexSpec builds a graph
    // index for any name other than "ivf" and "flat".
    f.method = std::string(strOf(*method, "name").value_or("hnsw"));
    if (const json::Object* params = objOf(*method, "parameters")) {
      readGraphParams(f, *params);
      // Quantisation requested beside the graph parameters (the vector dialects write it
      // there) is honoured rather than silently dropped.
      if (auto q = strOf(*params, "quantization")) f.quantize = std::string(*q);
    }
  }
  if (auto sim = strOf(def, "similarity")) {
    if (*sim == "l2_norm") {
      space = "l2";
    } else if (*sim == "dot_product" || *sim == "max_inner_product") {
      space = "innerproduct";
    } else {
      // Any other similarity text, known or not, means cosine.
      space = "cosinesimil";
    }
  } else if (def.find("dims") != nullptr && !space) {
    space = "cosinesimil";
  }
  // "index_options" is read after the method's parameters, so its values win when both name "m" or
  // "ef_construction".
  if (const json::Object* io = objOf(def, "index_options")) readGraphParams(f, *io);
  if (const json::Object* embed = objOf(def, "embed")) {
    // Missing source or model texts become empty strings; a non-boolean "image" leaves embed_image
    // as it was.
    f.embed_source = std::string(strOf(*embed, "source_field").value_or(""));
    f.embed_model = std::string(strOf(*embed, "model").value_or(""));
    if (const json::Value* img = embed->find("image"); img && img->isBool()) {
      f.embed_image = img->boolValue();
    }
  }
  f.space_type = parseSpace(space);
  return {};
}

// Builds the common part of a field: type_name keeps the type as written while os_type is its
// column family, and a name parseOsType does not know makes the field source-only.
FieldDef newField(std::string path, std::string_view type) {
  FieldDef f;
  f.os_type = parseOsType(type);
  f.type_name = std::string(type);
  // The column name is taken from path before path is moved into the field; swapping these two
  // lines would encode a moved-from string.
  f.col = colName(path);
  f.path = std::move(path);
  f.state = f.os_type == OsType::unknown ? FieldState::source_only : FieldState::columned;
  return f;
}

// A setting's flag as clients write it: true or "true".
bool flagOf(const json::Value& v) {
  // Anything else, including "TRUE" or 1, is false.
  return v.isBool() ? v.boolValue() : v.isString() && v.textValue() == "true";
}

// Reads the field's own "ignore_malformed"; applyIgnoreMalformed later lets the index-wide setting
// fill in for fields left false.
void readIgnoreMalformed(FieldDef& f, const json::Object& def) {
  if (const json::Value* v = def.find("ignore_malformed")) f.ignore_malformed = flagOf(*v);
  // Only keywords take it; a value that is no count is left out, as an index stored with one
  // must still open.
  if (const json::Value* v = def.find("ignore_above"); v && f.os_type == OsType::keyword) {
    // Values above the uint32 range are clamped, e.g. 5000000000 becomes 4294967295; negative
    // counts are ignored.
    if (v->isInt() && v->intValue() >= 0)
      f.ignore_above = static_cast<std::uint32_t>(
          std::min<std::int64_t>(v->intValue(), std::numeric_limits<std::uint32_t>::max()));
  }
}

// Each entry of "fields" becomes its own FieldDef at parent.key, e.g. "title.raw", placed right
// after its parent; entries that are not objects or have no type text are skipped. Sub-fields read
// no copy_to, array or vector options.
void appendSubFields(std::vector<FieldDef>& out, const json::Object& def,
                     const std::string& parent) {
  const json::Object* subs = objOf(def, "fields");
  if (subs == nullptr) return;
  for (const json::Member& m : *subs) {
    const json::Object* sdef = m.value.asObject();
    if (sdef == nullptr) continue;
    auto type = strOf(*sdef, "type");
    if (!type) continue;
    FieldDef f = newField(parent + "." + std::string(m.key), *type);
    f.analyzer = std::string(strOf(*sdef, "analyzer").value_or("standard"));
    // analyzer_given tells an explicit "standard" from the default one.
    f.analyzer_given = strOf(*sdef, "analyzer").has_value();
    f.sub_field = true;
    readIgnoreMalformed(f, *sdef);
    out.push_back(std::move(f));
  }
}

// Appends a typed field and then its sub-fields, so a parent always precedes its sub-fields in the
// table.
std::expected<void, Err> appendLeaf(std::vector<FieldDef>& out, const json::Object& def,
                                    std::string path, std::string_view type) {
  FieldDef f = newField(std::move(path), type);
  // Checked on the encoded column name, after colName, since that is the name that would clash.
  if (isReservedColumn(f.col)) return std::unexpected(Err::BadMapping);
  // copy_to accepts one text or a list; list entries that are not texts are dropped without error.
  if (const json::Value* ct = def.find("copy_to")) {
    if (ct->isString()) {
      f.copy_to.emplace_back(ct->textValue());
    } else if (const json::Array* a = ct->asArray()) {
      for (const json::Value& e : *a) {
        if (e.isString()) f.copy_to.emplace_back(e.textValue());
      }
    }
  }
  // "array" counts only for keyword and numeric types, the ones columnOf has list columns for;
  // elsewhere it is ignored.
  if (arrayCapable(f.os_type)) {
    if (const json::Value* arr = def.find("array"); arr && arr->isBool()) {
      f.is_array = arr->boolValue();
    }
  }
  if (f.os_type == OsType::text) {
    f.analyzer = std::string(strOf(def, "analyzer").value_or("standard"));
    f.analyzer_given = strOf(def, "analyzer").has_value();
  }
  if (f.os_type == OsType::date) f.format = std::string(strOf(def, "format").value_or(""));
  readIgnoreMalformed(f, def);
  if (f.os_type == OsType::knn_vector) {
    // A bad vector definition refuses the whole mapping before anything for this field is
    // appended.
    if (auto r = readVector(f, def); !r) return r;
  }
  // The path is copied before f is moved into the vector, because the sub-fields are named after
  // it.
  std::string parent = f.path;
  out.push_back(std::move(f));
  appendSubFields(out, def, parent);
  return {};
}

}  // namespace

// The types that get a list column in columnOf: keyword, the four integer widths and the two float
// widths.
bool arrayCapable(OsType t) {
  switch (t) {
    case OsType::keyword:
    case OsType::long_:
    case OsType::integer:
    case OsType::short_:
    case OsType::byte:
    case OsType::float_:
    case OsType::double_:
      return true;
    default:
      return false;
  }
}

// The array-capable types plus boolean and date; text, vectors and rank features are not among
// them.
bool holdsExactValue(OsType t) {
  return arrayCapable(t) || t == OsType::boolean || t == OsType::date;
}

// Linear search in which several client type names share one family, e.g. "wildcard" and "ip"
// store as keyword and "half_float" as float. Every other name, including the source-only types
// below, is unknown.
OsType parseOsType(std::string_view t) {
  struct Name {
    std::string_view name;
    OsType type;
  };
  static constexpr Name kNames[] = {
      {"text", OsType::text},
      {"match_only_text", OsType::text},
      {"search_as_you_type", OsType::text},
      {"keyword", OsType::keyword},
      {"constant_keyword", OsType::keyword},
      {"wildcard", OsType::keyword},
      {"ip", OsType::keyword},
      {"version", OsType::keyword},
      {"long", OsType::long_},
      {"unsigned_long", OsType::long_},
      {"integer", OsType::integer},
      {"short", OsType::short_},
      {"byte", OsType::byte},
      {"float", OsType::float_},
      {"half_float", OsType::float_},
      {"double", OsType::double_},
      {"scaled_float", OsType::double_},
      {"boolean", OsType::boolean},
      {"date", OsType::date},
      {"date_nanos", OsType::date},
      {"knn_vector", OsType::knn_vector},
      {"dense_vector", OsType::knn_vector},
      {"rank_features", OsType::rank_features},
  };
  for (const Name& n : kNames) {
    if (n.name == t) return n.type;
  }
  return OsType::unknown;
}

namespace {

// Field types that other servers define and clients send in mappings (indexes migrated or
// created for them), which this server keeps in the source without a column of their own.
constexpr std::string_view kSourceOnlyTypes[] = {
    "object",
    "nested",
    "flattened",
    "flat_object",
    "alias",
    "binary",
    "geo_point",
    "geo_shape",
    "shape",
    "point",
    "xy_point",
    "xy_shape",
    "completion",
    "token_count",
    "percolator",
    "join",
    "rank_feature",
    "integer_range",
    "float_range",
    "long_range",
    "double_range",
    "date_range",
    "ip_range",
    "histogram",
    "sparse_vector",
    "semantic_text",
    "semantic",
    "murmur3",
    "annotated_text",
    "aggregate_metric_double",
    "icu_collation_keyword",
    "counted_keyword",
    "passthrough",
    "rank_vectors",
    "derived",
};

// A name is known if it has a column family or appears in kSourceOnlyTypes; any other name is what
// unknownFieldType reports.
bool knownTypeName(std::string_view t) {
  return parseOsType(t) != OsType::unknown ||
         std::find(std::begin(kSourceOnlyTypes), std::end(kSourceOnlyTypes), t) !=
             std::end(kSourceOnlyTypes);
}

// The type of one field definition when it is not one a client may declare.
std::optional<std::string> badTypeOf(const json::Object& def) {
  const json::Value* t = def.find("type");
  // A definition without "type" (an object field) has no bad type.
  if (t == nullptr) return std::nullopt;
  // A non-text type is reported as its JSON text, e.g. 5 or {"a":1}, or "?" if it cannot be
  // written; the text is copied out before the local buffer goes away.
  if (!t->isString()) {
    std::pmr::monotonic_buffer_resource mr;
    auto text = json::stringify(mr, *t);
    return std::string(text ? *text : std::string_view("?"));
  }
  if (knownTypeName(t->textValue())) return std::nullopt;
  return std::string(t->textValue());
}

// Depth-first over properties, sub-fields and nested properties, returning the first unknown type
// with its dotted path; e.g. {"a": {"properties": {"b": {"type": "x"}}}} gives type x at a.b.
std::optional<UnknownType> unknownIn(const json::Object& properties, const std::string& prefix) {
  for (const json::Member& m : properties) {
    const json::Object* def = m.value.asObject();
    if (def == nullptr) continue;  // the mapping reader refuses it
    const std::string path =
        prefix.empty() ? std::string(m.key) : prefix + "." + std::string(m.key);
    if (auto bad = badTypeOf(*def)) return UnknownType{.type = std::move(*bad), .field = path};
    if (const json::Object* subs = objOf(*def, "fields")) {
      for (const json::Member& sub : *subs) {
        const json::Object* sdef = sub.value.asObject();
        if (sdef == nullptr) continue;
        if (auto bad = badTypeOf(*sdef))
          return UnknownType{.type = std::move(*bad), .field = path + "." + std::string(sub.key)};
      }
    }
    // Object and nested fields declare their members too, whether or not they name a type.
    if (const json::Object* inner = objOf(*def, "properties")) {
      if (auto found = unknownIn(*inner, path)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

// Mappings that are not an object or have no properties object have no unknown type.
std::optional<UnknownType> unknownFieldType(const json::Value& mappings) {
  const json::Object* root = mappings.asObject();
  const json::Object* props = root != nullptr ? objOf(*root, "properties") : nullptr;
  if (props == nullptr) return std::nullopt;
  return unknownIn(*props, "");
}

// Only the two named spaces are recognised; nothing, or any other text, gives l2, matching
// spaceName's default.
SpaceType parseSpace(std::optional<std::string_view> space) {
  if (space == "cosinesimil") return SpaceType::cosinesimil;
  if (space == "innerproduct") return SpaceType::innerproduct;
  return SpaceType::l2;
}

std::string_view spaceName(SpaceType s) noexcept {
  switch (s) {
    case SpaceType::cosinesimil:
      return "cosinesimil";
    case SpaceType::innerproduct:
      return "innerproduct";
    default:
      return "l2";
  }
}

// Encodes a field path as a column name: ASCII letters, digits and underscore pass through, while
// every other byte, and a leading digit, becomes _xHH_ with two upper-case hex digits. E.g.
// "log.level" gives "log_x2E_level" and "1a" gives "_x31_a"; a non-ASCII character is encoded byte
// by byte. "a.b" and "a_x2E_b" both give "a_x2E_b", which markDuplicateColumns flags.
std::string colName(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    bool digit = c >= '0' && c <= '9';
    bool plain = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (plain && !(digit && i == 0)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out += "_x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
    out.push_back('_');
  }
  return out;
}

// Linear scan in which the first field with the path wins; paths are compared as written, not as
// column names.
const FieldDef* FieldTable::byPath(std::string_view path) const {
  for (const FieldDef& f : fields) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Turns a properties object into FieldDefs in document order, with dotted paths built from prefix
// ("a" and "b" give "a.b"). A definition that is not an object, or an empty name, refuses the
// mapping. A definition with a type text becomes a leaf even if it also has properties; one with
// neither adds nothing.
std::expected<void, Err> walkProperties(std::vector<FieldDef>& out, const json::Object& properties,
                                        std::string_view prefix) {
  for (const json::Member& m : properties) {
    const json::Object* def = m.value.asObject();
    if (def == nullptr) return std::unexpected(Err::BadMapping);
    // An empty name would give an empty (or dangling "a.") column name.
    if (m.key.empty()) return std::unexpected(Err::BadMapping);
    std::string path =
        prefix.empty() ? std::string(m.key) : std::string(prefix) + "." + std::string(m.key);
    if (auto type = strOf(*def, "type")) {
      if (auto r = appendLeaf(out, *def, std::move(path), *type); !r) return r;
    } else if (const json::Object* props = objOf(*def, "properties")) {
      if (auto r = walkProperties(out, *props, path); !r) return r;
    }
  }
  return {};
}

namespace {

// Counts every member at every level plus typed sub-fields; a typed definition's own properties
// are not entered, as in walkProperties. A non-object member still counts one.
uint64_t countProperties(const json::Object& properties) {
  uint64_t n = 0;
  for (const json::Member& m : properties) {
    ++n;
    const json::Object* def = m.value.asObject();
    if (def == nullptr) continue;
    if (strOf(*def, "type")) {
      if (const json::Object* subs = objOf(*def, "fields")) {
        for (const json::Member& sub : *subs) {
          const json::Object* sd = sub.value.asObject();
          if (sd != nullptr && strOf(*sd, "type")) ++n;
        }
      }
    } else if (const json::Object* props = objOf(*def, "properties")) {
      n += countProperties(*props);
    }
  }
  return n;
}

}  // namespace

// Mappings that are not an object, or whose properties are missing or not an object, count zero.
uint64_t countMappedFields(const json::Value& mappings) {
  const json::Object* root = mappings.asObject();
  if (root == nullptr) return 0;
  const json::Value* props = root->find("properties");
  if (props == nullptr || !props->isObject()) return 0;
  return countProperties(props->objectRef());
}

// Gives nothing when the setting is absent or reads as negative, including the -1 passed to
// settingInt; zero is kept as a limit.
std::optional<int64_t> totalFieldsSetting(const json::Value& settings) {
  const json::Value* v = index::settings::find(settings, "mapping.total_fields.limit");
  if (v == nullptr) return std::nullopt;
  const int64_t limit = settingInt(v, -1);
  if (limit < 0) return std::nullopt;
  return limit;
}

int64_t totalFieldsLimit(const json::Value& settings) {
  return totalFieldsSetting(settings).value_or(kDefaultTotalFieldsLimit);
}

// Sets ignore_malformed on every field left false when the index setting is true or "true"; a
// field's own false counts as unset here, so it also takes the index-wide value.
void applyIgnoreMalformed(std::vector<FieldDef>& fields, const json::Value& settings) {
  const json::Value* v = index::settings::find(settings, "mapping.ignore_malformed");
  const bool index_wide = v != nullptr && flagOf(*v);
  for (FieldDef& f : fields) {
    if (!f.ignore_malformed) f.ignore_malformed = index_wide;
  }
}

// Fields of unknown type have no column and are skipped. The first field with a column name keeps
// it, and each later one is marked dup_col. The set holds views into f.col, which stay valid
// because the vector is not resized during the loop.
void markDuplicateColumns(std::vector<FieldDef>& fields) {
  boost::unordered_flat_set<std::string_view> seen;
  for (FieldDef& f : fields) {
    if (f.os_type == OsType::unknown) continue;
    f.dup_col = !seen.insert(f.col).second;
  }
}

// Not an object, or no properties, gives an empty table; properties of any other kind is
// BadMapping. Duplicate columns are marked only after the whole table is read, so the marks follow
// table order.
std::expected<FieldTable, Err> parseMappings(const json::Value& mappings) {
  FieldTable table;
  const json::Object* root = mappings.asObject();
  if (root == nullptr) return table;
  const json::Value* props = root->find("properties");
  if (props == nullptr) return table;
  if (!props->isObject()) return std::unexpected(Err::BadMapping);
  // At least as many as there are fields: a large table is not moved as it grows.
  table.fields.reserve(countMappedFields(mappings));
  if (auto r = walkProperties(table.fields, props->objectRef(), ""); !r) {
    return std::unexpected(r.error());
  }
  markDuplicateColumns(table.fields);
  return table;
}

// Only "whitespace" has its own tokenizer; every other analyzer name, unknown ones included,
// tokenises as standard.
std::string_view analyzerTokenizer(std::string_view analyzer) {
  return analyzer == "whitespace" ? "whitespace" : "standard";
}

// Only "english" adds stemming, as the last filter; placeStage looks for "stemmer" to put the stop
// and synonym stages before it.
std::vector<std::string> analyzerFilters(std::string_view analyzer) {
  if (analyzer == "english") return {"lowercase", "ascii_folding", "stemmer"};
  return {"lowercase", "ascii_folding"};
}

// The byte length check comes first, since a text no longer in bytes than the limit cannot be
// longer in characters. Characters are counted as UTF-8 lead bytes (any byte not 10xxxxxx):
// "héllo" is 6 bytes and 5 characters, so it is ignored above 4 and kept at 5.
bool ignoredAbove(const FieldDef& f, std::string_view text) noexcept {
  if (!f.ignore_above || text.size() <= *f.ignore_above) return false;
  std::size_t chars = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars > *f.ignore_above;
}

// Unknown or empty names give no quantisation.
zv::Quantize quantizeOf(std::string_view name) {
  if (name == "fp16") return zv::Quantize::fp16;
  if (name == "int8") return zv::Quantize::int8;
  if (name == "int4") return zv::Quantize::int4;
  if (name == "rabitq") return zv::Quantize::rabitq;
  return zv::Quantize::none;
}

namespace {

// The filters of the full-text index with the stop and synonym stages where they apply: at the
// place the analysis named them, or before stemming when it did not. Fields whose text is
// rewritten before the index sees it (keyword joining, expansions) drop their stopwords in
// that rewrite and take no synonyms, so they keep the filters they always had.
void placeStage(std::vector<std::string>& filters, std::string_view name, bool wanted) {
  // Adds name once if wanted, before "stemmer", or at the end when there is no stemmer, and
  // removes it if not wanted. E.g. {lowercase, ascii_folding, stemmer} with stop and then synonym
  // gives {lowercase, ascii_folding, stop, synonym, stemmer}.
  auto at = std::find(filters.begin(), filters.end(), name);
  if (!wanted) {
    if (at != filters.end()) filters.erase(at);
    return;
  }
  // An override list that already names the stage keeps it where it is.
  if (at != filters.end()) return;
  filters.insert(std::find(filters.begin(), filters.end(), "stemmer"), std::string(name));
}

// The synonym rule as a text the full-text index reads back: "a, b" or "a, b => c".
std::string ruleText(const SynRule& r) {
  std::string out;
  // From-terms are joined with ", ", and an explicit rule adds " =>" and its to-terms, so {a, b}
  // to {c} reads "a, b => c".
  for (std::size_t i = 0; i < r.from.size(); ++i) out.append(i ? ", " : "").append(r.from[i]);
  if (r.explicit_) {
    out.append(" =>");
    for (std::size_t i = 0; i < r.to.size(); ++i) out.append(i ? ", " : " ").append(r.to[i]);
  }
  return out;
}

}  // namespace

// Builds the full-text index of a text column: tokenizer and filters come from the overrides when
// set, else from the analyzer; stopwords and synonyms become filter stages, and their lists are
// written into the extra parameters as JSON.
zv::IndexSpec ftsIndexSpec(const FieldDef& f) {
  zv::FtsIndex fts;
  fts.tokenizer = f.tok_override ? *f.tok_override : std::string(analyzerTokenizer(f.analyzer));
  // Keyword-tokenized text reaches the index as one whole piece (its blanks were joined):
  // splitting it further would make "-foo" and "foo" one term.
  if (!f.tok_override && f.join_tokens) fts.tokenizer = "whitespace";
  fts.filters = f.zfilters_override ? *f.zfilters_override : analyzerFilters(f.analyzer);
  fts.extra_params = f.tok_extra;
  // Rewritten fields lose the stop and synonym stages even when an override filter list names
  // them, because placeStage removes stages that are not wanted.
  const bool rewritten = hasExpansion(f) || f.join_tokens;
  const bool stops = !rewritten && !f.stops.empty();
  const bool syns = !rewritten && !f.syns.empty();
  placeStage(fts.filters, "stop", stops);
  placeStage(fts.filters, "synonym", syns);
  if (stops || syns) {
    std::pmr::monotonic_buffer_resource mr;
    api::jsonutil::Writer w(mr);
    // The tokenizer's own parameters first, as they were.
    if (f.tok_extra && f.tok_extra->size() > 2) {
      w.raw(std::string_view(*f.tok_extra).substr(0, f.tok_extra->size() - 1));
      w.raw(",");
    } else {
      w.raw("{");
    }
    // Writes "key":["a","b"], each item turned into a JSON string by text.
    auto list = [&](std::string_view key, auto&& items, auto&& text) {
      w.string(key);
      w.raw(":[");
      bool first = true;
      for (const auto& it : items) {
        if (!first) w.raw(",");
        first = false;
        w.string(text(it));
      }
      w.raw("]");
    };
    if (stops) {
      list("stopwords", f.stops, [](const std::string& x) -> std::string_view { return x; });
      // A dropped stopword keeps its place, so "quick the fox" is no "quick fox" phrase. An
      // index built before that (without the mark) differs from this description and is built
      // again from its column when it opens.
      w.raw(",\"stop_gaps\":1");
    }
    if (stops && syns) w.raw(",");
    if (syns) list("synonyms", f.syns, [](const SynRule& r) { return ruleText(r); });
    w.raw("}");
    fts.extra_params = std::string(w.view());
  }
  return fts;
}

namespace {

// The metric is the space type's numeric value, so the two enums must keep the same order. "ivf"
// and "flat" choose those indexes; any other method name, "hnsw" included, builds a graph with the
// field's parameters and quantisation.
zv::IndexSpec vectorIndexSpec(const FieldDef& f) {
  auto metric = static_cast<zv::Metric>(static_cast<uint8_t>(f.space_type));
  if (f.method == "ivf") return zv::IvfIndex{.n_list = 0, .metric = metric};
  if (f.method == "flat") return zv::FlatIndex{.metric = metric};
  return zv::HnswIndex{.m = f.hnsw_m,
                       .ef_construction = f.hnsw_ef_construction,
                       .metric = metric,
                       .quantize = quantizeOf(f.quantize)};
}

// Maps a field to its column: list fields of array-capable types get list columns, and scalar
// fields a column of the matching width. Text gets the full-text index unless lazy_fts is set,
// vectors their vector index and rank features none. Everything else, unknown included, gets an
// inverted index with range and wildcard options.
zv::FieldSpec columnOf(const FieldDef& f) {
  zv::FieldSpec s{.name = f.col, .index = std::monostate{}};
  const zv::IndexSpec invert = zv::InvertIndex{.range_opt = true, .wildcard = true};
  // A list field of any other type falls through to the scalar mapping below.
  if (f.is_array) {
    switch (f.os_type) {
      case OsType::long_:
      case OsType::integer:
      case OsType::short_:
      case OsType::byte:
        s.type = zv::FieldType::array_int64;
        s.index = invert;
        return s;
      case OsType::keyword:
        s.type = zv::FieldType::array_string;
        s.index = invert;
        return s;
      case OsType::float_:
      case OsType::double_:
        s.type = zv::FieldType::array_double;
        s.index = invert;
        return s;
      default:
        break;
    }
  }
  switch (f.os_type) {
    case OsType::text:
      s.type = zv::FieldType::string;
      if (!lazy_fts.load(std::memory_order_relaxed)) s.index = ftsIndexSpec(f);
      return s;
    case OsType::keyword:
      s.type = zv::FieldType::string;
      break;
    case OsType::long_:
    // Dates are stored as 64-bit integers.
    case OsType::date:
      s.type = zv::FieldType::int64;
      break;
    case OsType::integer:
    case OsType::short_:
    case OsType::byte:
      s.type = zv::FieldType::int32;
      break;
    case OsType::float_:
      s.type = zv::FieldType::float32;
      break;
    case OsType::double_:
      s.type = zv::FieldType::float64;
      break;
    case OsType::boolean:
      s.type = zv::FieldType::boolean;
      break;
    case OsType::knn_vector:
      s.type = zv::FieldType::vector_fp32;
      s.dimension = f.dims;
      s.index = vectorIndexSpec(f);
      return s;
    case OsType::rank_features:
      s.type = zv::FieldType::sparse_fp32;
      return s;
    case OsType::unknown:
      break;
  }
  s.index = invert;
  return s;
}

}  // namespace

// The source, sequence and version columns always come first, in that order, and only the sequence
// column is indexed. Mapped fields follow in table order, skipping those hasColumn rejects; the
// three extra reserved slots are for the fixed columns.
std::vector<zv::FieldSpec> buildFieldSpecs(const FieldTable& table) {
  std::vector<zv::FieldSpec> specs;
  specs.reserve(table.fields.size() + 3);
  specs.push_back(
      {.name = std::string(kSourceCol), .index = std::monostate{}, .type = zv::FieldType::string});
  specs.push_back({.name = std::string(kSeqCol),
                   .index = zv::InvertIndex{.range_opt = true, .wildcard = true},
                   .type = zv::FieldType::int64});
  specs.push_back(
      {.name = std::string(kVersionCol), .index = std::monostate{}, .type = zv::FieldType::int64});
  for (const FieldDef& f : table.fields) {
    if (f.hasColumn()) specs.push_back(columnOf(f));
  }
  return specs;
}

}  // namespace kvl::index::mapping
