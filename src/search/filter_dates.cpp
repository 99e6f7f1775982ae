// Dates a query compares against that are no dates, or lie outside what can be compared. Such a
// value would otherwise read as no date, so that a range matches nothing and its negation
// everything; the request is refused instead, naming the field and the value.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "search/datemath.h"
#include "search/filter.h"

namespace kvl::search::filter {

namespace {

using dsl::Query;

constexpr std::string_view kYears = "is outside the supported years";
constexpr std::string_view kEpoch = "is outside the 64-bit range of epoch milliseconds";
constexpr std::string_view kMalformed =
    "is not a date: neither an ISO-8601 date, nor a count of epoch milliseconds, nor date math";

class DateCheck {
 public:
  explicit DateCheck(const Ctx& ctx) : ctx_(ctx) {}

  std::optional<std::string> walk(const Query& q) {
    switch (q.kind()) {
      case Query::Kind::range: {
        const auto& r = *q.as<Query::Range>();
        if (!isDate(r.field)) return std::nullopt;
        const struct {
          const std::optional<json::Value>& v;
          std::string_view name;
          datemath::Round round;
        } bounds[] = {{r.gt, "gt", datemath::boundRound(true, false)},
                      {r.gte, "gte", datemath::boundRound(true, true)},
                      {r.lt, "lt", datemath::boundRound(false, false)},
                      {r.lte, "lte", datemath::boundRound(false, true)}};
        for (const auto& b : bounds) {
          if (!b.v) continue;
          if (auto why = fault(*b.v, b.round, r.format))
            return fmt::format("[range] bound [{}] of field [{}]: {}", b.name, full(r.field), *why);
        }
        return std::nullopt;
      }
      case Query::Kind::term: {
        const auto& t = *q.as<Query::Term>();
        return leaf("term", t.field, t.value);
      }
      case Query::Kind::terms: {
        const auto& t = *q.as<Query::Terms>();
        for (const json::Value& v : t.values)
          if (auto why = leaf("terms", t.field, v)) return why;
        return std::nullopt;
      }
      case Query::Kind::match: {
        const auto& m = *q.as<Query::Match>();
        if (m.prefix_last) return std::nullopt;
        return leaf("match", m.field, json::Value::string(m.query));
      }
      case Query::Kind::bool_q: {
        const auto& b = *q.as<Query::Bool>();
        for (const auto* list : {&b.must, &b.filter, &b.should, &b.must_not})
          for (const Query* c : *list)
            if (auto why = walk(*c)) return why;
        return std::nullopt;
      }
      case Query::Kind::nested: {
        const auto& n = *q.as<Query::Nested>();
        if (n.query == nullptr) return std::nullopt;
        const std::size_t keep = prefix_.size();
        prefix_.append(n.path).push_back('.');
        auto why = walk(*n.query);
        prefix_.resize(keep);
        return why;
      }
      case Query::Kind::knn:
        return child(q.as<Query::Knn>()->filter);
      case Query::Kind::script_score_knn:
        return child(q.as<Query::ScriptScoreKnn>()->base);
      case Query::Kind::script_score_cosmax:
        return child(q.as<Query::ScriptScoreCosmax>()->base);
      case Query::Kind::hybrid:
        for (const Query* c : q.as<Query::Hybrid>()->queries)
          if (auto why = child(c)) return why;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

 private:
  std::optional<std::string> child(const Query* q) {
    return q != nullptr ? walk(*q) : std::nullopt;
  }

  std::string full(std::string_view field) const { return prefix_ + std::string(field); }

  bool isDate(std::string_view field) const {
    const FieldDef* f = ctx_.table->byPath(full(field));
    return f != nullptr && f->os_type == OsType::date;
  }

  std::optional<std::string> leaf(std::string_view kind, std::string_view field,
                                  const json::Value& v) {
    if (!isDate(field)) return std::nullopt;
    auto why = fault(v, datemath::Round::down);
    if (!why) return std::nullopt;
    return fmt::format("[{}] value of field [{}]: {}", kind, full(field), *why);
  }

  // Why `v` cannot be compared as a date; nothing when it can, or when it is no text or number.
  std::optional<std::string> fault(const json::Value& v, datemath::Round round,
                                   const datefmt::Format* format = nullptr) const {
    if (v.isString()) {
      auto ms = datemath::evaluate(v.textValue(), ctx_.now_ms, round, format);
      if (ms) return std::nullopt;
      // A text that is no date would compare as nothing: a range or term on it would match no
      // document (and its negation every one) instead of saying what is wrong.
      if (ms.error() == datemath::Fault::malformed && format != nullptr)
        return fmt::format(
            "[{}] is not a date: neither a date in the format [{}], nor an "
            "ISO-8601 date, nor a count of epoch milliseconds, nor date math",
            v.textValue(), format->text);
      if (ms.error() == datemath::Fault::malformed)
        return fmt::format("[{}] {}", v.textValue(), kMalformed);
      // A count of milliseconds without arithmetic is only bounded by its 64 bits.
      const bool math =
          v.textValue().starts_with("now") || v.textValue().find("||") != std::string_view::npos;
      if (!math) return fmt::format("[{}] {}", v.textValue(), kEpoch);
      return fmt::format("date math [{}] {} {} to {}", v.textValue(), kYears, datemath::kFirstYear,
                         datemath::kLastYear);
    }
    if (v.isNumberText()) return fmt::format("[{}] {}", v.textValue(), kEpoch);
    if (v.isFloat() && !(std::fabs(v.floatValue()) < 9.2e18))
      return fmt::format("[{}] {}", v.floatValue(), kEpoch);
    return std::nullopt;
  }

  const Ctx& ctx_;
  std::string prefix_;  // the enclosing nested paths, each followed by "."
};

}  // namespace

std::optional<std::string_view> outOfRangeDate(const Ctx& ctx, const dsl::Query& q) {
  auto why = DateCheck(ctx).walk(q);
  if (!why) return std::nullopt;
  return json::copyText(*ctx.arena, *why);
}

}  // namespace kvl::search::filter
