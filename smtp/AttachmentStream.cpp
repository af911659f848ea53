// A read-only, 4096-byte buffered, seekable stream over a POSIX file descriptor holding
// an advisory lock for the share mode, and the extension table of attachment types.
#include "smtp/AttachmentStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <streambuf>

namespace postrix {
namespace {

// Serves attachment reads through FdReadBuf, a streambuf that owns the descriptor, reads it 4096
// bytes at a time and tracks the file offset of its buffer, so a seek inside the buffer needs no
// system call. FileReadStream wraps it as an istream that throws on read errors.
// OpenAttachmentStream checks the path, opens it without blocking, checks the opened file again
// and maps share flags to a flock through lockFor. It then hands the descriptor to the stream,
// whose buffer closes it, and so releases the lock, when destroyed. MimeTypeFromFileName and
// IsAttachableFile are separate helpers.
class FdReadBuf : public std::streambuf {
public:
    // An empty get area makes the first read call underflow.
    explicit FdReadBuf(int fd) : FFd(fd) { setg(FBuffer.data(), FBuffer.data(), FBuffer.data()); }
    ~FdReadBuf() override { ::close(FFd); }
    FdReadBuf(const FdReadBuf&) = delete;
    FdReadBuf& operator=(const FdReadBuf&) = delete;

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        ssize_t n;
        do
            n = ::read(FFd, FBuffer.data(), FBuffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            throw std::runtime_error(std::string("Read error: ") + std::strerror(errno));
        // The buffer just used up is passed over, so its length moves the offset: after two full
        // reads FFileOffset is 4096 and the second block is loaded.
        FFileOffset += FBufferBytes;
        FBufferBytes = static_cast<std::size_t>(n);
        setg(FBuffer.data(), FBuffer.data(), FBuffer.data() + n);
        // At end of file FBufferBytes becomes zero, so a later underflow leaves the offset
        // unchanged.
        return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        // The current position is the buffer's file offset plus the bytes already taken from the
        // buffer.
        const off_type current = static_cast<off_type>(FFileOffset) + (gptr() - eback());
        off_type target = off;
        if (dir == std::ios_base::cur)
            target = current + off;
        else if (dir == std::ios_base::end) {
            struct stat st {};
            if (::fstat(FFd, &st) != 0)
                return pos_type(off_type(-1));
            target = st.st_size + off;
        }
        return seekpos(pos_type(target), which);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        const off_type target = pos;
        if (!(which & std::ios_base::in) || target < 0)
            return pos_type(off_type(-1));
        // Inside the buffer only the read pointer moves, so stepping back a byte is free.
        const off_type start = static_cast<off_type>(FFileOffset);
        // The buffer's end counts as inside because the descriptor already stands there, so the
        // next underflow carries on from the right place.
        if (target >= start && target <= start + static_cast<off_type>(FBufferBytes)) {
            setg(eback(), eback() + (target - start), egptr());
            return pos;
        }
        if (::lseek(FFd, target, SEEK_SET) < 0)
            return pos_type(off_type(-1));
        FFileOffset = static_cast<std::size_t>(target);
        // Zeroing the count keeps the next underflow from adding an old buffer length to the new
        // offset.
        FBufferBytes = 0;
        setg(FBuffer.data(), FBuffer.data(), FBuffer.data());
        return pos;
    }

private:
    int FFd;
    std::array<char, 4096> FBuffer{};
    std::size_t FFileOffset = 0;  // file offset of the buffer's first byte
    std::size_t FBufferBytes = 0; // bytes held in the buffer
};

class FileReadStream : public std::istream {
public:
    explicit FileReadStream(int fd) : std::istream(nullptr), FBuf(fd)
    {
        // The base is built before the member, so the buffer is attached here. rdbuf also clears
        // the badbit that the null buffer set, and so it must come before exceptions(badbit),
        // which would otherwise throw at once.
        rdbuf(&FBuf);
        // A read error is a stream error that the encoder's caller must see, not end of data.
        exceptions(std::ios_base::badbit);
    }

private:
    FdReadBuf FBuf;
};

int lockFor(unsigned shareFlags)
{
    // 0x20 takes a shared lock and 0x10 or 0x30 an exclusive one. 0, 0x40 and any other value take
    // no lock.
    switch (shareFlags) {
    case 0x20: return LOCK_SH;
    case 0x10:
    case 0x30: return LOCK_EX;
    default: return 0;
    }
}

} // namespace

std::string MimeTypeFromFileName(const std::string& fileName)
{
    // extension() keeps the dot, which is removed, and only ASCII letters are lowered, so
    // "Photo.JPG" gives image/jpeg.
    std::string ext = std::filesystem::path(fileName).extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (ext == "htm" || ext == "html")
        return "text/html";
    if (ext == "gif")
        return "image/gif";
    if (ext == "bmp")
        return "image/bmp";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "txt")
        return "text/plain";
    return "application/octet-stream";
}

bool IsAttachableFile(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::unique_ptr<std::istream> OpenAttachmentStream(const std::string& fileName, unsigned shareFlags)
{
    // The message names the absolute path, or the name as given when it cannot be made absolute.
    auto fail = [&fileName](const std::string& reason) -> std::runtime_error {
        std::error_code ec;
        const auto full = std::filesystem::absolute(fileName, ec);
        return std::runtime_error("Cannot open file \"" + (ec ? fileName : full.string()) + "\". " + reason);
    };
    const std::string notRegular = "Not a regular file";
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0)
        throw fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw fail(notRegular);
    int fd;
    do
        fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw fail(std::strerror(errno));
    // Until the stream takes the descriptor nothing else closes it, so every later failure goes
    // through refuse.
    const auto refuse = [&](const std::string& reason) {
        ::close(fd);
        return fail(reason);
    };
    if (::fstat(fd, &st) != 0)
        throw refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw refuse(notRegular);
    // Reads of a regular file never wait anyway; the flag only kept the open from blocking.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        throw refuse(std::strerror(errno));
    // LOCK_NB makes a conflicting lock fail at once instead of waiting. The lock lasts until the
    // stream closes the descriptor.
    if (const int lock = lockFor(shareFlags); lock != 0 && ::flock(fd, lock | LOCK_NB) != 0)
        throw refuse(std::strerror(errno));
    return std::make_unique<FileReadStream>(fd);
}

} // namespace postrix
