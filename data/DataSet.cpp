// Field binding, navigation and the edit/post cycle of the datasets.
#include "data/DataSet.h"
#include "platform/text/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace postrix {
namespace {

// The two name tables feed only the type-mismatch text of bindFields; the "Unknown" after each
// switch covers values outside the listed enumerators.
const char* typeName(FieldType t)
{
    switch (t) {
    case FieldType::AutoInc: return "AutoInc";
    case FieldType::Boolean: return "Boolean";
    case FieldType::Integer: return "Integer";
    case FieldType::Float: return "Float";
    case FieldType::String: return "String";
    case FieldType::WideString: return "WideString";
    case FieldType::Memo: return "Memo";
    case FieldType::WideMemo: return "WideMemo";
    case FieldType::DateTime: return "DateTime";
    }
    return "Unknown";
}

const char* kindName(ColumnKind k)
{
    switch (k) {
    case ColumnKind::Integer: return "Integer";
    case ColumnKind::Boolean: return "Boolean";
    case ColumnKind::Float: return "Float";
    case ColumnKind::Numeric: return "Numeric";
    case ColumnKind::Text: return "String";
    case ColumnKind::DateTime: return "DateTime";
    case ColumnKind::Blob: return "Blob";
    case ColumnKind::Unknown: break;
    }
    return "Unknown";
}

// Decides whether a declared field may bind to a result column. A Boolean field accepts an Integer
// or Numeric column, since booleans are stored as 0/1; every text field type accepts only Text, so
// a Blob column fails even against a Memo field.
bool compatible(FieldType t, ColumnKind k)
{
    if (k == ColumnKind::Unknown)
        return true; // an expression column carries no declared type to hold against it
    switch (t) {
    case FieldType::AutoInc:
    case FieldType::Integer: return k == ColumnKind::Integer || k == ColumnKind::Numeric;
    case FieldType::Boolean: return k == ColumnKind::Boolean || k == ColumnKind::Integer || k == ColumnKind::Numeric;
    case FieldType::Float: return k == ColumnKind::Float || k == ColumnKind::Numeric;
    case FieldType::String:
    case FieldType::WideString:
    case FieldType::Memo:
    case FieldType::WideMemo: return k == ColumnKind::Text;
    case FieldType::DateTime: return k == ColumnKind::DateTime;
    }
    return false;
}

// Used only when no fields are declared: Numeric reads as Float, and Text, Blob and Unknown all
// become WideMemo.
FieldType typeOfColumn(ColumnKind k)
{
    switch (k) {
    case ColumnKind::Integer: return FieldType::Integer;
    case ColumnKind::Boolean: return FieldType::Boolean;
    case ColumnKind::Float:
    case ColumnKind::Numeric: return FieldType::Float;
    case ColumnKind::DateTime: return FieldType::DateTime;
    default: return FieldType::WideMemo;
    }
}

std::string formatFloat(double d)
{
    char buf[40];
    // %.15g keeps up to 15 significant digits and drops trailing zeros, so 0.1 prints as "0.1" and
    // 2.0 as "2".
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

} // namespace

std::string TDbField::asString() const
{
    if (auto* n = std::get_if<std::int64_t>(&value_))
        return type_ == FieldType::Boolean ? (*n ? "True" : "False") : std::to_string(*n);
    if (auto* d = std::get_if<double>(&value_))
        return formatFloat(*d);
    if (auto* s = std::get_if<std::string>(&value_))
        return *s;
    return {};
}

std::int64_t TDbField::asInteger() const
{
    if (auto* n = std::get_if<std::int64_t>(&value_))
        return *n;
    // Doubles are rounded to nearest with halves away from zero: 2.5 gives 3, -2.5 gives -3.
    if (auto* d = std::get_if<double>(&value_))
        return std::llround(*d);
    if (auto* s = std::get_if<std::string>(&value_)) {
        std::size_t used = 0;
        try {
            const long long v = std::stoll(*s, &used, 10);
            // The whole text must be consumed: "42" gives 42, while "42abc" or "42 " raises;
            // stoll's own errors (no digits, overflow) end in the same message.
            if (used == s->size())
                return v;
        } catch (const std::exception&) {
        }
        throw DatabaseError("'" + *s + "' is not a valid integer value");
    }
    return 0;
}

bool TDbField::asBoolean() const
{
    if (auto* s = std::get_if<std::string>(&value_))
        return !s->empty() && std::string_view("TtYy1").find((*s)[0]) != std::string_view::npos;
    if (auto* d = std::get_if<double>(&value_))
        return *d != 0;
    return asInteger() != 0;
}

double TDbField::asFloat() const
{
    if (auto* d = std::get_if<double>(&value_))
        return *d;
    if (auto* s = std::get_if<std::string>(&value_)) {
        std::size_t used = 0;
        try {
            const double v = std::stod(*s, &used);
            if (used == s->size())
                return v;
        } catch (const std::exception&) {
        }
        throw DatabaseError("'" + *s + "' is not a valid floating point value");
    }
    // Integers and null go through asInteger, so null reads as 0.0.
    return static_cast<double>(asInteger());
}

void TDbDataSet::fail(const std::string& text) const { throw DatabaseError(name_ + ": " + text); }

void TDbDataSet::open()
{
    // Opening an open dataset does nothing, so a new statement or table name takes effect only
    // after close.
    if (active_)
        return;
    if (!connection_)
        fail("Missing Connection or ConnectionString");
    ResultSet rs = fetch(*connection_);
    // bindFields builds into locals and assigns fields_ only once every field has bound, and
    // active_ is set last, so a failure in fetch or binding leaves the dataset closed with its
    // earlier fields.
    bindFields(rs);
    rows_ = std::move(rs.rows);
    active_ = true;
    // first loads row 0, or null into every field when the result is empty.
    first();
}

void TDbDataSet::bindFields(const ResultSet& rs)
{
    const auto columnNamed = [&](std::string_view name) -> std::optional<std::size_t> {
        // Case-insensitive; when two columns share a name the first one wins.
        for (std::size_t c = 0; c < rs.columnNames.size(); ++c)
            if (SameTextNoCase(rs.columnNames[c], name))
                return c;
        return std::nullopt;
    };
    std::vector<TDbField> fields;
    std::vector<std::size_t> columns;
    // Without declared fields every result column becomes a field, in result order. With them only
    // declared fields exist, in declared order, and columnOf_ maps each to its column: fields (Id,
    // Name) over columns (Name, X, Id) give columnOf_ = (2, 0), and X is not reachable.
    if (fieldDefs_.empty()) {
        for (std::size_t c = 0; c < rs.columnNames.size(); ++c) {
            fields.emplace_back(rs.columnNames[c], typeOfColumn(rs.columnKinds[c]));
            columns.push_back(c);
        }
    } else {
        for (const FieldDef& def : fieldDefs_) {
            const auto c = columnNamed(def.name);
            if (!c)
                fail("Field '" + def.name + "' not found");
            if (!compatible(def.type, rs.columnKinds[*c]))
                fail(std::string("Type mismatch for field '") + def.name + "', expecting: " + typeName(def.type) +
                     " actual: " + kindName(rs.columnKinds[*c]));
            fields.emplace_back(def.name, def.type);
            columns.push_back(*c);
        }
    }
    fields_ = std::move(fields);
    columnOf_ = std::move(columns);
}

void TDbDataSet::close() noexcept
{
    active_ = false;
    rows_.clear();
    recNo_ = 0;
    // Field values are reset to null so a closed dataset reads as empty rather than as its last
    // row.
    for (TDbField& f : fields_)
        f.value_ = std::monostate{};
}

void TDbDataSet::requireActive() const
{
    if (!active_)
        fail("Cannot perform this operation on a closed dataset");
}

void TDbDataSet::first()
{
    requireActive();
    recNo_ = 0;
    loadCurrentRow();
}

void TDbDataSet::next()
{
    requireActive();
    // recNo_ stops at rows_.size(), the eof position, where loadCurrentRow gives every field null;
    // next at eof stays there.
    if (recNo_ < rows_.size())
        ++recNo_;
    loadCurrentRow();
}

void TDbDataSet::loadCurrentRow()
{
    for (std::size_t i = 0; i < fields_.size(); ++i)
        fields_[i].value_ = recNo_ < rows_.size() ? rows_[recNo_][columnOf_[i]] : DbValue{};
}

std::vector<DbValue>& TDbDataSet::currentRow()
{
    if (eof())
        fail("Cannot perform this operation on an empty dataset");
    return rows_[recNo_];
}

std::size_t TDbDataSet::fieldIndex(std::string_view name) const
{
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (SameTextNoCase(fields_[i].fieldName(), name))
            return i;
    fail("Field '" + std::string(name) + "' not found");
}

// Unlike fieldByName, it neither raises on a missing name nor requires an open dataset.
const TDbField* TDbDataSet::findField(std::string_view name) const
{
    for (const TDbField& f : fields_)
        if (SameTextNoCase(f.fieldName(), name))
            return &f;
    return nullptr;
}

const TDbField& TDbDataSet::fieldByName(std::string_view name) const
{
    requireActive();
    return fields_[fieldIndex(name)];
}

ResultSet TDbQuery::fetch(TDbConnection& connection) { return connection.backend().query(sql_, params_, maxRecords()); }

ResultSet TDbTable::fetch(TDbConnection& connection)
{
    // Reads every column, and bindFields then picks the declared ones by name; maxRecords limits
    // the rows as it does for a query.
    return connection.backend().query("select * from " + connection.identifier(tableName_), {}, maxRecords());
}

void TDbTable::edit()
{
    requireActive();
    if (editing_)
        return;
    currentRow(); // an empty table has no row to edit
    // The values as read are kept for cancel and for the where clause of post.
    original_.clear();
    for (const TDbField& f : fields())
        original_.push_back(f.value());
    editing_ = true;
}

void TDbTable::setFieldValue(std::string_view field, DbValue value)
{
    if (!editing_)
        fail("Dataset not in edit or insert mode");
    setValueAt(fieldIndex(field), std::move(value));
}

void TDbTable::cancel()
{
    if (!editing_)
        return;
    // Only the field values need restoring: setFieldValue never touched rows_.
    for (std::size_t i = 0; i < original_.size(); ++i)
        setValueAt(i, original_[i]);
    editing_ = false;
}

void TDbTable::close() noexcept
{
    editing_ = false;
    TDbDataSet::close();
}

void TDbTable::post()
{
    if (!editing_)
        fail("Dataset not in edit or insert mode");
    TDbConnection& cn = *connection();
    const auto& f = fields();
    std::string set;
    std::string where;
    DbParams setParams;
    DbParams whereParams;
    const auto condition = [&](std::size_t i) {
        where += where.empty() ? " where " : " and ";
        where += cn.identifier(f[i].fieldName());
        // A null old value needs "is null", since "= ?" against NULL never matches.
        if (isNull(original_[i])) {
            where += " is null";
        } else {
            where += " = ?";
            whereParams.push_back(original_[i]);
        }
    };
    // With an AutoInc field the row is located by it plus the old values of the changed columns;
    // without one, every column's old value joins the where clause.
    const bool hasKey =
        std::any_of(f.begin(), f.end(), [](const TDbField& x) { return x.dataType() == FieldType::AutoInc; });
    for (std::size_t i = 0; i < f.size(); ++i) {
        const bool changed = f[i].value() != original_[i];
        if (changed) {
            set += set.empty() ? " set " : ", ";
            set += cn.identifier(f[i].fieldName()) + " = ?";
            setParams.push_back(f[i].value());
        }
        // Example: with AutoInc Id = 5 listed first and a null SmtpLocalPort set to "2001", this
        // builds "update Settings set SmtpLocalPort = ? where Id = ? and SmtpLocalPort is null"
        // (names as identifier() writes them), with the where parameters appended after the set
        // ones: ("2001", 5).
        if (changed || f[i].dataType() == FieldType::AutoInc || !hasKey)
            condition(i);
    }
    // With no changed field no statement runs, and post only copies the values and leaves edit
    // mode.
    if (!set.empty()) {
        setParams.insert(setParams.end(), whereParams.begin(), whereParams.end());
        const std::int64_t n = cn.backend().execute("update " + cn.identifier(tableName_) + set + where, setParams);
        // fail throws before editing_ is cleared, so after this error the dataset stays in edit
        // mode with the new values; cancel brings back the old ones.
        if (n != 1)
            fail("Row cannot be located for updating. Some values may have been changed since it was last read.");
    }
    // The cached row is updated only after a successful update, so moving away and back shows the
    // posted values.
    auto& row = currentRow();
    for (std::size_t i = 0; i < f.size(); ++i)
        row[columnOfField(i)] = f[i].value();
    editing_ = false;
}

} // namespace postrix
