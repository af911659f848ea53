// Datasets over a connection: a query (rows of a select, navigated one current row at
// a time) and a table (all rows of one table, whose current row can be edited and
// posted back). Fields are found by name without regard to case and tell SQL NULL
// apart from empty text. A dataset may declare its fields: opening then binds each
// declared field to the result column of that name and fails when one is missing or
// holds an incompatible type.
#pragma once

#include "data/Connection.h"
#include "data/DbTypes.h"
#include "data/FieldDef.h"

#include <optional>
#include <string>
#include <vector>

namespace postrix {

class TDbField {
public:
    TDbField(std::string name, FieldType type) : name_(std::move(name)), type_(type) {}

    const std::string& fieldName() const { return name_; }
    FieldType dataType() const { return type_; }
    const DbValue& value() const { return value_; }
    bool isNull() const { return postrix::isNull(value_); }
    // Null reads as "" / 0 / false, as in any dataset field.
    std::string asString() const;
    std::int64_t asInteger() const;
    bool asBoolean() const;
    double asFloat() const;

private:
    friend class TDbDataSet;
    std::string name_;
    FieldType type_;
    DbValue value_;
};

class TDbDataSet {
public:
    TDbDataSet(const TDbDataSet&) = delete;
    TDbDataSet& operator=(const TDbDataSet&) = delete;
    virtual ~TDbDataSet() = default;

    const std::string& name() const { return name_; }
    void setConnection(TDbConnection* connection) { connection_ = connection; }
    TDbConnection* connection() const { return connection_; }
    void setFieldDefs(std::vector<FieldDef> defs) { fieldDefs_ = std::move(defs); }
    // At most this many rows are read when the dataset opens; 0 reads them all.
    void setMaxRecords(std::size_t rows) { maxRecords_ = rows; }
    std::size_t maxRecords() const { return maxRecords_; }

    // Raises DatabaseError ("<name>: Field 'X' not found", a type mismatch, or the
    // storage's text); a dataset that failed to open stays closed.
    void open();
    virtual void close() noexcept;
    bool active() const { return active_; }

    bool eof() const { return !active_ || recNo_ >= rows_.size(); }
    std::size_t recordCount() const { return rows_.size(); }
    void first();
    void next();

    const std::vector<TDbField>& fields() const { return fields_; }
    const TDbField* findField(std::string_view name) const;
    // Raises "<name>: Field 'X' not found".
    const TDbField& fieldByName(std::string_view name) const;

protected:
    explicit TDbDataSet(std::string name) : name_(std::move(name)) {}
    virtual ResultSet fetch(TDbConnection& connection) = 0;
    [[noreturn]] void fail(const std::string& text) const;
    std::size_t fieldIndex(std::string_view name) const;
    void requireActive() const;
    void loadCurrentRow();
    std::vector<DbValue>& currentRow();
    std::size_t columnOfField(std::size_t field) const { return columnOf_[field]; }
    void setValueAt(std::size_t field, DbValue value) { fields_[field].value_ = std::move(value); }

private:
    std::string name_;
    TDbConnection* connection_ = nullptr;
    std::vector<FieldDef> fieldDefs_;
    std::size_t maxRecords_ = 0;
    bool active_ = false;
    std::vector<TDbField> fields_;
    std::vector<std::size_t> columnOf_; // result column of each field
    std::vector<std::vector<DbValue>> rows_;
    std::size_t recNo_ = 0;

    void bindFields(const ResultSet& rs);
};

class TDbQuery final : public TDbDataSet {
public:
    explicit TDbQuery(std::string name = "Query") : TDbDataSet(std::move(name)) {}
    void setSql(std::string text) { sql_ = std::move(text); }
    const std::string& sql() const { return sql_; }
    void setParameters(DbParams params) { params_ = std::move(params); }

private:
    std::string sql_;
    DbParams params_;
    ResultSet fetch(TDbConnection& connection) override;
};

class TDbTable final : public TDbDataSet {
public:
    explicit TDbTable(std::string name = "Table") : TDbDataSet(std::move(name)) {}
    void setTableName(std::string table) { tableName_ = std::move(table); }

    // Editing the current row: edit, set values, post (or cancel).
    void edit();
    void setFieldValue(std::string_view field, DbValue value);
    // Writes the changed values of the current row. The row is found by its
    // auto-increment key and the values the changed columns had when read, so a row
    // that changed meanwhile is not overwritten: "Row cannot be located for updating".
    void post();
    void cancel();
    void close() noexcept override;

private:
    std::string tableName_;
    bool editing_ = false;
    std::vector<DbValue> original_;
    ResultSet fetch(TDbConnection& connection) override;
};

} // namespace postrix
