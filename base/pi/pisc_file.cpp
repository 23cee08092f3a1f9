// TCP sockets: the file push. One file travels as a 528-byte header (tag,
// UTF-16 name, size), the file's bytes and a 4-byte trailer, all integers
// little-endian.
#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pisc.h"
#include "base/pi/pisc_internal.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"

namespace {

// Pushes one file over a connection and takes one in at the other end. The sender builds the
// header, then passes header, open file and trailer to piscNTFileTransmit, which lets the kernel
// copy the body straight from file to socket. The receiver checks the header, creates the file
// beneath the receive folder, writes the body in chunks and finally checks the trailer. Nothing
// travels back, so a transmit that returns normally does not prove that the peer stored the file.
// The receive folder is shared by all connections and guarded by the module's mutex.
auto& M = __piscModule;

constexpr uint32_t kReceiveChunk = 61440;
constexpr size_t kNameOffset = 4;
// 4 + 260 * 2 = 524, so the size fills bytes 524 to 527, the last four of the header.
constexpr size_t kSizeOffset = 4 + piscFileNameUnits * 2;
// The size travels in 32 bits and the receiver reads it as signed, so a larger one would arrive
// negative and be refused.
constexpr int64_t kLargestFile = 0x7FFFFFFF;

// A null text becomes an empty view, so callers test for emptiness only.
std::u16string_view view(const char16_t* text) {
    return text ? std::u16string_view(text, kr::u16len(text)) : std::u16string_view();
}

// Working byte by byte keeps the format the same whatever the host's byte order: 528 (0x210) is
// stored as 10 02 00 00, and getLE32 joins these to 528 again.
void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Problems with the file, such as one that ends early, come through here as well as socket errors.
// Every case throws, so callers need no return after it.
[[noreturn]] void transmitFailed(__piscHandle handle, int error) {
    _piscAttach(handle, error);
    switch (_piscClassify(error, handle->XmitTimeout != 0)) {
    case _piscFailure::Lost:
        piciPrintf(nullptr, u"piscNTFileTransmit: Failed with code %d (connection lost)\n", error);
        THROW(piscErrorLost);
    case _piscFailure::TimedOut:
        piciPrintf(nullptr, u"piscNTFileTransmit: Failed with code %d (timed out)\n", error);
        THROW(piscErrorTimedOut);
    default:
        piciPrintf(nullptr, u"piscNTFileTransmit: Failed with code %d (unknown)\n", error);
        THROW(piscErrorSend);
    }
}

// Also serves for a destination name that is refused before any file is opened.
[[noreturn]] void badFile(std::u16string_view name, int error) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    gseaAttachText(KRgseaFileName, name);
    THROW(pifErrorOpen);
}

// Used for a wrong trailer too. No error number is attached, because no system call failed.
[[noreturn]] void badHeader(__piscHandle handle) {
    _piscAttachNames(handle);
    THROW(piscErrorFileTag);
}

// The Linux relative path of a received name, or 0 with the reason: a
// name from a peer stays beneath the receive folder.
int receivedPath(std::u16string_view name, std::string& path) {
    if (name.empty()) return EINVAL;
    path = kr::fs::toOs(name);
    if (path.empty() || path[0] == '/') return EXDEV;
    size_t start = 0;
    // Looks at each part between slashes as a whole: "a/../b" is refused at its second part, while
    // "a..b" passes. The <= lets an empty last part, as in "a/", be looked at before start moves
    // past the end.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return EXDEV;
        start = end + 1;
    }
    return 0;
}

// Creates (or replaces) the received file beneath the receive folder.
int createReceived(std::u16string_view name) {
    std::u16string folder;
    {
        // The folder is copied so that the mutex is not held while files are opened.
        pismMutexGuard guard(M.Mutex);
        folder = M.ReceiveFolder;
    }
    std::string path;
    int error = receivedPath(name, path);
    if (error == 0) {
        std::string root = kr::fs::toOs(folder);
        // The folder is opened only as the starting point for openBeneath, which O_PATH is enough
        // for.
        int rootFd = root.empty() ? -1 : ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0) {
            error = root.empty() ? ENOENT : errno;
        } else {
            kr::fs::OpenResult file =
                kr::fs::openBeneath(rootFd, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            ::close(rootFd);
            // On failure the reason is taken from the result and not from errno, which closing
            // rootFd may have changed.
            if (file) return file.fd;
            error = file.error;
        }
    }
    piciPrintf(nullptr, u"piscFileReceive: Error opening file %s, error code %d\n", name, error);
    badFile(name, error);
}

}  // namespace

