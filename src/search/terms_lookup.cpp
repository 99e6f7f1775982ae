// Building the hash sets of a terms query.
#include "search/terms_lookup.h"

#include <cmath>
#include <cstring>

#include "api/number.h"
#include "index/docvalues.h"
#include "index/mapping.h"
#include "search/datemath.h"

namespace kvl::search::dsl {

namespace {

// Every string keeps its written form in texts; only a non-empty normalised term joins words, and
// it is copied into the arena because term is freed on return.
void addWords(std::pmr::memory_resource& arena, TermsLookup& t, std::string_view text) {
  t.texts.push_back(text);
  const std::string term = index::mapping::normalizeTerm(nullptr, text);
  if (!term.empty()) t.words.insert(json::copyText(arena, term));
}

void addNumber(TermsLookup& t, const json::Value& v) {
  // The texts a number column takes (coerceF64), integer texts read exactly.
  if (!index::docvalues::coerceF64(v)) return;
  auto n = v.isString() ? api::number::ofText(v.textValue()) : api::number::ofJson(v);
  if (!n) return;
  // Integers and whole doubles in range both land in ints, so 3 and 3.0 share one key; 2.5 goes to
  // floats.
  if (n->is_int) {
    t.ints.insert(n->i);
  } else if (auto i = exactInt(n->d)) {
    t.ints.insert(*i);
  } else {
    t.floats.insert(lookupKey(n->d));
  }
}

void addDate(TermsLookup& t, const json::Value& v) {
  if (v.isInt()) {
    t.date_ms.insert(v.intValue());
  } else if (v.isFloat()) {
    const double d = v.floatValue();
    // Values outside the 64-bit range add nothing; the cast truncates, so 1.9 becomes 1.
    if (d > -9.2e18 && d < 9.2e18) t.date_ms.insert(static_cast<std::int64_t>(d));
  } else if (v.isString()) {
    // Only the anchor "now" ties a date expression to the request's instant.
    if (v.textValue().starts_with("now")) {
      t.date_now.push_back(v);
    } else if (auto ms = datemath::parse(v.textValue(), 0)) {
      t.date_ms.insert(*ms);
    }
  }
}

}  // namespace

const TermsLookup* buildTermsLookup(std::pmr::memory_resource& arena,
                                    const List<json::Value>& values) {
  std::pmr::polymorphic_allocator<TermsLookup> alloc(&arena);
  TermsLookup* t = alloc.new_object<TermsLookup>(&arena);
  // The field's type is not known here, so one value can feed several sets: a string lands in
  // texts and words, and in either strings or the number sets.
  for (const json::Value& v : values) {
    if (v.isBool()) {
      (v.boolValue() ? t->has_true : t->has_false) = true;
    } else if (v.isString()) {
      addWords(arena, *t, v.textValue());
      if (v.textValue() == "true") t->has_true = true;
      if (v.textValue() == "false") t->has_false = true;
      if (index::docvalues::coerceF64(v)) {
        addNumber(*t, v);
      } else {
        t->strings.insert(v.textValue());
      }
    } else if (v.isInt() || v.isFloat()) {
      addNumber(*t, v);
    }
    // Every value, booleans included, is offered as a date; only numbers and strings add one.
    addDate(*t, v);
  }
  return t;
}

}  // namespace kvl::search::dsl
