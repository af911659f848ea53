// Attachment files: the media type a file name suggests, and the read-only buffered
// stream that attachments are encoded from.
//
// Share modes become advisory flock(2) locks taken without waiting, so that a writer that
// honours locks and the sender keep out of each other's way the way Windows share modes
// do: deny-write takes a shared lock, exclusive and deny-read an exclusive lock, deny-none
// and compatibility no lock. A file already locked against the requested mode fails to
// open ("Resource temporarily unavailable"), like a sharing violation. The file itself is
// always opened read-only.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace postrix {

// "text/html", "image/gif", ...; "application/octet-stream" for anything unknown.
std::string MimeTypeFromFileName(const std::string& fileName);

// Share flags as the client stores them (0, 0x10, 0x20, 0x30, 0x40).
// Raises std::runtime_error "Cannot open file \"<absolute path>\". <system error text>".
std::unique_ptr<std::istream> OpenAttachmentStream(const std::string& fileName, unsigned shareFlags);

} // namespace postrix