void piscNTFileTransmit(__piscHandle handle, int32_t fileHandle, uint32_t byteCount, const void* head,
                        uint32_t headLength, const void* tail, uint32_t tailLength) {
    if (!handle) {
        gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(EINVAL));
        THROW(piscErrorLost);
    }
    uint64_t total = byteCount;
    if (total == 0) {
        // The rest of the file from its current position.
        struct stat st {};
        off_t position = ::lseek(fileHandle, 0, SEEK_CUR);
        if (position < 0 || ::fstat(fileHandle, &st) != 0) transmitFailed(handle, errno);
        // With 100 bytes and position 40, 60 are left; a position beyond the end gives 0 instead
        // of a negative number that would turn into a huge total.
        total = st.st_size > position ? static_cast<uint64_t>(st.st_size - position) : 0;
    }
    // The head waits for the body in the same segment when a body follows.
    if (headLength)
        _piscSendAll(handle, head, headLength, total || tailLength ? MSG_MORE : 0, u"piscNTFileTransmit");
    uint64_t sent = 0;
    while (sent < total) {
        // The descriptor is read again in every round, so a piscSocketClose on another thread,
        // which sets it to 0, ends the transfer with EBADF.
        int fd = static_cast<int>(_piscLoad(handle->Socket));
        ssize_t n = -1;
        int error = EBADF;
        if (fd) {
            // sendfile(2) has no MSG_NOSIGNAL.
            piscSigpipeHold hold;
            // The null offset makes sendfile use and advance the file's own position, so after a
            // partial send the next round goes on where this one stopped. One call asks for at
            // most 1 GiB.
            n = ::sendfile(fd, fileHandle, nullptr, static_cast<size_t>(std::min<uint64_t>(total - sent, 1u << 30)));
            error = errno;
        }
        if (n < 0 && error == EINTR) continue;
        // A file that ends early would leave the peer waiting for bytes
        // that never come.
        if (n == 0) error = ENODATA;
        if (n <= 0) transmitFailed(handle, error);
        sent += static_cast<uint64_t>(n);
    }
    // No MSG_MORE here: the tail ends the transmission, and anything held back can leave with it.
    if (tailLength) _piscSendAll(handle, tail, tailLength, 0, u"piscNTFileTransmit");
}

