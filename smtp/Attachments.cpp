// Attachment parts: opening each listed file (with the six events that let a caller
// supply, skip, retry or abort it), the part header, and the encoded pieces of the file.
// File names and media types go into the part header as quoted-strings: line breaks are
// unfolded and backslashes and double quotes escaped, so a name can never add a line or
// end its parameter early.
#include "smtp/SmtpClient.h"

#include "smtp/AttachmentStream.h"
#include "smtp/Charsets.h"
#include "smtp/Encoders.h"
#include "smtp/HeaderLines.h"
#include "smtp/TextLines.h"

#include <cstring>
#include <filesystem>

namespace postrix {
namespace {

unsigned shareFlags(TSmtpShareMode mode)
{
    switch (mode) {
    case TSmtpShareMode::smtpShareCompat: return 0x00;
    case TSmtpShareMode::smtpShareExclusive: return 0x10;
    case TSmtpShareMode::smtpShareDenyWrite: return 0x20;
    case TSmtpShareMode::smtpShareDenyRead: return 0x30;
    case TSmtpShareMode::smtpShareDenyNone: return 0x40;
    }
    return 0x20;
}

std::int64_t streamSize(std::istream& stream)
{
    const auto here = stream.tellg();
    stream.seekg(0, std::ios_base::end);
    const auto end = stream.tellg();
    stream.seekg(here);
    return end < 0 ? 0 : static_cast<std::int64_t>(end);
}

std::string encodingHeader(TSmtpEncoding encoding)
{
    switch (encoding) {
    case TSmtpEncoding::smtpEncodeBase64: return "Content-Transfer-Encoding: base64";
    case TSmtpEncoding::smtpEncodeQP: return "Content-Transfer-Encoding: quoted-printable";
    case TSmtpEncoding::smtpEncodeNone: return "Content-Transfer-Encoding: 7bit";
    }
    return "Content-Transfer-Encoding: base64";
}

} // namespace

void TSmtpCli::FireAttachContentType(int FileNumber, std::string& FileName, std::string& ContentType)
{
    if (OnAttachContentType)
        OnAttachContentType(this, FileNumber, FileName, ContentType);
}

void TSmtpCli::FireAttachContentTypeEh(int FileNumber, std::string& FileName, std::string& ContentType)
{
    FAttachmentEncoding = TSmtpEncoding::smtpEncodeBase64;
    if (OnAttachContentTypeEh)
        OnAttachContentTypeEh(this, FileNumber, FileName, ContentType, FAttachmentEncoding);
}

void TSmtpCli::FireAttachHeader(int FileNumber, const std::string& FileName, TStringList& Lines)
{
    if (OnAttachHeader)
        OnAttachHeader(this, FileNumber, FileName, Lines);
}

void TSmtpCli::FileDone()
{
    ++FCurrentFile;
    if (FCurrentFile >= static_cast<int>(FEmailFiles.size())) {
        FEmailBody.emplace_back();
        FEmailBody.push_back("--" + FMimeBoundary + "--");
    }
}

void TSmtpCli::NextAttachmentPiece(char* MsgLine, int MaxLen, bool& More)
{
    bool dataLeft = true;
    std::string piece;
    switch (FAttachmentEncoding) {
    case TSmtpEncoding::smtpEncodeBase64:
        if (FMsgSizeFlag) {
            // The size of base64 follows from the file length; the data is not read.
            if (const std::int64_t size = streamSize(*FStream); size > 0)
                FMsgSize += Base64EncodedSize(size) - 2;
            dataLeft = false;
        } else {
            piece = Base64EncodeStreamPiece(*FStream, dataLeft);
        }
        break;
    case TSmtpEncoding::smtpEncodeQP:
        piece = QpEncodeStreamLine(*FStream, dataLeft);
        // An empty file is a lone soft line break: an empty line would decode as a line end.
        if (piece.empty())
            piece = "=";
        break;
    case TSmtpEncoding::smtpEncodeNone: piece = ReadTextLineFromStream(*FStream, dataLeft); break;
    }
    StoreLine(MsgLine, MaxLen + 1, piece);
    if (!dataLeft) {
        FStream.reset();
        FFileStarted = false;
        FileDone();
    }
    More = true;
}

void TSmtpCli::StartAttachment(char* MsgLine, bool& More)
{
    MsgLine[0] = '\0'; // an empty line precedes every part's boundary line
    const std::string path = FEmailFiles[static_cast<std::size_t>(FCurrentFile)];

    auto before = TSmtpBeforeOpenFileAction::smtpBeforeOpenFileNone;
    if (OnBeforeFileOpen)
        OnBeforeFileOpen(this, FCurrentFile, path, before);
    if (before == TSmtpBeforeOpenFileAction::smtpBeforeOpenFileNext) {
        FileDone();
        More = true;
        return;
    }
    if (before == TSmtpBeforeOpenFileAction::smtpBeforeOpenFileAbort) {
        More = false;
        Abort();
        return;
    }

    // Applies an OnAfterFileOpen answer; false when the file is to be sent.
    auto settled = [this, &More](TSmtpAfterOpenFileAction action) {
        switch (action) {
        case TSmtpAfterOpenFileAction::smtpAfterOpenFileNone: return false;
        case TSmtpAfterOpenFileAction::smtpAfterOpenFileNext:
            FStream.reset();
            FileDone();
            More = true;
            return true;
        case TSmtpAfterOpenFileAction::smtpAfterOpenFileRetry:
            FStream.reset(); // the next call starts the same file again
            More = true;
            return true;
        case TSmtpAfterOpenFileAction::smtpAfterOpenFileAbort:
            FStream.reset();
            More = false;
            Abort();
            return true;
        }
        return false;
    };

    auto after = TSmtpAfterOpenFileAction::smtpAfterOpenFileNone;
    try {
        FStream.reset();
        if (OnFileOpen)
            OnFileOpen(this, FCurrentFile, path, FStream);
        if (!FStream)
            FStream = OpenAttachmentStream(path, shareFlags(ShareMode));
    } catch (const std::exception& e) {
        FStream.reset();
        if (!OnAfterFileOpen)
            throw;
        OnAfterFileOpen(this, FCurrentFile, path, &e, after);
        if (after == TSmtpAfterOpenFileAction::smtpAfterOpenFileNone)
            throw;
        settled(after);
        return;
    }
    if (OnAfterFileOpen) {
        OnAfterFileOpen(this, FCurrentFile, path, nullptr, after);
        if (settled(after))
            return;
    }

    std::string name = std::filesystem::path(path).filename().string();
    std::string contentType = MimeTypeFromFileName(name);
    FireAttachContentType(FCurrentFile, name, contentType);
    FireAttachContentTypeEh(FCurrentFile, name, contentType);

    const TSmtpHeaderLines& hdr = *FHdrLines;
    const std::string shownName = TSmtpHeaderLines::UnfoldValue(name);
    std::string nameBytes = ToCharsetBytes(shownName, hdr.CodePage);
    if (hdr.NeedsEncoding(nameBytes))
        nameBytes = hdr.EncodeWords(shownName, nameBytes, 63);
    else if (hdr.FoldLines && nameBytes.size() > 64)
        nameBytes = FoldLongParameter(nameBytes, 63);
    const std::string quotedName = TSmtpHeaderLines::QuoteString(nameBytes);

    FEmailBody.push_back("--" + FMimeBoundary);
    FEmailBody.push_back("Content-Type: " + TSmtpHeaderLines::UnfoldValue(contentType) + ";");
    FEmailBody.push_back("\tname=" + quotedName);
    FEmailBody.push_back(encodingHeader(FAttachmentEncoding));
    FEmailBody.push_back("Content-Disposition: attachment;");
    FEmailBody.push_back("\tfilename=" + quotedName);
    FireAttachHeader(FCurrentFile, name, FEmailBody);
    FEmailBody.emplace_back();
    FFileStarted = true;
    More = true;
}

} // namespace postrix
