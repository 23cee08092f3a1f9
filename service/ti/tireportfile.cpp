// The daily report's file: written beneath the log folder without
// following links, as a new file beside the old one that replaces it in
// one rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tireport.h"

namespace {

constexpr char kEndLine[] = "*************************** END OF REPORT ****************************";

// A descriptor closed at the end of its scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void fail(const char16_t* what, const std::string& path, int error) {
    tiPrint(0, u"%s (%s)\n", what, kr::fromOs(std::strerror(error)));
    gseaAttachText(KRgseaFileName, kr::fromOs(path));
    THROW(tiErrorReportWrite);
}

std::string readAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw errno;
        if (n == 0) return out;
        out.append(buffer, size_t(n));
    }
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The kept reports cut to whole reports of at most `limit` bytes: the
// cut ends just after the last end line within the limit.
std::string wholeReports(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    const std::string end = std::string(kEndLine) + "\r\n\r\n\r\n";
    const size_t at = text.rfind(end, limit >= end.size() ? limit - end.size() : 0);
    if (at == std::string::npos || at + end.size() > limit) return {};
    return text.substr(0, at + end.size());
}

}  // namespace

void __tiWriteReportToFile(const KRtiReportParametersStruct& config, std::u16string_view text) {
    // The system's multi-byte form on Linux is UTF-8.
    const std::string report = kr::toOs(text) + "\r\n" + kEndLine + "\r\n\r\n\r\n";
    const std::string folder = tiReportLogFolder();
    const std::string relative = tiReportFileRelative(tiReportPathText(config));
    const size_t slash = relative.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    ::mkdir(folder.c_str(), 0750);
    Fd root{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (root.fd < 0) fail(u"__tiWriteReportToFile cannot open the log folder", folder, errno);
    Fd parent;
    if (dir.empty()) {
        parent.fd = ::dup(root.fd);
    } else {
        const kr::fs::OpenResult r = kr::fs::openBeneath(root.fd, dir, O_RDONLY | O_DIRECTORY);
        parent.fd = r.fd;
        errno = r.error;
    }
    if (parent.fd < 0) fail(u"__tiWriteReportToFile cannot open the report's folder", folder + "/" + dir, errno);

    std::string content = report;
    if (config.Flags & 0x1) {
        Fd old{::openat(parent.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (old.fd >= 0) {
            try {
                content += readAll(old.fd);
            } catch (int error) {
                fail(u"__tiWriteReportToFile cannot append old report contents", folder + "/" + relative, error);
            }
        }
        // MaxKBKeep 0 keeps every report, as the configuration text says.
        if (config.MaxKBSave != 0) {
            const size_t limit = size_t(config.MaxKBSave) * 1024;
            // A new report over the limit stands alone.
            content = report.size() > limit ? report : wholeReports(content, limit);
        }
    }

    const std::string temporary = "." + name + ".tmp";
    ::unlinkat(parent.fd, temporary.c_str(), 0);
    Fd out{::openat(parent.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640)};
    if (out.fd < 0) fail(u"__tiWriteReportToFile error creating tmp file", folder + "/" + relative, errno);
    if (!writeAll(out.fd, content) || ::fsync(out.fd) != 0) {
        const int error = errno;
        ::unlinkat(parent.fd, temporary.c_str(), 0);
        fail(u"__tiWriteReportToFile overwrite case, file I/O failed", folder + "/" + relative, error);
    }
    // A link or folder in the report's place is not written through:
    // the rename replaces a link itself, and a folder refuses it.
    if (::renameat(parent.fd, temporary.c_str(), parent.fd, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(parent.fd, temporary.c_str(), 0);
        fail(u"__tiWriteReportToFile failed to rename the TmpFile", folder + "/" + relative, error);
    }
}
