/*
 * Turns a document into the stored row bytes and back, naming columns by stable id. encodeRow
 * walks the fields twice: the first pass counts the known columns and sizes the output, and the
 * second writes them. Fields the schema lacks are dropped. decodeRow reverses this and skips ids
 * the current schema no longer has. setRowSeq patches the sequence in later.
 */
#include "storage/rows.h"

#include <cstring>

#include "storage/codec.h"

namespace zvec::storage {

std::string encodeRow(const Schema& schema, uint64_t seq, const Document& doc) {
  // One schema lookup per field, and the output sized once.
  constexpr size_t kMaxFields = 64;
  int found[kMaxFields];
  // Up to 64 fields cache the first pass's lookups in a stack array; more fields look each name up
  // again in the second pass.
  const bool few = doc.fields.size() <= kMaxFields;
  // This is an upper bound, so a single reserve suffices: 8 for the sequence and 10 for the count
  // varint; per field, 5 for a 32-bit id varint, 1 flag byte, 10 for the length prefix, plus the
  // payload.
  size_t n = 0, bytes = 8 + 10;
  for (size_t i = 0; i < doc.fields.size(); ++i) {
    const Field& f = doc.fields[i];
    int c = schema.find(f.name);
    if (few) found[i] = c;
    if (c < 0) continue;
    ++n;
    bytes += 5 + 1 + 10 + (f.null ? 0 : f.bytes.size());
  }
  std::string out;
  out.reserve(bytes);
  putFixed64(out, seq);
  putVarint(out, n);
  for (size_t i = 0; i < doc.fields.size(); ++i) {
    const Field& f = doc.fields[i];
    int c = few ? found[i] : schema.find(f.name);
    if (c < 0) continue;
    putVarint(out, schema.columns()[c].id);
    out.push_back(f.null ? 1 : 0);
    putBytes(out, f.null ? std::string_view{} : std::string_view(f.bytes));
  }
  return out;
}

void setRowSeq(std::string& row, uint64_t seq) {
  // Overwrites the first 8 bytes, where encodeRow put the fixed64 sequence.
  std::memcpy(row.data(), &seq, 8);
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
    // The entry is read in full before the id is checked, so an unknown column's bytes are
    // consumed and the reader stays in step.
    if (c < 0 || !r.ok) continue;
    const auto& col = schema.columns()[c];
    doc->fields.push_back(Field{col.name, col.type, null, std::string(v)});
  }
  if (!r.ok) return fail(ZVEC_INTERNAL, "corrupt row record");
  return {};
}

}  // namespace zvec::storage
