#include "storage/rows.h"

#include "storage/codec.h"

namespace zvec::storage {

std::string encodeRow(const Schema& schema, uint64_t seq, const Document& doc) {
  std::string out;
  out.reserve(16 + doc.fields.size() * 16);
  putFixed64(out, seq);
  size_t n = 0;
  for (auto& f : doc.fields)
    if (schema.find(f.name) >= 0) ++n;
  putVarint(out, n);
  for (auto& f : doc.fields) {
    int c = schema.find(f.name);
    if (c < 0) continue;
    putVarint(out, schema.columns()[c].id);
    out.push_back(f.null ? 1 : 0);
    putBytes(out, f.null ? std::string_view{} : std::string_view(f.bytes));
  }
  return out;
}

Result<void> decodeRow(const Schema& schema, std::string_view bytes, uint64_t* seq, Document* doc) {
  Reader r{bytes};
  *seq = r.fixed64();
  uint64_t n = r.varint();
  for (uint64_t i = 0; i < n && r.ok; ++i) {
    auto id = static_cast<uint32_t>(r.varint());
    bool null = r.byte() != 0;
    auto v = r.bytes();
    int c = schema.findId(id);
    if (c < 0 || !r.ok) continue;
    const auto& col = schema.columns()[c];
    doc->fields.push_back(Field{col.name, col.type, null, std::string(v)});
  }
  if (!r.ok) return fail(ZVEC_INTERNAL, "corrupt row record");
  return {};
}

}  // namespace zvec::storage
