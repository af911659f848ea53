// Parser for "keyword=value;" lists as ADO writes them: values may be quoted with ' or "
// (a doubled quote inside stands for one), so a quoted password may hold ';'.
#include "data/ConnectionString.h"
#include "platform/text/AsciiText.h"

#include <algorithm>

namespace postrix {
namespace {

// "Password", "Jet OLEDB:Database Password", "PWD": every keyword that carries a secret.
bool isSecretKeyword(std::string_view keyword)
{
    // This is a suffix match, so "MyPassword" is masked too, while "pwd" must match the whole
    // keyword.
    return EndsWithNoCase(keyword, "password") || SameTextNoCase(keyword, "pwd");
}

} // namespace

ConnectionString::ConnectionString(std::string text) : text_(std::move(text))
{
    std::size_t i = 0;
    const std::size_t n = text_.size();
    while (i < n) {
        const std::size_t eq = text_.find('=', i);
        const std::size_t semi = text_.find(';', i);
        // An entry needs its '=' before the next ';'. In "a;b=1", "a" is skipped and parsing
        // resumes at "b=1".
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            i = semi == std::string::npos ? n : semi + 1; // an entry without '=' carries nothing
            continue;
        }
        Entry e;
        e.keyword = Trimmed(std::string_view(text_).substr(i, eq - i));
        // Leading blanks are skipped so that a quote after them still opens a quoted value.
        // rawBegin starts past them, so masking keeps the blanks.
        std::size_t v = eq + 1;
        while (v < n && text_[v] == ' ')
            ++v;
        e.rawBegin = v;
        if (v < n && (text_[v] == '"' || text_[v] == '\'')) {
            const char quote = text_[v];
            std::size_t k = v + 1;
            for (; k < n; ++k) {
                if (text_[k] == quote) {
                    // A doubled quote stands for one: 'a''b' reads a'b, and k steps over the
                    // second quote.
                    if (k + 1 < n && text_[k + 1] == quote) {
                        e.value += quote;
                        ++k;
                        continue;
                    }
                    break;
                }
                e.value += text_[k];
            }
            // rawEnd is just past the closing quote, or the end of the text when the quote never
            // closes. Text between the quote and the next ';' is dropped.
            e.rawEnd = std::min(k + 1, n);
            const std::size_t next = text_.find(';', e.rawEnd);
            i = next == std::string::npos ? n : next + 1;
        } else {
            // Here semi lies after eq (the test above ruled out the other case), so the unquoted
            // value runs from v to that ';'.
            const std::size_t end = semi == std::string::npos ? n : semi;
            e.value = Trimmed(std::string_view(text_).substr(v, end - v));
            e.rawEnd = end;
            i = end == n ? n : end + 1;
        }
        // With an empty keyword, as in "=x", the entry is not kept but its text is still consumed.
        if (!e.keyword.empty())
            entries_.push_back(std::move(e));
    }
}

std::optional<std::string> ConnectionString::value(std::string_view keyword) const
{
    // Searching from the back makes the last duplicate win: in "Provider=A;provider=B",
    // value("PROVIDER") is B.
    const auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                                 [&](const Entry& e) { return SameTextNoCase(e.keyword, keyword); });
    if (it == entries_.rend())
        return std::nullopt;
    return it->value;
}

std::string ConnectionString::valueOr(std::string_view keyword, std::string fallback) const
{
    auto v = value(keyword);
    return v ? std::move(*v) : std::move(fallback);
}

std::string ConnectionString::masked() const
{
    std::string out;
    std::size_t copied = 0;
    for (const Entry& e : entries_) {
        if (!isSecretKeyword(e.keyword))
            continue;
        // Entries are in text order, so copied only grows. The text between secrets is copied
        // verbatim, and only each secret's raw span becomes ***.
        out.append(text_, copied, e.rawBegin - copied);
        out += "***";
        copied = e.rawEnd;
    }
    // This is the tail after the last secret, or the whole text when there is none.
    out.append(text_, copied, std::string::npos);
    return out;
}

std::string MaskConnectionString(const std::string& text) { return ConnectionString(text).masked(); }

std::string ConnectionStringValue(const std::string& value)
{
    // Edge blanks force quoting because the unquoted parser trims them. A value of a;b becomes
    // "a;b".
    const bool plain = value.find_first_of(";'\"") == std::string::npos &&
                       (value.empty() || (value.front() != ' ' && value.back() != ' '));
    if (plain)
        return value;
    std::string out = "\"";
    // Only double quotes are doubled, since they are the wrapper: he"s becomes "he""s".
    for (char c : value)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

} // namespace postrix
