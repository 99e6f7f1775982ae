// Placeholder bodies so the interface links while the implementation lands.
#include "filter/column.h"
#include "filter/eval.h"
#include "filter/expr.h"
#include "filter/inverted_index.h"
#include "filter/table.h"

namespace zvec::filter {

struct StringDict::Impl {};
StringDict::StringDict() : impl_(std::make_unique<Impl>()) {}
StringDict::~StringDict() = default;
// Reports no codes: with capacity and live both 0, a loop over codes finds nothing.
uint32_t StringDict::capacity() const {
  return 0;
}
uint32_t StringDict::live() const {
  return 0;
}
std::string_view StringDict::text(uint32_t) const {
  return {};
}
uint32_t StringDict::refs(uint32_t) const {
  return 0;
}
// Returns kNone for every text, so each lookup reads as absent.
uint32_t StringDict::find(std::string_view) const {
  return kNone;
}
// Each call allocates a new, empty sorted list.
std::shared_ptr<const std::vector<uint32_t>> StringDict::sorted() const {
  return std::make_shared<std::vector<uint32_t>>();
}
// Every text gets code 0, and release changes nothing, so refs stays 0.
uint32_t StringDict::acquire(std::string_view) {
  return 0;
}
void StringDict::release(uint32_t) {}
size_t StringDict::memoryBytes() const {
  return 0;
}

// Each column owns a dictionary, created with it whatever its type.
Column::Column(ColumnType type, bool nullable)
    : type_(type), nullable_(nullable), dict_(std::make_unique<StringDict>()) {}
Column::~Column() = default;
Column::Column(Column&&) noexcept = default;
Column& Column::operator=(Column&&) noexcept = default;
// Reports success without storing the value; the setters below also keep nothing.
Result<void> Column::set(uint32_t, const ValueRef&) {
  return {};
}
void Column::setNull(uint32_t) {}
void Column::setString(uint32_t, std::string_view) {}
void Column::setBool(uint32_t, bool) {}
void Column::setInt(uint32_t, int64_t) {}
void Column::setFloat(uint32_t, double) {}
void Column::setStringArray(uint32_t, std::span<const std::string_view>) {}
void Column::setInt64Array(uint32_t, std::span<const int64_t>) {}
void Column::setDoubleArray(uint32_t, std::span<const double>) {}
// Every getter returns nullopt, so every row of every type reads as null.
std::optional<std::string_view> Column::getString(uint32_t) const {
  return {};
}
std::optional<bool> Column::getBool(uint32_t) const {
  return {};
}
std::optional<int32_t> Column::getInt32(uint32_t) const {
  return {};
}
std::optional<int64_t> Column::getInt64(uint32_t) const {
  return {};
}
std::optional<float> Column::getFloat32(uint32_t) const {
  return {};
}
std::optional<double> Column::getFloat64(uint32_t) const {
  return {};
}
std::optional<std::span<const int64_t>> Column::getInt64Array(uint32_t) const {
  return {};
}
std::optional<std::span<const double>> Column::getDoubleArray(uint32_t) const {
  return {};
}
std::optional<std::vector<std::string_view>> Column::getStringArray(uint32_t) const {
  return {};
}
size_t Column::memoryBytes() const {
  return 0;
}
Result<void> Column::save(const std::string&) const {
  return {};
}
// Every load fails with NotFound, so no saved column can be read back.
Result<Column> Column::load(const std::string&) {
  return fail(Errc::NotFound, "stub");
}

// Holds an empty bitmap so that postings can return a reference that stays valid while the index
// lives.
struct InvertedIndex::Impl {
  roaring::Roaring empty;
};
InvertedIndex::InvertedIndex(ColumnType type, IndexOptions options)
    : type_(type), options_(options), impl_(std::make_unique<Impl>()) {}
InvertedIndex::~InvertedIndex() = default;
InvertedIndex::InvertedIndex(InvertedIndex&&) noexcept = default;
InvertedIndex& InvertedIndex::operator=(InvertedIndex&&) noexcept = default;
void InvertedIndex::build(const Column&) {}
void InvertedIndex::remove(const Column&, uint32_t) {}
void InvertedIndex::add(const Column&, uint32_t) {}
uint64_t InvertedIndex::floatKey(double) {
  return 0;
}
double InvertedIndex::keyAsDouble(uint64_t) {
  return 0;
}
// No key has rows: find returns nullptr, and sortedKeys returns a new empty list on each call.
const roaring::Roaring* InvertedIndex::find(uint64_t) const {
  return nullptr;
}
std::shared_ptr<const InvertedIndex::SortedKeys> InvertedIndex::sortedKeys() const {
  return std::make_shared<SortedKeys>();
}
const roaring::Roaring& InvertedIndex::postings(uint32_t) const {
  return impl_->empty;
}
size_t InvertedIndex::distinctKeys() const {
  return 0;
}
size_t InvertedIndex::memoryBytes() const {
  return 0;
}
Result<void> InvertedIndex::save(const std::string&) const {
  return {};
}
// Fails with NotFound for any path.
Result<InvertedIndex> InvertedIndex::load(const std::string&) {
  return fail(Errc::NotFound, "stub");
}

// Returns the new entry's position, 0 for the first. A duplicate name is appended as well, and
// find then returns the earlier entry.
uint32_t Catalog::add(CatalogEntry entry) {
  entries_.push_back(std::move(entry));
  return static_cast<uint32_t>(entries_.size() - 1);
}
// Linear scan in insertion order: the first entry with the name wins, and nullopt means there is
// none.
std::optional<uint32_t> Catalog::find(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return static_cast<uint32_t>(i);
  return std::nullopt;
}
struct ProgramData {
  std::vector<uint32_t> columns;
};
// data_ is allocated even for a default program, so columns() can always dereference it.
Program::Program() : data_(std::make_unique<ProgramData>()) {}
Program::~Program() = default;
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;
const std::vector<uint32_t>& Program::columns() const {
  return data_->columns;
}
std::string Program::describe() const {
  return {};
}
// Fails with InvalidArgument for any text and catalog, so no Program is ever produced here.
Result<Program> compile(std::string_view, const Catalog&) {
  return fail(Errc::InvalidArgument, "filter expressions are not available yet");
}
// Returns an empty bitmap whatever the live set is, so no row passes; matches below answers false
// for every row.
roaring::Roaring evaluate(const Program&, std::span<const ColumnBinding>, const roaring::Roaring&) {
  return {};
}
bool matches(const Program&, std::span<const ColumnBinding>, uint32_t) {
  return false;
}

ScalarTable::ScalarTable() = default;
ScalarTable::~ScalarTable() = default;
ScalarTable::ScalarTable(ScalarTable&&) noexcept = default;
ScalarTable& ScalarTable::operator=(ScalarTable&&) noexcept = default;
// Reports success without recording the column, so column() and index() still return nullptr for
// its name.
Result<void> ScalarTable::addColumn(std::string_view, ColumnType, bool) {
  return {};
}
Result<void> ScalarTable::dropColumn(std::string_view) {
  return {};
}
Result<void> ScalarTable::createIndex(std::string_view, IndexOptions) {
  return {};
}
Result<void> ScalarTable::dropIndex(std::string_view) {
  return {};
}
const Column* ScalarTable::column(std::string_view) const {
  return nullptr;
}
const InvertedIndex* ScalarTable::index(std::string_view) const {
  return nullptr;
}
Result<void> ScalarTable::set(uint32_t, std::string_view, const ValueRef&) {
  return {};
}
void ScalarTable::clearRow(uint32_t) {}
// Forwards to the free compile together with this table's catalog.
Result<Program> ScalarTable::compile(std::string_view text) const {
  return filter::compile(text, catalog_);
}
roaring::Roaring ScalarTable::evaluate(const Program&, const roaring::Roaring&) const {
  return {};
}
bool ScalarTable::matches(const Program&, uint32_t) const {
  return false;
}
Result<void> ScalarTable::save(const std::string&) const {
  return {};
}
// Fails with NotFound for any directory.
Result<void> ScalarTable::load(const std::string&) {
  return fail(Errc::NotFound, "stub");
}

}  // namespace zvec::filter
