// Throughput of the MIME encoders in MB/s: the attachment base64 encoder over an
// in-memory stream beside OpenSSL's EVP_EncodeBlock on the same buffer, the body's
// quoted-printable encoder and the charset conversion over long text. Each runs at 1 MB
// and 64 MB: equal MB/s at both sizes shows that nothing grows faster than the input.
#include "platform/text/CodePage.h"
#include "smtp/Charsets.h"
#include "smtp/Encoders.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <istream>
#include <random>
#include <string>

namespace {

using namespace postrix;

constexpr std::int64_t kMB = 1 << 20;

const std::string& randomBuffer(std::size_t size)
{
    static std::string buffer;
    if (buffer.size() < size) {
        std::mt19937_64 rng(64);
        buffer.resize(size);
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(buffer.data() + i, &v, 8);
        }
    }
    return buffer;
}

// Hungarian text in UTF-8, repeated to the size asked for (in UTF-8 bytes).
std::string hungarianText(std::size_t size)
{
    const std::string sentence = "Árvíztűrő tükörfúrógép: a szivattyú 3. fokozata 14:05-kor leállt, nyomás 2,4 bar. ";
    std::string text;
    text.reserve(size + sentence.size());
    while (text.size() < size)
        text += sentence;
    text.resize(size);
    // Never end inside a character.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0)
        text.pop_back();
    return text;
}

// A read-only stream over a buffer, the way an attachment file stream reads.
class MemoryStream : public std::istream {
public:
    explicit MemoryStream(const std::string& data) : std::istream(&buf_) { reset(data); }
    void reset(const std::string& data)
    {
        char* p = const_cast<char*>(data.data());
        buf_.set(p, p + data.size());
        clear();
    }

private:
    struct Buf : std::streambuf {
        void set(char* b, char* e) { setg(b, b, e); }
    } buf_;
};

void BM_Base64EncodeStreamPiece(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string data = randomBuffer(size).substr(0, size);
    MemoryStream in(data);
    for (auto _ : state) {
        in.reset(data);
        bool more = true;
        while (more)
            benchmark::DoNotOptimize(Base64EncodeStreamPiece(in, more));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_EVP_EncodeBlock(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::string data = randomBuffer(size).substr(0, size);
    std::string out((size + 2) / 3 * 4 + 1, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(size)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_QpEncodePiece(benchmark::State& state)
{
    const std::string text = ToCharsetBytes(hungarianText(static_cast<std::size_t>(state.range(0))), 28591);
    for (auto _ : state) {
        std::size_t index = 1;
        while (index <= text.size())
            benchmark::DoNotOptimize(QpEncodePiece(text, 75, ByteSet{}, false, 28591, true, index, false));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ToCharsetBytes(benchmark::State& state)
{
    const std::string text = hungarianText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ToCharsetBytes(text, 28591));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(kMB)->Arg(64 * kMB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_Base64EncodeStreamPiece)->Apply(sizes);
BENCHMARK(BM_EVP_EncodeBlock)->Apply(sizes);
BENCHMARK(BM_QpEncodePiece)->Apply(sizes);
BENCHMARK(BM_ToCharsetBytes)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
