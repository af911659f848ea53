// Private-profile ini reader/writer: the file is parsed afresh for every call and
// rewritten line-preserving for every write, so two programs sharing it never see stale
// values and no formatting is lost.
#include "platform/text/IniFile.h"
#include "platform/text/AsciiText.h"

#include <QSaveFile>
#include <QString>

#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace postrix {
namespace {

// Reads and writes ini values by loading the whole file into a Document of lines on every call,
// finding the section and key with find, and for a write changing one line and saving the whole
// document back. Apart from the file name no state is kept between calls, so each read sees what
// the file holds at that moment. load records the byte-order mark and the line-end style, and save
// writes them back. sectionOf and keyValueOf classify single lines for both the reader and the
// writer.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct Document {
    std::vector<std::string> lines; // without line ends
    std::string eol = "\n";
    bool bom = false;
};

// "[name]" -> name; nullopt for any other line.
std::optional<std::string_view> sectionOf(std::string_view line)
{
    line = Trimmed(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    line.remove_prefix(1);
    // A header without ']' takes the rest of the line as its name, so "[abc" gives abc.
    if (const auto close = line.find(']'); close != std::string_view::npos)
        line = line.substr(0, close);
    return Trimmed(line);
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyValue> keyValueOf(std::string_view line)
{
    line = Trimmed(line);
    // A line starting with ';' is a comment and one starting with '[' is a header, so neither is
    // ever taken as a key.
    if (line.empty() || line.front() == ';' || line.front() == '[')
        return std::nullopt;
    // The key ends at the first '=', so a value may contain '=' but a key cannot: "a=b=c" gives
    // key a and value b=c.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return KeyValue{Trimmed(line.substr(0, eq)), Trimmed(line.substr(eq + 1))};
}

// Reads the file; nullopt when it cannot be opened (missing or unreadable).
std::optional<Document> load(const std::string& fileName)
{
    // Binary mode keeps the CR bytes, so the line-end style can be detected below.
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = std::move(buffer).str();

    Document doc;
    if (text.starts_with(kBom)) {
        doc.bom = true;
        text.erase(0, kBom.size());
    }
    // One CR LF anywhere makes CR LF the line end that save writes after every line.
    if (text.find("\r\n") != std::string::npos)
        doc.eol = "\r\n";
    std::size_t start = 0;
    // A final line end adds no empty line, so "a\nb\n" gives two lines. A last line without a line
    // end is kept and gains one on save.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        doc.lines.push_back(std::move(line));
        start = end + 1;
    }
    return doc;
}

struct Position {
    std::optional<std::size_t> sectionLine;
    std::optional<std::size_t> keyLine;
    // A new key is inserted just after this line, so blank lines or comments that follow the
    // section's last key stay below it.
    std::size_t lastEntryLine = 0; // last key line of the section, or its header
};

Position find(const Document& doc, std::string_view section, std::string_view key)
{
    Position pos;
    bool inSection = false;
    // The loop stops at the first matching key. Reaching the next header or the end of the file
    // leaves keyLine empty.
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        if (const auto name = sectionOf(doc.lines[i])) {
            if (pos.sectionLine)
                break; // the first section of that name is the one that counts
            inSection = SameTextNoCase(*name, section);
            if (inSection) {
                pos.sectionLine = i;
                pos.lastEntryLine = i;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (const auto kv = keyValueOf(doc.lines[i])) {
            pos.lastEntryLine = i;
            if (SameTextNoCase(kv->key, key)) {
                pos.keyLine = i;
                return pos;
            }
        }
    }
    return pos;
}

std::string unquote(std::string_view v)
{
    // Only a matching pair is removed: "abc" in double quotes gives abc, while a value opened with
    // a double quote and closed with a single quote stays as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

std::string truncated(std::string value)
{
    if (value.size() <= static_cast<std::size_t>(IniFile::kMaxValueLength))
        return value; // fewer bytes than units allowed: nothing to cut
    QString wide = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    if (wide.size() <= IniFile::kMaxValueLength)
        return value;
    // A UTF-8 text of 3000 ASCII bytes is 3000 units and keeps its first 2047. A cut that leaves
    // only the first half of a surrogate pair drops that half too, so the text converts back to
    // UTF-8 whole.
    wide.truncate(IniFile::kMaxValueLength);
    if (wide.back().isHighSurrogate())
        wide.chop(1);
    const QByteArray utf8 = wide.toUtf8();
    return {utf8.constData(), static_cast<std::size_t>(utf8.size())};
}

void requireOneLine(std::string_view what, std::string_view text, std::string_view forbidden)
{
    if (text.find_first_of(forbidden) != std::string_view::npos)
        throw std::invalid_argument(std::string(what) + " cannot be stored on an ini line: " + std::string(text));
}

void save(const std::string& fileName, const Document& doc)
{
    std::string text;
    if (doc.bom)
        text += kBom;
    for (const auto& line : doc.lines)
        text += line + doc.eol;

    // QSaveFile writes to a temporary file and commit replaces the original, so a failed write
    // normally leaves the old file in place.
    QSaveFile file(QString::fromStdString(fileName));
    // A folder that only lets us rewrite the existing file still gets the write.
    file.setDirectWriteFallback(true);
    // The three steps short-circuit, so a failed open, a short write or a failed commit all end in
    // the same exception.
    const bool ok = file.open(QIODevice::WriteOnly) &&
                    file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size()) &&
                    file.commit();
    if (!ok)
        throw EIniFileException("Unable to write to " + fileName);
}

} // namespace

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

std::string IniFile::readString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const
{
    const auto doc = load(fileName_);
    if (!doc)
        return truncated(defaultValue);
    const auto pos = find(*doc, section, key);
    if (!pos.keyLine)
        return truncated(defaultValue);
    return truncated(unquote(keyValueOf(doc->lines[*pos.keyLine])->value));
}

int IniFile::readInteger(const std::string& section, const std::string& key, int defaultValue) const
{
    // With an empty default, a missing key and an empty value both fall back to defaultValue.
    const std::string text = readString(section, key, "");
    if (text.empty())
        return defaultValue;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // "0x" alone is too short for hex. It goes to the decimal path, where parsing stops at 'x' and
    // the default is returned.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint32_t bits = 0; // 0xFFFFFFFF is -1, as a 32-bit register would have it
        const auto [end, ec] = std::from_chars(first + 2, last, bits, 16);
        return ec == std::errc() && end == last ? static_cast<int>(bits) : defaultValue;
    }
    // from_chars accepts '-' but not '+', so a leading '+' is skipped: "+12" gives 12. "+-5" would
    // then parse as -5, so it is refused here.
    if (*first == '+' && ++first != last && *first == '-')
        return defaultValue;
    int value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    // end == last refuses trailing text such as "12abc". A number outside int, such as 3000000000,
    // sets ec and also gives the default.
    return ec == std::errc() && end == last && first != last ? value : defaultValue;
}

