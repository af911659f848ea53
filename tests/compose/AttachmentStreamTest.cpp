// Attachment files: media types from names, and the read-only stream with its share-mode
// locks, seeking (the text encoder steps back a byte) and error texts.
#include "smtp/AttachmentStream.h"
#include "support/ScratchDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace postrix {
namespace {

TEST(AttachmentFiles, MediaTypeFollowsTheExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a.HTM", "text/html"},
        {"b.html", "text/html"},
        {"c.gif", "image/gif"},
        {"d.Bmp", "image/bmp"},
        {"e.JPG", "image/jpeg"},
        {"f.jpeg", "image/jpeg"},
        {"g.txt", "text/plain"},
        {"report.pdf", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"dir.d/x", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(MimeTypeFromFileName(name), type) << name;
}

TEST(AttachmentFiles, StreamReadsSeeksAndReportsItsSize)
{
    std::string bytes;
    for (int i = 0; i < 10000; ++i)
        bytes += static_cast<char>(i * 7);
    const testenv::ScratchDir scratch("postrix-att");
    const std::string path = scratch.write("attachment.bin", bytes);
    auto in = OpenAttachmentStream(path, 0x20);

    std::string first(5000, '\0');
    in->read(first.data(), 5000);
    EXPECT_EQ(first, bytes.substr(0, 5000));
    in->seekg(-1, std::ios_base::cur); // back one byte, across the buffer's refill
    EXPECT_EQ(in->get(), static_cast<unsigned char>(bytes[4999]));
    in->seekg(0, std::ios_base::end);
    EXPECT_EQ(static_cast<std::int64_t>(in->tellg()), 10000);
    in->seekg(9998);
    EXPECT_EQ(in->get(), static_cast<unsigned char>(bytes[9998]));
    EXPECT_EQ(in->get(), static_cast<unsigned char>(bytes[9999]));
    EXPECT_EQ(in->peek(), std::char_traits<char>::eof());
}

TEST(AttachmentFiles, ShareModesBecomeAdvisoryLocks)
{
    const testenv::ScratchDir scratch("postrix-att");
    const std::string path = scratch.write("attachment.bin", "data");
    const int writer = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0) << "a writer holds the file";

    // Deny-write, exclusive and deny-read need the writer gone; deny-none and compat do not.
    for (unsigned flags : {0x10u, 0x20u, 0x30u})
        EXPECT_THROW(OpenAttachmentStream(path, flags), std::runtime_error) << flags;
    for (unsigned flags : {0x00u, 0x40u})
        EXPECT_NO_THROW(OpenAttachmentStream(path, flags)) << flags;

    ::flock(writer, LOCK_UN);
    auto reader = OpenAttachmentStream(path, 0x20);
    EXPECT_NE(::flock(writer, LOCK_EX | LOCK_NB), 0) << "the sender's shared lock keeps a writer out";
    reader.reset();
    EXPECT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0) << "released with the stream";
    ::close(writer);
}

TEST(AttachmentFiles, OpenFailureNamesTheFullPathAndTheReason)
{
    try {
        OpenAttachmentStream("no-such-dir/missing.bin", 0x20);
        FAIL() << "opened a missing file";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        const std::string full = (std::filesystem::current_path() / "no-such-dir/missing.bin").string();
        EXPECT_EQ(text, "Cannot open file \"" + full + "\". No such file or directory");
    }
}

// Opens the path in a child process, so that an open that blocks (a FIFO without a
// writer) fails the test after five seconds instead of hanging it. The child's exit code
// is 0 when the open was refused with "Not a regular file", 1 when it succeeded, 2 for
// any other refusal, and -1 stands for a child that had to be killed.
int refusedInChild(const std::string& path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 1;
        try {
            OpenAttachmentStream(path, 0x20);
        } catch (const std::runtime_error& e) {
            code = std::string(e.what()).ends_with(". Not a regular file") ? 0 : 2;
        }
        ::_exit(code);
    }
    int status = 0;
    for (int waited = 0; waited < 5000; waited += 10) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

// A FIFO would block the thread in open() for ever, /dev/zero would never end, a folder
// has no data: only regular files (also behind a symbolic link) are attachments, and
// deciding that opens nothing.
TEST(AttachmentFiles, OnlyRegularFilesAreAttachmentsAndNothingBlocks)
{
    const testenv::ScratchDir scratch("postrix-att-kinds");
    const auto& dir = scratch.dir();
    std::ofstream(dir / "plain.txt") << "plain";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "plain.txt", dir / "link-to-plain");
    std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
    std::filesystem::create_symlink("/dev/zero", dir / "link-to-zero");

    for (const auto& name : {"plain.txt", "link-to-plain"}) {
        const std::string path = (dir / name).string();
        EXPECT_TRUE(IsAttachableFile(path)) << name;
        EXPECT_EQ(refusedInChild(path), 1) << name;
    }
    for (const std::string& path :
         {(dir / "fifo").string(), (dir / "link-to-fifo").string(), (dir / "link-to-zero").string(),
          std::string("/dev/zero"), std::string("/dev/null"), dir.string()}) {
        EXPECT_FALSE(IsAttachableFile(path)) << path;
        EXPECT_EQ(refusedInChild(path), 0) << path;
    }
    EXPECT_FALSE(IsAttachableFile((dir / "missing").string()));
    EXPECT_FALSE(IsAttachableFile(""));
}

} // namespace
} // namespace postrix
