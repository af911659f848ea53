// The header block of one message as an ordered list of lines. Every line holds bytes
// of the message charset (a folded header keeps its CR LF TAB inside the line) and goes
// on the wire unchanged; lines that a handler adds are sent as the bytes it gave.
// A value never adds a header line of its own: line breaks inside a value are unfolded
// to a single blank before the value is written. A line longer than 998 characters is
// folded even when FoldLines is off (HeaderLines.cpp says where).
#pragma once

#include "smtp/SmtpTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace postrix {

class TSmtpHeaderLines {
public:
    bool Allow8Bit = true;
    char EncType = 'Q';
    std::string Charset;
    std::uint32_t CodePage = 0;
    bool IsMultiByteCP = false;
    bool FoldLines = false;
    bool ConvertToCharset = true;

    TSmtpDefaultEncoding DefaultEncoding() const { return FDefaultEncoding; }
    void SetDefaultEncoding(TSmtpDefaultEncoding value);

    // Unstructured header ("Subject: ", "X-Mailer: "): charset bytes, encoded words when
    // 8-bit bytes are not allowed, folded when FoldLines is set.
    void AddHdr(const std::string& hdrName, const std::string& hdrBody);
    // Address list header ("To: "): items split at commas and semicolons outside quotes;
    // display names quoted (or encoded), addresses written as given.
    void AddAddrHdr(const std::string& hdrName, const std::string& hdrBody);
    // One line per CR LF separated piece; pieces after the first keep their leading TAB.
    void AddFoldedText(const std::string& text);

    // A display name or parameter value in double quotes, with backslash and double quote
    // escaped, as a quoted-string must be.
    static std::string QuoteString(const std::string& bytes);
    // Every run of CR and LF replaced by one blank: what the value reads as once unfolded;
    // and every NUL byte by a blank, which no line can carry.
    static std::string UnfoldValue(const std::string& text);

    std::vector<std::string>& Lines() { return FLines; }
    const std::vector<std::string>& Lines() const { return FLines; }
    std::size_t Count() const { return FLines.size(); }
    void Add(std::string line) { FLines.push_back(std::move(line)); }
    void Clear() { FLines.clear(); }

    // Whether charset bytes of a value must become encoded words under these settings.
    bool NeedsEncoding(const std::string& bytes) const;
    // Encoded words (joined by CR LF TAB when folded) for the text and its charset bytes,
    // folded as FoldLines says or as `fold` says.
    std::string EncodeWords(const std::string& text, const std::string& bytes, int maxCol) const;
    std::string EncodeWords(const std::string& text, const std::string& bytes, int maxCol, bool fold) const;

private:
    TSmtpDefaultEncoding FDefaultEncoding = TSmtpDefaultEncoding::smtpEnc7bit;
    std::vector<std::string> FLines;
};

} // namespace postrix
