// The values, column kinds, result sets and errors that every storage backend and the
// dataset classes above them share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace postrix {

// A database failure; what() is the text shown to the operator.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One cell: SQL NULL, an integer (booleans are 0/1), a floating-point number, or text
// (UTF-8; date-times as "YYYY-MM-DD HH:MM:SS").
using DbValue = std::variant<std::monostate, std::int64_t, double, std::string>;

inline bool isNull(const DbValue& v) { return std::holds_alternative<std::monostate>(v); }

// What the storage says a result column holds, as far as binding a declared field cares.
enum class ColumnKind { Unknown, Integer, Boolean, Float, Numeric, Text, DateTime, Blob };

struct ResultSet {
    std::vector<std::string> columnNames;
    std::vector<ColumnKind> columnKinds;
    std::vector<std::vector<DbValue>> rows;
};

// Positional parameters for the '?' placeholders of a statement.
using DbParams = std::vector<DbValue>;

} // namespace postrix
