// The operation record: its kinds, names and one-line JSON form.
#include "oprecord/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "api/jsonutil.h"

namespace kvl::oprecord {
namespace json = api::jsonutil;

namespace {

// Position in this array is the OpKind value, so the order must follow the enum's numbering:
// parseOpKind casts the index back to OpKind.
constexpr std::string_view kNames[] = {"upsert",        "delete",      "create_index",
                                       "delete_index",  "put_mapping", "delete_by_filter",
                                       "config_change", "put_settings", "alias_change",
                                       "template_change"};

}  // namespace

std::string_view opName(OpKind k) {
  const auto i = static_cast<size_t>(k);
  // A value past the table falls back to "upsert" instead of reading out of range.
  return i < std::size(kNames) ? kNames[i] : std::string_view("upsert");
}

std::optional<OpKind> parseOpKind(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return static_cast<OpKind>(i);
  return std::nullopt;
}

void Record::encodeTo(std::pmr::string& out) const {
  auto it = std::back_inserter(out);
  // In fmt, "{{" writes one literal brace. Seq and op are always written, and index always
  // follows.
  fmt::format_to(it, "{{\"seq\":{},\"op\":\"{}\",\"index\":", seq, opName(op));
  json::writeTo(out, json::str(index));
  // Empty texts and zero numbers are left out of the line; decode reads an absent key back as
  // empty or 0, so the round trip keeps the value.
  if (!id.empty()) {
    out.append(",\"id\":");
    json::writeTo(out, json::str(id));
  }
  if (dseq != 0) fmt::format_to(std::back_inserter(out), ",\"dseq\":{}", dseq);
  if (version != 0) fmt::format_to(std::back_inserter(out), ",\"version\":{}", version);
  if (term != 0) fmt::format_to(std::back_inserter(out), ",\"term\":{}", term);
  if (!payload.empty()) {
    out.append(",\"payload\":");
    json::writeTo(out, json::str(payload));
  }
  out.push_back('}');
}

std::optional<Record> Record::decode(std::pmr::memory_resource& arena, std::string_view line) {
  const auto v = json::parse(arena, line);
  if (!v || v->kind() != json::Kind::Object) return std::nullopt;
  const auto seq = json::get(*v, "seq");
  const auto seq_i = seq ? json::asI64(*seq) : std::nullopt;
  // A missing, non-integer or negative seq makes the line no record.
  if (!seq_i || *seq_i < 0) return std::nullopt;
  const auto op_s = json::getStr(*v, "op");
  const auto op = op_s ? parseOpKind(*op_s) : std::nullopt;
  if (!op) return std::nullopt;
  const auto index = json::getStr(*v, "index");
  if (!index) return std::nullopt;
  // An absent or non-integer member reads as 0, so such a line still decodes.
  auto intOf = [&](std::string_view key) -> int64_t {
    const auto m = json::get(*v, key);
    return m ? json::asI64(*m).value_or(0) : 0;
  };
  Record r;
  r.seq = static_cast<uint64_t>(*seq_i);
  r.op = *op;
  r.index = *index;
  r.id = json::getStr(*v, "id").value_or("");
  r.payload = json::getStr(*v, "payload").value_or("");
  r.dseq = intOf("dseq");
  r.version = intOf("version");
  const int64_t term = intOf("term");
  // A negative term becomes 0 rather than wrapping to a huge unsigned value.
  r.term = term < 0 ? 0 : static_cast<uint64_t>(term);
  return r;
}

size_t documentRunEnd(std::span<const Record> recs, size_t first, size_t max_len) {
  // Caps the run at the end of recs. For example, with 10 records, first 8 and max_len 5, end is
  // 10. Requires first < recs.size().
  const size_t end = first + std::min(max_len, recs.size() - first);
  size_t k = first + 1;
  while (k < end && writesDocument(recs[k].op) && recs[k].index == recs[first].index) ++k;
  return k;
}

}  // namespace kvl::oprecord