void piscFileTransmit(__piscHandle handle, const char16_t* sourcePath, const char16_t* destinationName) {
    std::u16string_view source = view(sourcePath);
    std::u16string_view destination = view(destinationName);
    // 259 characters pass and 260 do not, because the receiver insists on a terminator inside the
    // field.
    if (destination.empty() || destination.size() >= piscFileNameUnits)
        badFile(destination, destination.empty() ? EINVAL : ENAMETOOLONG);

    __pifFHandle file = pifSOpen(sourcePath, pifFileModeReadOnly | pifFileModeBinary, pifShareDenyWrite,
                                 pifReadAccess);
    struct stat st {};
    // The first failing test decides the error; st is used only once fstat has succeeded. A size
    // of exactly 0x7FFFFFFF still passes.
    int error = ::fstat(file, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : st.st_size > kLargestFile ? EFBIG : 0;
    if (error != 0) {
        ::close(file);
        badFile(kr::fs::canonical(source), error);
    }
    const auto size = static_cast<int32_t>(st.st_size);

    // The zero fill supplies the name's terminator and the rest of its field.
    std::array<uint8_t, piscFileHeaderSize> head{};
    putLE32(head.data(), piscFileHeaderTag);
    // Each UTF-16 unit goes low byte first: 'A' (0x0041) as first character puts 41 at offset 4
    // and 00 at offset 5.
    for (size_t i = 0; i < destination.size(); ++i) {
        head[kNameOffset + 2 * i] = static_cast<uint8_t>(destination[i]);
        head[kNameOffset + 2 * i + 1] = static_cast<uint8_t>(destination[i] >> 8);
    }
    putLE32(head.data() + kSizeOffset, static_cast<uint32_t>(size));
    std::array<uint8_t, 4> trailer{};
    putLE32(trailer.data(), piscFileTrailerTag);

    // Set once CATCH has closed the descriptor, so that pifClose is not applied to it a second
    // time.
    bool failed = false;
    TRY {
        piciPrintf(nullptr, u"piscFileTransmit: Transmitting file %s to %s for %d bytes\n", source, destination,
                   size);
        // The size that the header announces, even if the file grows now.
        if (size == 0) {
            // An empty file cannot go through piscNTFileTransmit, where a count of 0 means "to the
            // end of the file": bytes added since fstat would follow a header that announces none.
            _piscSendAll(handle, head.data(), head.size(), 0, u"piscNTFileTransmit");
            _piscSendAll(handle, trailer.data(), trailer.size(), 0, u"piscNTFileTransmit");
        } else {
            piscNTFileTransmit(handle, file, static_cast<uint32_t>(size), head.data(), head.size(), trailer.data(),
                               trailer.size());
        }
        piciPrintf(nullptr, u"piscFileTransmit: File %s sucessfully transmitted\n", source);
    } CATCH {
        piciPrintf(nullptr, u"piscFileTransmit: Error transmitting file %s\n", source);
        ::close(file);
        failed = true;
        THROW_LAST;
    } END
    if (!failed) pifClose(file);
}

// name and size may each be null. They are filled as soon as the header proves good, before the
// file is created, so they can be set even when the call throws.
void piscFileReceive(__piscHandle handle, char16_t* name, int32_t* size) {
    if (!handle) {
        gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(EINVAL));
        THROW(piscErrorLost);
    }
    std::vector<uint8_t> buffer(kReceiveChunk);
    // -1 means not created yet; CATCH closes the file only from 0 upwards.
    int file = -1;
    std::u16string fileName;
    bool failed = false;
    TRY {
        std::array<uint8_t, piscFileHeaderSize> head{};
        uint32_t got = 0;
        while (got < head.size()) {
            // The header may arrive in pieces: after 200 bytes the next receive asks for the other
            // 328. Nothing beyond the header is taken, so the body stays in the connection.
            uint32_t length = static_cast<uint32_t>(head.size()) - got;
            piscRecv(handle, head.data() + got, &length, FALSE);
            got += length;
            // Nothing was waiting; the pause keeps this loop from using up the processor while the
            // connection is idle.
            if (length == 0) pitDelay(10);
        }
        if (getLE32(head.data()) != piscFileHeaderTag) badHeader(handle);
        // The name must end inside its field, and the size not be negative.
        for (size_t i = 0; i < piscFileNameUnits; ++i) {
            auto unit = static_cast<char16_t>(head[kNameOffset + 2 * i] | head[kNameOffset + 2 * i + 1] << 8);
            // If no zero unit turns up, the loop ends with 260 units in fileName, which the length
            // check below refuses.
            if (unit == 0) break;
            fileName.push_back(unit);
        }
        if (fileName.size() >= piscFileNameUnits) badHeader(handle);
        const auto fileSize = static_cast<int32_t>(getLE32(head.data() + kSizeOffset));
        if (fileSize < 0) badHeader(handle);

        piciPrintf(nullptr, u"piscFileReceive: Receiving file %s for %d bytes\n", fileName, fileSize);
        if (name) kr::u16copy(name, piscFileNameUnits, fileName);
        if (size) *size = fileSize;
        file = createReceived(fileName);

        uint32_t left = static_cast<uint32_t>(fileSize);
        while (left > 0) {
            // A file of 150000 bytes arrives as 61440, 61440 and 27120. The limit of left keeps
            // the trailer out of the last chunk, and an empty file skips the loop.
            uint32_t length = std::min(left, kReceiveChunk);
            piscRecv(handle, buffer.data(), &length, TRUE);
            // -1 means that the write succeeded, 0 that it failed without a known code, and a
            // larger value is the error number found. The new error is thrown after the inner END,
            // so the outer CATCH handles it.
            int32_t writeError = -1;
            TRY {
                pifWrite(file, buffer.data(), length);
            } CATCH {
                writeError = 0;
                if (void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaNTError)) std::memcpy(&writeError, v, 4);
            } END
            if (writeError >= 0) {
                piciPrintf(nullptr, u"piscFileReceive: Error writing data, error code %d\n", writeError);
                gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(writeError));
                gseaAttachText(KRgseaFileName, fileName);
                THROW(pifErrorWrite);
            }
            left -= length;
        }

        std::array<uint8_t, 4> trailer{};
        uint32_t length = static_cast<uint32_t>(trailer.size());
        piscRecv(handle, trailer.data(), &length, TRUE);
        if (getLE32(trailer.data()) != piscFileTrailerTag) badHeader(handle);
    } CATCH {
        piciPrintf(nullptr, u"piscFileReceive: Error receiving file\n");
        if (file >= 0) ::close(file);
        failed = true;
        THROW_LAST;
    } END
    if (failed) return;
    // Reached only after the trailer has matched.
    pifClose(file);
    piciPrintf(nullptr, u"piscFileReceive: File %s sucessfully received\n", fileName);
}

// Null or empty text selects the current folder. Before the module has started the call changes
// nothing. A file already being received keeps its place, because createReceived reads the folder
// once per file.
void piscFileReceiveFolderSet(const char16_t* folder) {
    std::u16string text(view(folder));
    if (text.empty()) text.assign(1, u'.');
    if (!__piscStarted.load()) return;
    pismMutexGuard guard(M.Mutex);
    M.ReceiveFolder = std::move(text);
}