void IniFile::writeString(const std::string& section, const std::string& key, const std::string& value)
{
    // A ']' would end a header early and an '=' would split a key, so either name could not be
    // read back as written.
    requireOneLine("Section name", section, "]\r\n");
    requireOneLine("Key name", key, "=\r\n");
    requireOneLine("Value", value, "\r\n");
    if (Trimmed(section).empty() || Trimmed(key).empty())
        throw std::invalid_argument("An ini write needs a section and a key name");

    std::optional<Document> loaded = load(fileName_);
    // Without this check, an unreadable file would be overwritten by a document holding only the
    // new key.
    if (!loaded && ::access(fileName_.c_str(), F_OK) == 0)
        throw EIniFileException("Unable to write to " + fileName_); // present but unreadable
    Document doc = loaded.value_or(Document{});

    const auto pos = find(doc, section, key);
    if (pos.keyLine) {
        // The key keeps its spelling from the file. The value is stored exactly as given, with no
        // quotes added.
        doc.lines[*pos.keyLine] = std::string(keyValueOf(doc.lines[*pos.keyLine])->key) + "=" + value;
    } else if (pos.sectionLine) {
        // The key goes right after the section's last key, ahead of any blank lines or comments
        // that end the section.
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(pos.lastEntryLine + 1), key + "=" + value);
    } else {
        // A blank line separates the new section from earlier content, unless the file already
        // ends with one.
        if (!doc.lines.empty() && !Trimmed(doc.lines.back()).empty())
            doc.lines.emplace_back();
        doc.lines.push_back("[" + section + "]");
        doc.lines.push_back(key + "=" + value);
    }
    save(fileName_, doc);
}

void IniFile::flush() const
{
    // fsync on a fresh descriptor pushes to disk the file data that earlier writes left in the
    // system cache.
    const int fd = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // nothing was ever written
    ::fsync(fd);
    ::close(fd);
}

} // namespace postrix
