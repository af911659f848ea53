// ADO-style connection strings ("Provider=...;Data Source=...;Password=..."): the
// values by case-insensitive keyword, and the text with every password masked so that
// it can be shown and logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postrix {

class ConnectionString {
public:
    explicit ConnectionString(std::string text);

    // The value of the last entry with this keyword (keywords compare case-insensitively
    // and without surrounding blanks); quotes around a value are removed.
    std::optional<std::string> value(std::string_view keyword) const;
    std::string valueOr(std::string_view keyword, std::string fallback) const;

    const std::string& text() const { return text_; }
    // The text unchanged except that each password value reads "***".
    std::string masked() const;

private:
    struct Entry {
        std::string keyword;
        std::string value;
        std::size_t rawBegin; // span of the value as written, quotes included
        std::size_t rawEnd;
    };
    std::string text_;
    std::vector<Entry> entries_;
};

std::string MaskConnectionString(const std::string& text);

// The value as it must be written after "keyword=" so that it reads back unchanged:
// as it stands unless it holds ';', a quote or surrounding blanks, then in double quotes
// (an inner double quote doubled). Keeps a value from adding keywords of its own.
std::string ConnectionStringValue(const std::string& value);

} // namespace postrix
