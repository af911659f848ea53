// Private-profile ini files, read and written the way the plant-monitoring application
// that shares Quendral.ini expects: every read goes to the file, every write reaches the
// file before it returns, and a write touches only its own line (other sections, keys,
// comments and the file's line-ending style stay as they were). Files are UTF-8 (a
// leading byte-order mark is accepted and kept). Section and key names compare without
// regard to case, values are trimmed and lose one pair of enclosing quotes, and a value
// read is at most 2047 characters long.
#pragma once

#include <stdexcept>
#include <string>

namespace postrix {

// A write that did not reach the file: "Unable to write to <file name>".
class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IniFile {
public:
    // Longest value a read returns, in UTF-16 code units (a 2048-unit buffer with its terminator).
    static constexpr int kMaxValueLength = 2047;

    explicit IniFile(std::string fileName);

    const std::string& fileName() const { return fileName_; }

    // Missing file, section or key gives `defaultValue`; a key present with nothing after
    // '=' gives the empty text.
    std::string readString(const std::string& section, const std::string& key, const std::string& defaultValue) const;

    // The text of the key as a 32-bit integer: decimal with an optional sign, or
    // hexadecimal when the text is longer than two characters and starts with 0x / 0X.
    // Missing key or a text that is no such number gives `defaultValue`.
    int readInteger(const std::string& section, const std::string& key, int defaultValue) const;

    // Sets key=value, creating the file, the section and the key as needed.
    // Throws EIniFileException when the file cannot be written, std::invalid_argument
    // for names or values that cannot stand on one ini line.
    void writeString(const std::string& section, const std::string& key, const std::string& value);

    // Makes what was written durable; writes are never held back, so there is nothing else to do.
    void flush() const;

private:
    std::string fileName_;
};

} // namespace postrix
