// Attachment files: the media type a file name suggests, and the read-only buffered
// stream that attachments are encoded from.
//
// Share modes become advisory flock(2) locks taken without waiting, so that a writer that
// honours locks and the sender keep out of each other's way the way Windows share modes
// do: deny-write takes a shared lock, exclusive and deny-read an exclusive lock, deny-none
// and compatibility no lock. A file already locked against the requested mode fails to
// open ("Resource temporarily unavailable"), like a sharing violation. The file itself is
// always opened read-only.
//
// Only regular files are attachments. A FIFO would block the thread in open() until a
// writer comes, a device such as /dev/zero never ends, a folder has no data: each is
// treated as a file that is not there. The check looks at the path without opening it,
// and the open itself cannot block (O_NONBLOCK) and checks the opened file once more, so
// a path swapped for a FIFO in between is refused too.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace postrix {

// "text/html", "image/gif", ...; "application/octet-stream" for anything unknown.
std::string MimeTypeFromFileName(const std::string& fileName);

// Whether the path names a regular file (symbolic links followed), decided by stat(2)
// alone: nothing is opened.
bool IsAttachableFile(const std::string& path);

// Share flags as the client stores them (0, 0x10, 0x20, 0x30, 0x40).
// Raises std::runtime_error "Cannot open file \"<absolute path>\". <system error text>";
// for anything but a regular file the text is "Not a regular file".
std::unique_ptr<std::istream> OpenAttachmentStream(const std::string& fileName, unsigned shareFlags);

} // namespace postrix
