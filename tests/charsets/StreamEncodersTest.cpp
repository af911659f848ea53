// The attachment encoders over in-memory streams and over a buffered file stream, the
// way the attachment composer opens files.
#include "smtp/Encoders.h"

#include "DecodeHelpers.h"
#include "support/ScratchDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace postrix {
namespace {

using Reader = std::string (*)(std::istream&, bool&);

// One reader call: the text it returned and the more flag it left, which is false only on the call
// that reached the end.
struct Piece {
    std::string text;
    bool more;
};

// Calls the reader until it clears more, so even empty input yields one piece; the 100000 cap
// turns a reader that never clears the flag into a test failure instead of an endless loop.
std::vector<Piece> readAll(std::istream& in, Reader read)
{
    std::vector<Piece> pieces;
    bool more = true;
    while (more) {
        std::string text = read(in, more);
        pieces.push_back({std::move(text), more});
        if (pieces.size() > 100000) {
            ADD_FAILURE() << "no end";
            break;
        }
    }
    return pieces;
}

std::vector<Piece> readAll(const std::string& data, Reader read)
{
    std::istringstream in(data);
    return readAll(in, read);
}

// A file opened the way attachments are: read-only, 4096-byte buffer.
class TempFile {
public:
    // The buffer is set before open because a file buffer may ignore one handed to it after I/O
    // has begun; scratch_ and buffer_ are declared before stream_, so the stream is destroyed, and
    // closed, before either of them.
    explicit TempFile(const std::string& data)
    {
        stream_.rdbuf()->pubsetbuf(buffer_, sizeof buffer_);
        stream_.open(scratch_.write("attachment.bin", data), std::ios::binary);
    }
    std::istream& stream() { return stream_; }

private:
    testenv::ScratchDir scratch_{"postrix-att"};
    char buffer_[4096];
    std::ifstream stream_;
};

TEST(ReadTextLineFromStream, LinesEndAtLfDropCrAndSplitAt1022)
{
    auto pieces = readAll(std::string("a\r\nb"), ReadTextLineFromStream);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].text, "a");
    EXPECT_TRUE(pieces[0].more);
    EXPECT_EQ(pieces[1].text, "b");
    EXPECT_FALSE(pieces[1].more);

    // 3000 bytes with no LF split into 1022 + 1022 + 956.
    pieces = readAll(std::string(3000, 'x'), ReadTextLineFromStream);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].text.size(), 1022u);
    EXPECT_EQ(pieces[1].text.size(), 1022u);
    EXPECT_EQ(pieces[2].text.size(), 956u);

    // A CR anywhere is dropped; a line of exactly 1022 bytes ends at its own LF.
    pieces = readAll(std::string(1022, 'y') + "\r\r\nz\rz\n", ReadTextLineFromStream);
    // Both CRs of the CR CR LF are dropped, so the y line ends at its LF, and the final LF at end
    // of input adds no empty third piece.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].text, std::string(1022, 'y'));
    EXPECT_EQ(pieces[1].text, "zz");
    EXPECT_FALSE(pieces[1].more);

    // Empty input still gives one piece, and it is empty.
    pieces = readAll(std::string(), ReadTextLineFromStream);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].text, "");
}

TEST(QpEncodeStreamLine, EncodesDotsAndLineBreaks)
{
    // The dot, CR and LF are all encoded, and the piece ends in a soft break even though it is the
    // last one.
    auto pieces = readAll(std::string(".\r\n"), QpEncodeStreamLine);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].text, "=2E=0D=0A=");
    EXPECT_FALSE(pieces[0].more);

    // '=', 0x7F and 0xFF are encoded while the blank and ~ stay literal.
    pieces = readAll(std::string("a=b ~\x7F\xFF"), QpEncodeStreamLine);
    EXPECT_EQ(pieces[0].text, "a=3Db ~=7F=FF=");
}

