// Code pages over glibc iconv. iconv is used without //TRANSLIT: glibc's transliteration
// depends on the locale (the C locale turns ő into "?", others into "o") and writes
// several characters for one ("EUR" for the euro sign), while mail text needs one
// character for one. A character the target lacks stops iconv, and the best-fit table
// below supplies the letter with one accent less until the target has it, else "?".
#include "platform/text/CodePage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace postrix {
namespace {

struct CodePageName {
    std::uint32_t codePage;
    std::string_view iconvName;
};

// The code pages that mail charsets name, and a few more that a locale may use.
// clang-format off
constexpr CodePageName kCodePages[] = {
    {65001, "UTF-8"}, {65000, "UTF-7"}, {1200, "UTF-16LE"}, {1201, "UTF-16BE"},
    {12000, "UTF-32LE"}, {12001, "UTF-32BE"},
    {1250, "CP1250"}, {1251, "CP1251"}, {1252, "CP1252"}, {1253, "CP1253"}, {1254, "CP1254"},
    {1255, "CP1255"}, {1256, "CP1256"}, {1257, "CP1257"}, {1258, "CP1258"}, {874, "CP874"},
    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    // Logical-order Hebrew has the same bytes as ISO-8859-8; ASMO-708 is ISO-8859-6.
    {38598, "ISO-8859-8"}, {708, "ISO-8859-6"},
    {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP"}, {50222, "ISO-2022-JP-2"},
    {50225, "ISO-2022-KR"}, {50227, "ISO-2022-CN"}, {50229, "ISO-2022-CN"},
    {51932, "EUC-JP"}, {20936, "GB2312"}, {936, "CP936"}, {54936, "GB18030"}, {51936, "EUC-CN"},
    {20866, "KOI8-R"}, {21866, "KOI8-U"}, {932, "CP932"}, {950, "CP950"}, {949, "CP949"},
    {51949, "EUC-KR"}, {1361, "JOHAB"},
    {37, "IBM037"}, {437, "IBM437"}, {500, "IBM500"}, {737, "CP737"}, {775, "CP775"},
    {850, "IBM850"}, {852, "IBM852"}, {855, "IBM855"}, {857, "IBM857"}, {858, "IBM858"},
    {860, "IBM860"}, {861, "IBM861"}, {862, "IBM862"}, {863, "IBM863"}, {864, "IBM864"},
    {865, "IBM865"}, {866, "IBM866"}, {869, "IBM869"}, {870, "IBM870"}, {875, "IBM875"},
    {1026, "IBM1026"}, {1047, "IBM1047"}, {1140, "IBM1140"}, {1141, "IBM1141"},
    {1142, "IBM1142"}, {1143, "IBM1143"}, {1144, "IBM1144"}, {1145, "IBM1145"},
    {1146, "IBM1146"}, {1147, "IBM1147"}, {1148, "IBM1148"}, {1149, "IBM1149"},
    {10000, "MACINTOSH"}, {10007, "MAC-CYRILLIC"}, {20127, "ANSI_X3.4-1968"},
    {20261, "T.61-8BIT"},
};
// clang-format on

// Locale codeset names that differ from the iconv names above.
// clang-format off
constexpr CodePageName kCodesetAliases[] = {
    {20127, "ASCII"}, {20127, "USASCII"}, {936, "GB2312"}, {936, "GBK"}, {950, "BIG5"},
    {932, "SJIS"}, {932, "SHIFTJIS"}, {874, "TIS620"}, {20866, "KOI8R"}, {21866, "KOI8U"},
    {28591, "LATIN1"}, {65001, "UTF8"},
};
// clang-format on

// clang-format off
constexpr std::pair<char16_t, char16_t> kBestFit[] = {
#include "platform/text/CodePageBestFit.inc"
};
// clang-format on
static_assert(std::ranges::is_sorted(kBestFit, {}, &std::pair<char16_t, char16_t>::first));

constexpr char32_t kReplacement = 0xFFFD;

std::string normalizeCodeset(std::string_view name)
{
    std::string out;
    for (char c : name) {
        if (c == '-' || c == '_' || c == ' ' || c == '.')
            continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

std::uint32_t localeCodePage()
{
    // The environment's locale, whether or not the program called setlocale.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t{});
    if (loc == locale_t{})
        return kCodePageAscii;
    const std::uint32_t cp = CodePageFromCodeset(nl_langinfo_l(CODESET, loc));
    freelocale(loc);
    return cp == 0 ? kCodePageAscii : cp;
}

std::optional<std::uint32_t>& pinnedCodePage()
{
    static std::optional<std::uint32_t> pinned;
    return pinned;
}

// ---- UTF-8 decoding shared by the converters ----

// Decodes the character at s[pos]; returns its length, or 0 for a malformed sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, std::size_t pos, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        min = 0x80;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        min = 0x800;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        min = 0x10000;
        cp = b0 & 0x07;
    } else
        return 0;
    if (pos + len > s.size())
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isValidUtf8(std::string_view s)
{
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

char32_t bestFitOf(char32_t cp)
{
    const auto it = std::ranges::lower_bound(kBestFit, cp, {}, [](const auto& p) { return char32_t{p.first}; });
    return it != std::end(kBestFit) && it->first == cp ? it->second : 0;
}

// ---- iconv ----

// Conversion output that grows geometrically and is cut to size once at the end: a
// conversion that stops at every substituted character must stay linear in its input.
class OutBuffer {
public:
    explicit OutBuffer(std::size_t expected) : buf_(std::max<std::size_t>(expected, 32), '\0') {}
    char* end() { return buf_.data() + used_; }
    std::size_t room() const { return buf_.size() - used_; }
    void grow() { buf_.resize(buf_.size() * 2); }
    void advance(std::size_t n) { used_ += n; }
    void append(std::string_view s)
    {
        while (room() < s.size())
            grow();
        std::memcpy(end(), s.data(), s.size());
        used_ += s.size();
    }
    std::string take() &&
    {
        buf_.resize(used_);
        return std::move(buf_);
    }

private:
    std::string buf_;
    std::size_t used_ = 0;
};

struct Iconv {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);

    Iconv(std::string_view to, std::string_view from)
        : cd(iconv_open(std::string(to).c_str(), std::string(from).c_str()))
    {
    }
    ~Iconv()
    {
        if (isOpen())
            iconv_close(cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool isOpen() const { return cd != reinterpret_cast<iconv_t>(-1); }
    void reset() { iconv(cd, nullptr, nullptr, nullptr, nullptr); }

    // Converts as much as possible of `in` onto the end of `out`; returns errno (0 when all
    // of it was converted). `in` is advanced past what was converted.
    int convert(std::string_view& in, OutBuffer& out)
    {
        for (;;) {
            char* src = const_cast<char*>(in.data());
            std::size_t srcLeft = in.size();
            char* const start = out.end();
            char* dst = start;
            std::size_t dstLeft = out.room();
            const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
            const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
            out.advance(static_cast<std::size_t>(dst - start));
            in.remove_prefix(in.size() - srcLeft);
            if (err != E2BIG)
                return err;
            out.grow();
        }
    }

    // Writes the sequence that returns a stateful encoding to its initial state.
    void flush(OutBuffer& out)
    {
        char buf[16];
        char* dst = buf;
        std::size_t dstLeft = sizeof buf;
        iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        out.append(std::string_view(buf, static_cast<std::size_t>(dst - buf)));
    }
};

} // namespace

// ---- system code page and names ----

std::uint32_t SystemCodePage()
{
    if (pinnedCodePage())
        return *pinnedCodePage();
    static const std::uint32_t fromLocale = localeCodePage();
    return fromLocale;
}

void PinSystemCodePage(std::optional<std::uint32_t> codePage) { pinnedCodePage() = codePage; }

std::uint32_t CodePageFromCodeset(std::string_view codeset)
{
    const std::string wanted = normalizeCodeset(codeset);
    if (wanted.empty())
        return 0;
    for (const auto& a : kCodesetAliases)
        if (a.iconvName == wanted)
            return a.codePage;
    for (const auto& c : kCodePages)
        if (normalizeCodeset(c.iconvName) == wanted)
            return c.codePage;
    return 0;
}

std::string_view IconvNameOfCodePage(std::uint32_t codePage)
{
    for (const auto& c : kCodePages)
        if (c.codePage == codePage)
            return c.iconvName;
    return {};
}

bool IsCodePageAvailable(std::uint32_t codePage)
{
    thread_local std::unordered_map<std::uint32_t, bool> known;
    if (const auto it = known.find(codePage); it != known.end())
        return it->second;
    const std::string_view name = IconvNameOfCodePage(codePage);
    const bool ok = !name.empty() && Iconv(name, "UTF-8").isOpen() && Iconv("UTF-8", name).isOpen();
    known.emplace(codePage, ok);
    return ok;
}

std::size_t CharByteLength(std::string_view s, std::size_t pos, std::uint32_t codePage)
{
    if (pos >= s.size())
        return 1;
    if (codePage == 0)
        codePage = SystemCodePage();
    const auto b = static_cast<unsigned char>(s[pos]);
    std::size_t n = 1;
    switch (codePage) {
    case kCodePageUtf8: n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; break;
    case 932: // Shift_JIS
        n = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? 2 : 1;
        break;
    case 936:
    case 949:
    case 950:
    case 1361:
    case 20936:
    case 51936:
    case 51949: n = b >= 0x81 && b <= 0xFE ? 2 : 1; break;
    case 51932: // EUC-JP: SS2 kana take 2 bytes, SS3 JIS X 0212 3
        n = b == 0x8F ? 3 : b == 0x8E || (b >= 0xA1 && b <= 0xFE) ? 2 : 1;
        break;
    case 54936: // GB18030: 2 bytes, or 4 when the second is a digit
        if (b >= 0x81 && b <= 0xFE)
            n = pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9' ? 4 : 2;
        break;
    case 1200:
    case 1201: {
        n = 2;
        if (pos + 1 < s.size()) {
            const auto hi = static_cast<unsigned char>(codePage == 1200 ? s[pos + 1] : s[pos]);
            if (hi >= 0xD8 && hi <= 0xDB)
                n = 4;
        }
        break;
    }
    case 12000:
    case 12001: n = 4; break;
    default: break;
    }
    return std::min(n, s.size() - pos);
}

// ---- UTF-8 / UTF-16 ----

std::u16string Utf8ToUtf16(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    char32_t cp;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t n = decodeUtf8(utf8, i, cp);
        if (n == 0) {
            cp = kReplacement;
            n = 1;
        }
        i += n;
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        appendUtf8(out, cp);
    }
    return out;
}

// ---- conversion to a code page ----

struct CodePageConverter::Handle {
    Iconv toTarget;
    std::string question; // "?" in the target code page
    // For a single-byte code page: the byte of every BMP character it has, -1 for none.
    // Looking characters up here is many times faster than letting iconv stop at every
    // character that needs a best fit.
    std::vector<std::int16_t> byteOf;

    explicit Handle(std::string_view name) : toTarget(name, "UTF-8")
    {
        if (!toTarget.isOpen())
            return;
        std::string_view q = "?";
        OutBuffer out(4);
        toTarget.convert(q, out);
        toTarget.flush(out);
        question = std::move(out).take();
        buildSingleByteTable(name);
    }

    // Decodes each of the 256 bytes alone; a byte that starts a longer sequence or only
    // shifts state shows that the code page is not single-byte, and no table is kept.
    void buildSingleByteTable(std::string_view name)
    {
        Iconv decoder("UTF-8", name);
        if (!decoder.isOpen())
            return;
        std::vector<std::int16_t> table(0x10000, -1);
        for (int b = 255; b >= 0; --b) { // the lowest byte wins for a character met twice
            const char byte = static_cast<char>(b);
            std::string_view in(&byte, 1);
            OutBuffer out(8);
            decoder.reset();
            const int err = decoder.convert(in, out);
            if (err == EINVAL)
                return;
            if (err != 0)
                continue;
            const std::string utf8 = std::move(out).take();
            char32_t cp;
            if (utf8.empty())
                return;
            if (decodeUtf8(utf8, 0, cp) == utf8.size() && cp < 0x10000)
                table[cp] = static_cast<std::int16_t>(b);
        }
        byteOf = std::move(table);
    }

    int lookup(char32_t cp) const { return cp < byteOf.size() ? byteOf[cp] : -1; }

    std::string fromUtf8SingleByte(std::string_view utf8) const
    {
        std::string out;
        out.reserve(utf8.size());
        char32_t cp;
        for (std::size_t i = 0; i < utf8.size();) {
            const auto b = static_cast<unsigned char>(utf8[i]);
            if (b < 0x80 && byteOf[b] >= 0) {
                out.push_back(static_cast<char>(byteOf[b]));
                ++i;
                continue;
            }
            const std::size_t n = decodeUtf8(utf8, i, cp);
            i += n == 0 ? 1 : n;
            int byte = n == 0 ? -1 : lookup(cp);
            for (char32_t fit = n == 0 ? 0 : bestFitOf(cp); byte < 0 && fit != 0; fit = bestFitOf(fit))
                byte = lookup(fit);
            if (byte >= 0)
                out.push_back(static_cast<char>(byte));
            else
                out += question;
        }
        return out;
    }
};

CodePageConverter::CodePageConverter(std::uint32_t codePage) : codePage_(codePage)
{
    const std::string_view name = IconvNameOfCodePage(codePage);
    if (!name.empty())
        handle_ = std::make_unique<Handle>(name);
}

CodePageConverter::~CodePageConverter() = default;
CodePageConverter::CodePageConverter(CodePageConverter&&) noexcept = default;
CodePageConverter& CodePageConverter::operator=(CodePageConverter&&) noexcept = default;

bool CodePageConverter::isOpen() const { return handle_ && handle_->toTarget.isOpen(); }

std::string CodePageConverter::fromUtf8(std::string_view utf8)
{
    std::string out;
    if (utf8.empty())
        return out;
    if (codePage_ == kCodePageUtf8 && isValidUtf8(utf8))
        return std::string(utf8);
    if (!isOpen()) {
        // No converter: keep what every code page here shares, ASCII.
        char32_t cp;
        for (std::size_t i = 0; i < utf8.size();) {
            const std::size_t n = decodeUtf8(utf8, i, cp);
            out.push_back(n != 0 && cp < 0x80 ? static_cast<char>(cp) : '?');
            i += n == 0 ? 1 : n;
        }
        return out;
    }
    if (!handle_->byteOf.empty())
        return handle_->fromUtf8SingleByte(utf8);
    Iconv& cd = handle_->toTarget;
    cd.reset();
    OutBuffer buf(utf8.size() + 16);
    std::string_view in = utf8;
    while (cd.convert(in, buf) != 0 && !in.empty()) {
        // The character at the front is malformed or missing from the target: write its
        // best fit, keeping the shift state the run has reached.
        char32_t cp;
        const std::size_t n = decodeUtf8(in, 0, cp);
        in.remove_prefix(n == 0 ? 1 : n);
        bool written = false;
        for (char32_t fit = n == 0 ? 0 : bestFitOf(cp); fit != 0 && !written; fit = bestFitOf(fit)) {
            std::string one;
            appendUtf8(one, fit);
            std::string_view oneIn = one;
            written = cd.convert(oneIn, buf) == 0;
        }
        if (!written) {
            std::string_view q = "?";
            if (cd.convert(q, buf) != 0)
                buf.append(handle_->question);
        }
    }
    cd.flush(buf);
    return std::move(buf).take();
}

std::string CodePageConverter::fromUtf16(std::u16string_view utf16) { return fromUtf8(Utf16ToUtf8(utf16)); }

namespace {

CodePageConverter& cachedConverter(std::uint32_t codePage)
{
    thread_local std::unordered_map<std::uint32_t, CodePageConverter> converters;
    auto it = converters.find(codePage);
    if (it == converters.end())
        it = converters.emplace(codePage, CodePageConverter(codePage)).first;
    return it->second;
}

} // namespace

std::string Utf8ToCodePage(std::string_view utf8, std::uint32_t codePage)
{
    return cachedConverter(codePage).fromUtf8(utf8);
}

std::string Utf16ToCodePage(std::u16string_view utf16, std::uint32_t codePage)
{
    return cachedConverter(codePage).fromUtf8(Utf16ToUtf8(utf16));
}

std::string CodePageToUtf8(std::string_view bytes, std::uint32_t codePage)
{
    std::string out;
    if (bytes.empty())
        return out;
    const std::string_view name = IconvNameOfCodePage(codePage);
    thread_local std::unordered_map<std::uint32_t, std::unique_ptr<Iconv>> decoders;
    auto& slot = decoders[codePage];
    if (!slot && !name.empty())
        slot = std::make_unique<Iconv>("UTF-8", name);
    if (!slot || !slot->isOpen()) {
        for (char c : bytes)
            appendUtf8(out, static_cast<unsigned char>(c) < 0x80 ? static_cast<unsigned char>(c) : kReplacement);
        return out;
    }
    Iconv& cd = *slot;
    cd.reset();
    OutBuffer buf(bytes.size() * 2 + 16);
    std::string_view in = bytes;
    while (cd.convert(in, buf) != 0 && !in.empty()) {
        buf.append("\xEF\xBF\xBD"); // U+FFFD
        in.remove_prefix(1);
    }
    return std::move(buf).take();
}

} // namespace postrix
