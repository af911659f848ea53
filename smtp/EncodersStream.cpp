// The attachment encoders: each call reads the next part of the stream and returns one
// bounded piece. They read through the stream's buffer directly: the stream's own state
// flags are left alone, and an exception thrown by the buffer (a read error) reaches the
// caller unchanged.
#include "smtp/Encoders.h"

#include "smtp/Base64.h"

#include <array>
#include <istream>

namespace postrix {
namespace {

constexpr std::size_t kTextLineMax = 1022;
constexpr std::size_t kQpLineFill = 73;      // a line stops growing here; "=XX" and "=" make 76
constexpr std::size_t kBase64LineBytes = 57; // 76 characters
constexpr std::size_t kBase64PieceLines = 26;
constexpr std::size_t kBase64PieceBytes = kBase64LineBytes * kBase64PieceLines; // 1482
constexpr int kEof = std::char_traits<char>::eof();

std::streambuf& bufferOf(std::istream& stream)
{
    std::streambuf* sb = stream.rdbuf();
    if (sb == nullptr)
        throw std::ios_base::failure("Stream has no buffer");
    return *sb;
}

} // namespace

std::string ReadTextLineFromStream(std::istream& stream, bool& More)
{
    std::streambuf& sb = bufferOf(stream);
    std::string line;
    for (int c = sb.sgetc(); c != kEof; c = sb.sgetc()) {
        if (c == '\r') {
            sb.sbumpc();
            continue;
        }
        if (c == '\n') {
            sb.sbumpc();
            break;
        }
        if (line.size() == kTextLineMax)
            break; // the byte starts the next line
        line.push_back(static_cast<char>(sb.sbumpc()));
    }
    More = sb.sgetc() != kEof;
    return line;
}

std::string QpEncodeStreamLine(std::istream& stream, bool& More)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::streambuf& sb = bufferOf(stream);
    std::string line;
    line.reserve(kQpLineFill + 4);
    // More follows the last read: a line that filled up reports more even at the end of
    // the stream, and the next call then returns an empty line.
    More = false;
    while (line.size() < kQpLineFill) {
        const int c = sb.sbumpc();
        if (c == kEof) {
            More = false;
            break;
        }
        More = true;
        if (c >= 32 && c <= 126 && c != '.' && c != '=') {
            line.push_back(static_cast<char>(c));
        } else {
            line.push_back('=');
            line.push_back(kHex[c >> 4]);
            line.push_back(kHex[c & 15]);
        }
    }
    if (!line.empty())
        line.push_back('=');
    return line;
}

std::string Base64EncodeStreamPiece(std::istream& stream, bool& More)
{
    std::streambuf& sb = bufferOf(stream);
    std::array<unsigned char, kBase64PieceBytes> in;
    const auto got = static_cast<std::size_t>(sb.sgetn(reinterpret_cast<char*>(in.data()), in.size()));
    std::string piece(Base64LinesLength(got, 76), '\0');
    Base64EncodeLines(in.data(), got, 76, piece.data());
    More = got == in.size() && sb.sgetc() != kEof;
    return piece;
}

std::int64_t Base64EncodedSize(std::int64_t n)
{
    if (n <= 0)
        return 0;
    const std::int64_t chars = (n + 2) / 3 * 4;
    return chars + 2 * ((chars + 75) / 76);
}

} // namespace postrix
