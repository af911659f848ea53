// Composition benchmark: a message with one large attachment (20 MB and 200 MB side by
// side) sent by the client to an SMTP sink on loopback, reporting throughput and the
// client's peak RSS, against `openssl base64` piped to the same sink; and CalcMsgSize on
// a 1 GB sparse file, which must not read the file. Each measurement runs in a child
// process of its own so that its peak RSS is its own.
//
// Usage: bench_compose [--sizes 20,200] [--runs 3] [--out FILE]
// Each measurement is the best of --runs runs (the machine is shared); the peak RSS is
// the highest seen.
#include "smtp/SmtpClient.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Adds user and system time with their microseconds. With RUSAGE_CHILDREN it counts only children
// already waited for, so openssl is included once pclose has returned.
double cpuSeconds(int who = RUSAGE_SELF)
{
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is the process's high-water mark in kilobytes on Linux, so reading it at the end of a
// child gives that child's peak.
long peakRssKb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// ---- the sink: a minimal SMTP server that counts the DATA bytes ----

class Sink {
public:
    // Binds loopback with port 0 so the kernel picks a free port, which getsockname reads back.
    // The accept thread starts only after port_ is set.
    Sink()
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0)
            throw std::runtime_error("sink: cannot listen");
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink()
    {
        // Shutting the listening socket down wakes the blocked accept, which then fails and ends
        // run(), so the join can return.
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    int port() const { return port_; }
    std::uint64_t lastDataBytes() const { return lastData_; }

private:
    // Serves one connection at a time, in order. The driver starts each child only after the
    // previous one has ended, so no child waits on another.
    void run()
    {
        while (!stop_) {
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            serve(fd);
            ::close(fd);
        }
    }

    static void say(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

    // Every line other than DATA or QUIT gets 250, so HELO, MAIL and RCPT succeed unchecked. Bytes
    // that follow a line in the same read stay in `commands`; those after DATA go straight to the
    // data counter.
    void serve(int fd)
    {
        say(fd, "220 sink ready\r\n");
        std::string commands;
        std::vector<char> chunk(1 << 16);
        bool inData = false;
        std::uint64_t dataBytes = 0;
        std::string tail; // the last bytes of the data, for a marker split between reads
        static constexpr std::string_view kEnd = "\r\n.\r\n";
        // Counts data bytes until the end marker; returns how many were consumed.
        auto feedData = [&](const char* p, std::size_t n) -> std::size_t {
            std::size_t end = std::string::npos;
            // The marker may straddle two reads. tail keeps the last four data bytes and is joined
            // to the first four of this read. With tail "\r\n" and a read starting ".\r\n", edge
            // is "\r\n.\r\n", hit is 0, and end = 0 + 5 - 2 = 3 bytes of this read consumed.
            const std::string edge = tail + std::string(p, std::min<std::size_t>(n, kEnd.size() - 1));
            if (const auto hit = edge.find(kEnd); hit != std::string::npos)
                end = hit + kEnd.size() - tail.size();
            else if (const void* m = memmem(p, n, kEnd.data(), kEnd.size()))
                end = static_cast<std::size_t>(static_cast<const char*>(m) - p) + kEnd.size();
            if (end == std::string::npos) {
                dataBytes += n;
                // With no marker found, the new tail is the last four bytes of this read when it
                // has four. Otherwise the old tail plus this read is trimmed to four.
                tail = n >= kEnd.size() - 1 ? std::string(p + n - (kEnd.size() - 1), kEnd.size() - 1)
                                            : (tail + std::string(p, n)).substr(0);
                if (tail.size() > kEnd.size() - 1)
                    tail.erase(0, tail.size() - (kEnd.size() - 1));
                return n;
            }
            // The count now ends with the whole marker; removing ".\r\n" keeps the CRLF that ends
            // the last data line.
            dataBytes += end;
            lastData_ = dataBytes - 3; // the "." line is not data
            // lastData_ is stored before this reply goes out, so by the time the client sees 250
            // the count is already set.
            say(fd, "250 queued\r\n");
            inData = false;
            return end;
        };
        for (;;) {
            const ssize_t got = ::read(fd, chunk.data(), chunk.size());
            if (got <= 0)
                return;
            const char* p = chunk.data();
            std::size_t n = static_cast<std::size_t>(got);
            // Data is consumed first; anything after the marker in the same read, such as QUIT,
            // falls through to the command parser.
            if (inData) {
                const std::size_t used = feedData(p, n);
                p += used;
                n -= used;
            }
            commands.append(p, n);
            std::size_t eol;
            // Parsing stops as soon as DATA begins, so later buffered bytes are counted as data
            // rather than read as commands.
            while (!inData && (eol = commands.find("\r\n")) != std::string::npos) {
                const std::string line = commands.substr(0, eol);
                commands.erase(0, eol + 2);
                // rfind with position 0 is a prefix test: "DATA" matches only at the start of the
                // line.
                if (line.rfind("DATA", 0) == 0) {
                    say(fd, "354 go ahead\r\n");
                    inData = true;
                    dataBytes = 0;
                    tail = "\r\n"; // data that is empty ends at once
                    const std::size_t used = feedData(commands.data(), commands.size());
                    commands.erase(0, used);
                } else if (line.rfind("QUIT", 0) == 0) {
                    say(fd, "221 bye\r\n");
                    return;
                } else {
                    say(fd, "250 ok\r\n");
                }
            }
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Both are atomic because the sink thread writes them while the main thread reads them.
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> lastData_{0};
};

// ---- children ----

int childSend(int port, const std::string& file)
{
    int argc = 1;
    char name[] = "compose_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    postrix::TSyncSmtpCli c;
    c.Host = "127.0.0.1";
    c.Port = std::to_string(port);
    c.FromName = "bench@example.com";
    c.RcptName = {"sink@example.com"};
    c.SetCharSet("iso-8859-1");
    c.HdrFrom = "bench@example.com";
    c.HdrTo = "sink@example.com";
    c.HdrSubject = "bench";
    c.MailMessage = {"attached"};
    c.SetEmailFiles({file});
    c.Timeout = 120;
    // The size is computed before connecting and printed as calcsize, for the driver to compare
    // with the sink's count.
    c.CalcMsgSizeSync();
    if (!c.ConnectSync() || !c.HeloSync() || !c.MailFromSync() || !c.RcptToSync())
        return std::fprintf(stderr, "session failed: %s\n", c.ErrorMessage().c_str()), 2;
    // Only DataSync is timed, so connecting and the envelope commands stay outside both seconds
    // and cpu.
    const auto t0 = Clock::now();
    const double cpu0 = cpuSeconds();
    const bool ok = c.DataSync();
    const double cpu = cpuSeconds() - cpu0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    c.QuitSync();
    if (!ok)
        return std::fprintf(stderr, "DATA failed: %s\n", c.ErrorMessage().c_str()), 2;
    std::printf("seconds=%.3f cpu=%.3f maxrss_kb=%ld calcsize=%lld\n", seconds, cpu, peakRssKb(),
                static_cast<long long>(c.MessageSize()));
    return 0;
}

// Computes the size only, with no host or session. Given the sparse 1 GB file, any read of its
// content would show in the time and the peak RSS.
int childCalcSize(const std::string& file)
{
    int argc = 1;
    char name[] = "compose_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    postrix::TSyncSmtpCli c;
    c.SetCharSet("iso-8859-1");
    c.HdrFrom = "bench@example.com";
    c.MailMessage = {"attached"};
    c.SetEmailFiles({file});
    const auto t0 = Clock::now();
    c.CalcMsgSizeSync();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("seconds=%.6f size=%lld maxrss_kb=%ld\n", seconds, static_cast<long long>(c.MessageSize()),
                peakRssKb());
    return 0;
}

// `openssl base64` of the file written into an SMTP DATA on the sink.
int childOpenssl(int port, const std::string& file)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return 2;
    char reply[512];
    // Each call writes its text, if any, then waits for one read of the reply. The first, empty
    // call only reads the 220 greeting.
    auto command = [&](const std::string& text) {
        if (!text.empty())
            (void)!::write(fd, text.data(), text.size());
        (void)!::read(fd, reply, sizeof reply);
    };
    command("");
    command("HELO bench\r\n");
    command("MAIL FROM:<bench@example.com>\r\n");
    command("RCPT TO:<sink@example.com>\r\n");
    command("DATA\r\n");
    // Timing starts after the 354 reply and ends once the reply to the end marker has been read.
    const auto t0 = Clock::now();
    FILE* pipe = ::popen(("openssl base64 -in '" + file + "'").c_str(), "r");
    std::vector<char> buf(1 << 16);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        (void)!::write(fd, buf.data(), n);
    ::pclose(pipe);
    command("\r\n.\r\n");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    command("QUIT\r\n");
    ::close(fd);
    // CPU adds openssl's own, counted because pclose has already waited for it.
    std::printf("seconds=%.3f cpu=%.3f maxrss_kb=%ld\n", seconds, cpuSeconds() + cpuSeconds(RUSAGE_CHILDREN),
                peakRssKb());
    return 0;
}

// ---- driver ----

std::string runChild(const std::string& self, const std::vector<std::string>& args)
{
    // Each argument is wrapped in single quotes for the shell that popen runs. The child's stdout
    // is its one report line.
    std::string cmd = "'" + self + "'";
    for (const auto& a : args)
        cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    if (::pclose(p) != 0)
        throw std::runtime_error("child failed: " + cmd);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Reads the number after "key=": field("seconds=1.250 cpu=0.910", "cpu") gives 0.91. A missing key
// gives 0.
double field(const std::string& line, const std::string& key)
{
    const auto pos = line.find(key + "=");
    return pos == std::string::npos ? 0 : std::atof(line.c_str() + pos + key.size() + 1);
}

// The fixed seed writes the same bytes on every run. Blocks are 8192 words, or 64 KB, and the last
// is cut to what remains: 20 MB is 20971520 bytes, exactly 320 blocks.
void writeRandomFile(const fs::path& path, std::uint64_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1 << 13);
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& v : block)
            v = gen();
        const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Each child runs this same binary again, with its mode as the first argument. The modes are
    // tested before any option parsing.
    const std::string self = fs::canonical("/proc/self/exe").string();
    if (argc >= 2 && std::string(argv[1]) == "send")
        return childSend(std::atoi(argv[2]), argv[3]);
    if (argc >= 2 && std::string(argv[1]) == "openssl")
        return childOpenssl(std::atoi(argv[2]), argv[3]);
    if (argc >= 2 && std::string(argv[1]) == "calcsize")
        return childCalcSize(argv[2]);

    std::vector<int> sizes = {20, 200};
    int runs = 3;
    std::string out = "bench/results/compose_bench.md"; // run from the source folder, or pass --out
    // Options come as flag-value pairs. An unknown flag is skipped together with its value, and a
    // trailing flag with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--sizes") {
            sizes.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string s; std::getline(ss, s, ',');)
                sizes.push_back(std::stoi(s));
        } else if (std::string(argv[i]) == "--runs") {
            // A value that is not a number becomes 0 and is raised to 1, so at least one run
            // always happens.
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::string(argv[i]) == "--out") {
            out = argv[i + 1];
        }
    }

    // A folder named after the process id keeps concurrent benchmark runs from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("postrix-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // One sink serves every child in turn; its port is passed on each command line.
    Sink sink;
    std::ostringstream report;
    report << "# compose_bench\n\n"
           << "One attachment (random bytes, base64) sent by TSyncSmtpCli to an SMTP sink on loopback; "
              "baseline: `openssl base64` of the same file written into DATA on the same sink. "
              "Peak RSS is each child process's own (getrusage ru_maxrss).\n\n"
           << "Best of " << runs
           << " runs. \"CalcMsgSize = sink\": the size computed before sending equals the "
              "bytes the sink counted between 354 and \".\".\n\n"
           << "CPU columns are the process's user + system seconds (for the baseline, openssl's included): the "
              "machine is shared, so wall time also holds time spent waiting for a core. The client produces "
              "one line of at most 2 KB at a time, the next on the socket's data-sent event; the socket "
              "collects what is written during one pass of the event loop and sends it in one piece of up to "
              "16 KB. openssl writes 64 KB at a time.\n\n"
           << "| attachment | DATA bytes at the sink | CalcMsgSize = sink | client s | client MB/s | client CPU s | "
              "client peak RSS | openssl s | openssl MB/s | openssl CPU s | time ratio |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (int mb : sizes) {
        const fs::path file = dir / ("attach-" + std::to_string(mb) + "MB.bin");
        writeRandomFile(file, static_cast<std::uint64_t>(mb) * 1024 * 1024);
        // Times and CPU start at 1e9 so the first run wins the min; RSS starts at 0 for the max.
        double cs = 1e9, os = 1e9, ccpu = 1e9, ocpu = 1e9, rssKb = 0;
        bool sizeMatches = true;
        std::uint64_t dataBytes = 0;
        for (int r = 0; r < runs; ++r) {
            const std::string client = runChild(self, {"send", std::to_string(sink.port()), file.string()});
            // Read before the openssl run, which would overwrite the sink's count with its own
            // DATA.
            dataBytes = sink.lastDataBytes();
            // A mismatch in any single run marks the whole row NO.
            sizeMatches = sizeMatches && static_cast<std::uint64_t>(field(client, "calcsize")) == dataBytes;
            cs = std::min(cs, field(client, "seconds"));
            ccpu = std::min(ccpu, field(client, "cpu"));
            rssKb = std::max(rssKb, field(client, "maxrss_kb"));
            const std::string base = runChild(self, {"openssl", std::to_string(sink.port()), file.string()});
            os = std::min(os, field(base, "seconds"));
            ocpu = std::min(ocpu, field(base, "cpu"));
        }
        char row[512];
        // MB/s is size over seconds, so 200 MB in 4.00 s gives 50.0. The time ratio is client over
        // openssl: 0.50 s against 0.25 s gives 2.00, the client taking twice as long.
        std::snprintf(row, sizeof row,
                      "| %d MB | %llu | %s | %.2f | %.1f | %.2f | %.1f MB | %.2f | %.1f | %.2f | %.2f |\n", mb,
                      static_cast<unsigned long long>(dataBytes), sizeMatches ? "yes" : "NO", cs, mb / cs, ccpu,
                      rssKb / 1024.0, os, mb / os, ocpu, cs / os);
        report << row;
        std::cout << row << std::flush;
        // Each attachment is removed before the next size is written, so at most one is on disk at
        // a time.
        fs::remove(file);
    }

    const fs::path sparse = dir / "sparse-1GB.bin";
    {
        // An empty file grown by resize_file has a 1 GiB length with no data written, so it is
        // sparse where the file system supports holes.
        std::ofstream(sparse).close();
        fs::resize_file(sparse, 1024ull * 1024 * 1024);
    }
    const std::string calc = runChild(self, {"calcsize", sparse.string()});
    char row[512];
    std::snprintf(row, sizeof row,
                  "\nCalcMsgSize with a 1 GB sparse attachment: %.4f s, MessageSize %.0f, peak RSS %.1f MB\n",
                  field(calc, "seconds"), field(calc, "size"), field(calc, "maxrss_kb") / 1024.0);
    report << row;
    std::cout << row;
    fs::remove_all(dir);

    // The default output path is relative to the working folder.
    std::ofstream(out) << report.str();
    std::cout << "written to " << out << "\n";
    return 0;
}
