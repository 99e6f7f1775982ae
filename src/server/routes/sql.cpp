// POST /_sql and /_plugins/_sql: a statement of the SQL subset run as a search (or, without
// GROUP BY, as an exact count) and answered as a table, in JSON or CSV.
#include <new>

#include <fmt/format.h>

#include "search/executor.h"
#include "server/routes.h"
#include "server/routes/search_error.h"
#include "server/sql.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
namespace ex = search::executor;

namespace {

constexpr std::string_view kUnsupported =
    "unsupported SQL: the minimal _sql translator supports SELECT <field>, count(*) [WHERE ...] "
    "GROUP BY <field> [ORDER BY] [LIMIT] (and plain count(*)). Rewrite as a DSL aggregation for "
    "anything else.";

struct Row {
  json::Value key;  // null for the single row of a plain count
  int64_t count = 0;
};

int64_t intOr0(const std::optional<json::Value>& v) {
  return v ? json::asI64(*v).value_or(0) : 0;
}

// The rows of a grouped search answer, in the order of its buckets.
std::pmr::vector<Row> bucketRows(std::pmr::memory_resource& arena, const json::Value& answer) {
  std::pmr::vector<Row> rows(&arena);
  const auto aggs = json::get(answer, "aggregations");
  const auto g = aggs ? json::get(*aggs, "g") : std::nullopt;
  const auto buckets = g ? json::get(*g, "buckets") : std::nullopt;
  if (!buckets || !buckets->isArray()) return rows;
  for (const json::Value& b : buckets->arrayRef()) {
    // A group column is a keyword column: keys of numbers, booleans and dates show as the
    // texts their buckets name them by.
    json::Value key = json::get(b, "key").value_or(json::str(""));
    if (const auto shown = json::get(b, "key_as_string"); shown && shown->isString()) {
      key = *shown;
    } else if (!key.isString()) {
      auto text = json::valueToString(arena, key);
      if (!text) throw std::bad_alloc();
      key = json::str(*text);
    }
    rows.push_back({.key = key, .count = intOr0(json::get(b, "doc_count"))});
  }
  return rows;
}

void sendTableJson(std::pmr::memory_resource& arena, http::Responder rsp, const sql::Translated& t,
                   const std::pmr::vector<Row>& rows) {
  json::Value schema = json::arr(arena);
  for (size_t c = 0; c < t.columns.size(); ++c) {
    json::Value col = json::obj(arena);
    add(col, "name", json::str(t.columns[c]));
    add(col, "type", json::str(t.kinds[c] ? "long" : "keyword"));
    schema.arrayRef().push_back(col);
  }
  json::Value data = json::arr(arena);
  for (const Row& r : rows) {
    json::Value cells = json::arr(arena);
    for (size_t c = 0; c < t.columns.size(); ++c)
      cells.arrayRef().push_back(t.kinds[c]       ? json::int_(r.count)
                                 : r.key.isNull() ? json::str("")
                                                  : r.key);
    data.arrayRef().push_back(cells);
  }
  json::Value out = json::obj(arena);
  add(out, "schema", schema);
  add(out, "datarows", data);
  add(out, "total", json::int_(static_cast<int64_t>(rows.size())));
  add(out, "size", json::int_(static_cast<int64_t>(rows.size())));
  add(out, "status", json::int_(200));
  sendJson(arena, rsp, 200, out);
}

void sendTableCsv(std::pmr::memory_resource& arena, http::Responder rsp, const sql::Translated& t,
                  const std::pmr::vector<Row>& rows) {
  std::pmr::string out(&arena);
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (c > 0) out.push_back(',');
    csvField(out, t.columns[c]);
  }
  out.push_back('\n');
  for (const Row& r : rows) {
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (c > 0) out.push_back(',');
      if (t.kinds[c]) {
        fmt::format_to(std::back_inserter(out), "{}", r.count);
      } else if (!r.key.isNull()) {
        auto text = json::valueToString(arena, r.key);
        if (!text) throw std::bad_alloc();
        csvField(out, *text);
      }
    }
    out.push_back('\n');
  }
  rsp.raw(200, "text/plain; charset=utf-8", out);
}

}  // namespace

void csvField(std::pmr::string& out, std::string_view text) {
  if (text.find_first_of("\",\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void handleSql(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
               http::Responder rsp) {
  const auto body = json::parse(arena, req.body);
  if (!body) {
    return sendBuilt(arena, rsp,
                     em::parsingException(arena, json::notParsedReason(req.body, kNotJson)));
  }
  const auto statement = json::getStr(*body, "query");
  if (!statement)
    return sendBuilt(arena, rsp, em::parsingException(arena, R"(_sql requires a "query" string)"));
  std::optional<std::string_view> format = queryParam(req.query(), "format");
  if (!format) format = json::getStr(*body, "format");
  const bool csv = format == "csv";

  auto toks = sql::tokenize(arena, *statement);
  if (!toks) return sendBuilt(arena, rsp, em::illegalArgument(arena, kUnsupported));
  auto t = sql::translate(arena, *toks);
  if (!t) return sendBuilt(arena, rsp, em::illegalArgument(arena, kUnsupported));

  // Without GROUP BY the one row is counted by the count executor, which is exact; a search's
  // hit total would stop at the total-hits cap.
  const bool grouped = !t->group_field.empty();
  std::expected<json::Value, ex::Error> out = std::unexpected(ex::Err::OutOfMemory);
  // A statement whose search fails, out of memory included, is answered with the SQL
  // endpoint's own execution error, so the search's out-of-memory is caught here.
  try {
    ex::SearchOpts o;
    o.deadline_ns = static_cast<__int128>(ctx.deadlineNs());
    o.client = req.client;
    o.limits = ctx.limits;
    o.typed_keys = false;
    o.knn_score_os3 = compatMajorAtLeast3(ctx.compat_version);
    if (grouped) {
      out = ex::runSearch(*ctx.engine, arena, t->index, t->body, o);
    } else {
      out = ex::runCount(*ctx.engine, arena, t->index, t->body, o);
    }
  } catch (const std::bad_alloc&) {
    out = std::unexpected(ex::Err::OutOfMemory);
  }
  if (!out) {
    const auto refused = searchError(arena, out.error());
    if (!refused) return sendBuilt(arena, rsp, em::engineError(arena, "sql execution failed"));
    return sendError(arena, rsp, *refused);
  }

  std::pmr::vector<Row> rows(&arena);
  if (grouped)
    rows = bucketRows(arena, *out);
  else
    rows.push_back({.key = json::null(), .count = intOr0(json::get(*out, "count"))});
  if (csv) return sendTableCsv(arena, rsp, *t, rows);
  sendTableJson(arena, rsp, *t, rows);
}

}  // namespace kvl::server::routes
