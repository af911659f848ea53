// Fuzzes the MIME encoders and the line breaker with random inputs, sets, limits and
// code pages: nothing may crash or read out of range, every call must make progress,
// the stated length limits must hold and the encodings must decode to their input.
#include "platform/text/CodePage.h"
#include "smtp/Base64.h"
#include "smtp/Charsets.h"
#include "smtp/Encoders.h"
#include "smtp/HeaderLines.h"
#include "charsets/DecodeHelpers.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace postrix;
// The tests' reference decoder: nullopt for anything an encoder must never write.
using postrix::testing::qpDecode;

namespace {

// The second input byte picks an entry modulo the table's size, so every entry, including the
// last, can be reached.
constexpr std::uint32_t kCodePages[] = {28591, 28592, 1250,  65001, 65000, 932, 936,   949,   950, 51932,
                                        54936, 50220, 50225, 1200,  12000, 37,  20127, 52936, 720, 0};

// Aborts, which the fuzzer records as a crash, and unlike assert this also works in builds without
// debugging.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Hands out parameter bytes from the front of the input; past the end every byte reads as 0, so
// short inputs still yield every parameter.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // The first byte modulo 6 gives 0 to 5 members, and duplicates are possible.
    ByteSet set()
    {
        ByteSet s;
        for (int n = byte() % 6; n > 0; --n)
            s.add(byte());
        return s;
    }
    // Returns what has not been read yet, without moving the position.
    std::string rest() const { return std::string(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void fuzzWrap(Input& in, const std::string& text, std::uint32_t cp)
{
    const ByteSet breaks = in.set();
    const ByteSet quotes = in.set();
    // Columns run from 0 to 99.
    const int maxCol = in.byte() % 100;
    const bool force = in.byte() & 1;
    const bool multiByte = in.byte() & 1;
    const std::string breakStr = in.byte() & 1 ? "\r\n" : "\r\n\t";
    // The length bound is only checked for forced breaks in text without a \r.
    const bool limited = force && text.find('\r') == std::string::npos;
    // Positions are 1-based; every call must move `index` forward, or the loop would never end.
    std::size_t index = 1;
    std::size_t total = 0;
    while (index <= text.size()) {
        const std::size_t before = index;
        const std::string piece = WrapNextPiece(text, breakStr, breaks, maxCol, quotes, index, force, cp, multiByte);
        check(index > before);
        total += piece.size();
        if (limited) {
            bool anyQuote = false;
            for (char c : piece)
                anyQuote |= quotes.contains(static_cast<unsigned char>(c));
            if (!anyQuote)
                check(piece.size() <= static_cast<std::size_t>(std::max(maxCol, 1)) + 3);
        }
    }
    // All pieces together are never longer than the text.
    check(total <= text.size());

    // Only progress is checked for the UTF-16 variant and the folding calls; the fuzzer itself
    // catches crashes and out-of-range reads.
    const std::u16string wide = Utf8ToUtf16(text);
    index = 1;
    while (index <= wide.size()) {
        const std::size_t before = index;
        WrapNextPiece(wide, u"\r\n", breaks, maxCol, quotes, index, force);
        check(index > before);
    }
    std::vector<std::string> lines;
    FoldHeaderLine(lines, text);
    std::vector<std::u16string> wideLines;
    FoldHeaderLine(wideLines, wide);
    FoldLongParameter(text, maxCol);
}

void fuzzText(Input& in, const std::string& text, std::uint32_t cp)
{
    const ByteSet specials = in.set();
    // Here the column limit takes the whole byte, from 0 to 255.
    const int maxCol = in.byte();
    const bool fold = in.byte() & 1;
    const bool underscore = in.byte() & 1;
    const bool multiByte = in.byte() & 1;
    std::string joined;
    std::size_t index = 1;
    while (index <= text.size()) {
        const std::size_t before = index;
        const std::string piece = QpEncodePiece(text, maxCol, specials, multiByte, cp, fold, index, underscore);
        check(index > before);
        // A folded piece is at most max(maxCol, 16) bytes long, so maxCol 5 still allows 16.
        if (fold)
            check(piece.size() <= static_cast<std::size_t>(std::max(maxCol, 16)));
        // Pieces are joined with \r\n between them before the round-trip check.
        joined += (joined.empty() ? "" : "\r\n") + piece;
    }
    // An underscore stands for a blank only when a blank had to be encoded.
    if (!(underscore && specials.contains(' ')))
        check(qpDecode(joined, false) == text);

    std::string b64;
    index = 1;
    // Pieces hold from 1 to 120 characters, and each may exceed its limit by up to 3 bytes.
    const int maxChars = 1 + in.byte() % 120;
    while (index <= text.size()) {
        const std::string piece = Base64EncodePiece(text, maxChars, index);
        check(piece.size() <= static_cast<std::size_t>(maxChars) + 3);
        b64 += piece;
    }
    check(Base64Decode(b64) == text);
}

void fuzzHeader(Input& in, const std::string& text, std::uint32_t cp)
{
    // The empty and one-letter names cover the charset names that are too short and must be
    // rejected.
    static const char* const kNames[] = {"", "x", "iso-8859-1", "utf-8", "ISO-2022-JP", "csisolatincyrillic"};
    const std::string charset = kNames[in.byte() % std::size(kNames)];
    // 'b' and 'X' are the encodings the checks below treat as invalid.
    const char enc = "BQbX"[in.byte() % 4];
    const int maxCol = in.byte() % 120;
    const bool fold = in.byte() & 1;
    try {
        const std::string words =
            HdrEncodeInLine(text, kRfc822Specials, enc, IsMultiByteCP(cp), cp, fold, maxCol, charset);
        // A normal return is allowed only for 'B' or 'Q' with a charset name of at least two
        // characters.
        check(enc == 'B' || enc == 'Q');
        check(charset.size() >= 2);
        // For B words, folded, in a single-byte code page and with a charset of at most 10
        // characters, each line between "\r\n\t" breaks is at most max(maxCol, 25) − 2 long;
        // maxCol 0 gives 23.
        if (enc == 'B' && fold && !IsMultiByteCP(cp) && charset.size() <= 10) {
            for (std::size_t pos = 0; pos < words.size();) {
                const std::size_t eol = std::min(words.find("\r\n\t", pos), words.size());
                check(eol - pos <= static_cast<std::size_t>(std::max(maxCol, 25) - 2));
                // Skips the three break bytes; at the end eol equals the size, so pos passes it
                // and the loop stops.
                pos = eol + 3;
            }
        }
    } catch (const std::invalid_argument&) {
        // A throw is accepted only for an invalid encoding or a charset name that is too short.
        check((enc != 'B' && enc != 'Q') || charset.size() < 2);
    }
    try {
        // For the wide variant, only an invalid encoding justifies a throw.
        HdrEncodeInLineWide(cp, charset, enc, maxCol, fold, text);
    } catch (const std::invalid_argument&) {
        check(enc != 'B' && enc != 'Q');
    }
}

// Header lines from a value repeated up to 64 times, so that lines pass 998 characters:
// a line within the limit stays one line; a longer unstructured line unfolds to exactly
// the value (or has become encoded words); no line is over the limit where the text has a
// place to fold.
void fuzzHeaderLines(Input& in, const std::string& text)
{
    TSmtpHeaderLines h;
    h.Charset = in.byte() & 1 ? "iso-8859-1" : "";
    // The code page is fixed, so the expected bytes below are comparable across runs.
    h.CodePage = 28591;
    h.Allow8Bit = in.byte() & 1;
    h.FoldLines = in.byte() & 1;
    const bool address = in.byte() & 1;
    // Repeats the text 1 to 64 times.
    const int times = 1 + in.byte() % 64;
    std::string value;
    for (int i = 0; i < times; ++i)
        value += text;
    const std::string name = address ? "To: " : "Subject: ";
    try {
        if (address)
            h.AddAddrHdr(name, value);
        else
            h.AddHdr(name, value);
    } catch (const std::invalid_argument&) {
        // std::invalid_argument is accepted only when no charset was given.
        check(h.Charset.empty()); // encoded words without a charset to name
        return;
    }
    check(h.Count() >= 1);
    std::string joined;
    for (const std::string& line : h.Lines()) {
        check(line.find('\0') == std::string::npos);
        // A line break inside a list line only ever folds it.
        for (std::size_t at = line.find_first_of("\r\n"); at != std::string::npos;
             at = line.find_first_of("\r\n", at + 3))
            check(line.compare(at, 3, "\r\n\t") == 0 || line.compare(at, 3, "\r\n ") == 0);
        joined += line;
    }
    // The expected header bytes are the unfolded value converted to the code page.
    const std::string bytes = ToCharsetBytes(TSmtpHeaderLines::UnfoldValue(value), h.CodePage);
    // The exact checks below are made only for an unstructured header that is not folded and needs
    // no encoding.
    if (address || h.FoldLines || h.NeedsEncoding(bytes))
        return;
    const std::string line = name + bytes;
    // Up to 998 characters, the header stays one line equal to name plus bytes.
    if (line.size() <= 998) {
        check(h.Count() == 1 && h.Lines()[0] == line);
    } else if (h.Lines()[0].rfind(name + "=?", 0) != 0) {
        check(joined == line);
        for (const std::string& l : h.Lines())
            check(l.size() <= 998 || h.Charset.empty());
    }
}

void fuzzStreams(const std::string& data)
{
    bool more = true;
    std::istringstream text(data);
    // Each line read is at most 1,022 bytes, and no more than size + 1 reads may occur.
    for (int guard = 0; more; ++guard) {
        check(ReadTextLineFromStream(text, more).size() <= 1022);
        check(guard <= static_cast<int>(data.size()) + 1);
    }
    std::istringstream qpIn(data);
    std::string qp;
    more = true;
    while (more) {
        const std::string line = QpEncodeStreamLine(qpIn, more);
        // Each quoted-printable line is at most 76 characters.
        check(line.size() <= 76);
        qp += (qp.empty() ? "" : "\r\n") + line;
    }
    check(qpDecode(qp, false) == data);
    std::istringstream b64In(data);
    std::string b64;
    std::int64_t wire = 0;
    more = true;
    while (more) {
        const std::string piece = Base64EncodeStreamPiece(b64In, more);
        check(piece.size() <= 2026);
        // Counts each piece plus 2 bytes for a line end, which Base64EncodedSize must match for
        // any non-empty input.
        wire += static_cast<std::int64_t>(piece.size()) + 2;
        for (char c : piece)
            if (c != '\r' && c != '\n')
                b64.push_back(c);
    }
    check(Base64Decode(b64) == data);
    check(data.empty() || Base64EncodedSize(static_cast<std::int64_t>(data.size())) == wire);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    // The first byte picks one of six paths and the second picks the code page.
    const int what = in.byte() % 6;
    const std::uint32_t cp = kCodePages[in.byte() % std::size(kCodePages)];
    switch (what) {
    case 0: {
        // Parameters are read from a copy of the input, while the original skips a fixed block, so
        // the text stays the same whatever the parameter bytes are. fuzzWrap reads at most 16 of
        // these 24 bytes and fuzzText at most 11.
        Input params = in;
        for (int i = 0; i < 24; ++i)
            in.byte(); // parameters come from the front
        fuzzWrap(params, in.rest(), cp);
        break;
    }
    case 1: {
        Input params = in;
        for (int i = 0; i < 24; ++i)
            in.byte();
        fuzzText(params, in.rest(), cp);
        break;
    }
    case 2: {
        Input params = in;
        // fuzzHeader reads 4 of these 8 bytes.
        for (int i = 0; i < 8; ++i)
            in.byte();
        fuzzHeader(params, in.rest(), cp);
        break;
    }
    case 3: fuzzStreams(in.rest()); break;
    case 4: {
        Input params = in;
        // fuzzHeaderLines reads exactly these 5 bytes.
        for (int i = 0; i < 5; ++i)
            in.byte();
        fuzzHeaderLines(params, in.rest());
        break;
    }
    default: {
        const std::string text = in.rest();
        ToCharsetBytes(text, cp);
        CodePageToUtf8(text, cp);
        // The empty loop walks the text one character at a time using CharByteLength, and it ends
        // only if each step is at least 1.
        for (std::size_t i = 0; i < text.size(); i += CharByteLength(text, i, cp)) {
        }
        break;
    }
    }
    return 0;
}