TEST(StreamEncoders, RandomFilesRoundTripWithinLineLimits)
{
    std::mt19937 rng(1482);
    // 57 bytes fill one 76-character base64 line, and 1482 = 26 × 57 bytes fill one 2026-character
    // piece (26 lines of 76 plus 25 CR LFs), so the fixed sizes sit on and around those edges.
    std::vector<std::size_t> sizes = {0, 1, 2, 3, 56, 57, 58, 72, 73, 74, 1481, 1482, 1483, 2964, 2965};
    for (int i = 0; i < 40; ++i)
        sizes.push_back(rng() % 9000);
    for (std::size_t n : sizes) {
        // Odd sizes get random bytes, even sizes all dots, so dot encoding is tried at many
        // lengths.
        const std::string data = n % 2 ? testing::randomBytes(rng, n) : std::string(n, '.');

        // The lines as the body carries them: the CR LF after the last one belongs to the
        // boundary that follows.
        std::string qp;
        for (const Piece& p : readAll(data, QpEncodeStreamLine)) {
            ASSERT_LE(p.text.size(), 76u);
            // Each piece ends in "=", so every CR LF join decodes as a soft break and the trailing
            // "=" at the very end is dropped.
            qp += (qp.empty() ? "" : "\r\n") + p.text;
        }
        EXPECT_EQ(testing::qpDecode(qp), data) << n;

        const auto pieces = readAll(data, Base64EncodeStreamPiece);
        std::string b64;
        std::int64_t wire = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string& t = pieces[i].text;
            ASSERT_LE(t.size(), 2026u);
            ASSERT_FALSE(t.ends_with("\r\n"));
            if (i + 1 < pieces.size()) {
                EXPECT_EQ(t.size(), 2026u);
            }
            EXPECT_EQ(pieces[i].more, i + 1 < pieces.size());
            std::size_t pos = 0;
            // Using <= lets the text after the last CR LF, and an empty piece, be checked as a
            // line too.
            while (pos <= t.size()) {
                const std::size_t eol = std::min(t.find("\r\n", pos), t.size());
                EXPECT_LE(eol - pos, 76u);
                b64 += t.substr(pos, eol - pos);
                pos = eol + 2;
            }
            wire += static_cast<std::int64_t>(t.size()) + 2; // each piece goes out with CR LF
        }
        EXPECT_EQ(testing::base64DecodeOpenSsl(b64), data) << n;
        // The size calculation counts the same bytes (an empty file sends one empty line).
        EXPECT_EQ(n == 0 ? 2 : Base64EncodedSize(static_cast<std::int64_t>(n)), wire) << n;

        for (const Piece& p : readAll(data, ReadTextLineFromStream))
            EXPECT_LE(p.text.size(), 1022u);
    }
}

TEST(StreamEncoders, BufferedFileStreamGivesTheSamePieces)
{
    std::mt19937 rng(4096);
    const std::string data = testing::randomBytes(rng, 10000);
    // 10000 random bytes span several refills of the 4096-byte buffer, so any dependence on how
    // the stream delivers its data shows up as a difference from the in-memory run.
    for (Reader read : {Reader{ReadTextLineFromStream}, Reader{QpEncodeStreamLine}, Reader{Base64EncodeStreamPiece}}) {
        TempFile file(data);
        const auto fromFile = readAll(file.stream(), read);
        const auto fromMemory = readAll(data, read);
        ASSERT_EQ(fromFile.size(), fromMemory.size());
        for (std::size_t i = 0; i < fromFile.size(); ++i) {
            EXPECT_EQ(fromFile[i].text, fromMemory[i].text);
            EXPECT_EQ(fromFile[i].more, fromMemory[i].more);
        }
    }
}

TEST(StreamEncoders, ReadErrorsReachTheCaller)
{
    // Every read through this buffer throws std::ios_base::failure; each encoder is expected to
    // let it reach the caller rather than report an end of data.
    struct FailingBuffer : std::streambuf {
        int_type underflow() override { throw std::ios_base::failure("disk gone"); }
    } buffer;
    std::istream in(&buffer);
    bool more = true;
    EXPECT_THROW(Base64EncodeStreamPiece(in, more), std::ios_base::failure);
    EXPECT_THROW(QpEncodeStreamLine(in, more), std::ios_base::failure);
    EXPECT_THROW(ReadTextLineFromStream(in, more), std::ios_base::failure);
}

TEST(Base64EncodedSize, CountsLinesWithTheirLineBreaks)
{
    struct Case {
        std::int64_t n, size;
    };
    // Worked sizes: 1 byte is one 4-character line plus CR LF = 6; 58 bytes are 76+2 plus 4+2 =
    // 84; 2^32 bytes are 75350303 full lines of 78 plus 36+2 for the last 25 bytes = 5877323672,
    // past 32 bits; zero and negative sizes give 0.
    for (const auto& c : std::initializer_list<Case>{
             {0, 0}, {-5, 0}, {1, 6}, {57, 78}, {58, 84}, {1482, 2028}, {1483, 2034}, {1LL << 32, 5877323672}})
        EXPECT_EQ(Base64EncodedSize(c.n), c.size) << c.n;
}

} // namespace
} // namespace postrix
