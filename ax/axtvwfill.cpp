// The children of an expanded node: the server's directories, the
// Holdfast store's, or the local file system's.
#include <QTreeWidget>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "axcatch.h"
#include "axstate.h"
#include "axtvw.h"
#include "ob/obconfig.h"
#include "ob/observer.h"
#include "ob/obpath.h"
#include "platform/fs/krfs.h"

namespace {

// A call to the partner failed: the store says so for a folder it cannot
// read, which leaves the node without children and nothing to tell.

// Data words of the server's nodes: a volume or directory, and the mark of
// a volume that is not FAT (inherited by its directories).
constexpr uint32_t kWordNode = 6;
constexpr uint32_t kWordNotFat = 1;

// The scan handle is closed however the walk ends. Closing may call the
// server, whose guard can refuse: the handle is freed all the same, and
// nothing is left to report.
template <class Close>
struct ScanGuard {
    void* handle;
    Close close;
    ~ScanGuard() {
        if (!handle)
            return;
        try {
            close(handle);
        } catch (...) {
        }
    }
};
template <class Close>
ScanGuard(void*, Close) -> ScanGuard<Close>;

// The folders of a directory, as a directory listing of subdirectories
// (symbolic links to folders count, as the folders they lead to).
class Folder {
public:
    explicit Folder(int fd) : dir_(fd >= 0 ? fdopendir(fd) : nullptr) {
        if (fd >= 0 && !dir_)
            close(fd);
    }
    ~Folder() {
        if (dir_)
            closedir(dir_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The next subdirectory's name; false at the end.
    bool next(std::string& name) {
        while (dir_) {
            const dirent* e = readdir(dir_);
            if (!e)
                return false;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            bool folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st {};
                folder = fstatat(dirfd(dir_), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            if (folder) {
                name = e->d_name;
                return true;
            }
        }
        return false;
    }
    int fd() const { return dir_ ? dirfd(dir_) : -1; }

private:
    DIR* dir_;
};

} // namespace

void CAxTvw::fillChildren(QTreeWidgetItem* node, const QString& path) {
    try {
        if (localTree())
            fillLocal(node, path);
        else if (hxServer_)
            fillHoldfast(node, path);
        else
            fillServer(node, path);
    } catch (const CObException& e) {
        if (e.GetErrorCode() != ax::kAxNotAvailable)
            ax::axReportError(nullptr, int32_t(e.GetErrorCode()), QString::fromStdU16String(e.GetErrorMessage()));
    } catch (const std::exception&) {
        // Not the library's: the nodes inserted so far stay.
    }
}

void CAxTvw::fillServer(QTreeWidgetItem* node, const QString& path) {
    CObServer* server = serverOf(node);
    if (!server)
        return;
    const bool atRoot = path.isEmpty();
    std::unique_ptr<CObStorePath> parent =
        atRoot ? server->GetServerStorePath() : std::make_unique<CObStorePath>(path.toStdU16String());
    ScanGuard scan{server->ChildScanOpen(parent.get(), 1, 0), [server](void* h) { server->ChildScanClose(h); }};
    const uint32_t inherited = (!pair_ && (NodeWord(node) & kWordNotFat)) ? kWordNotFat : 0;
    bool tableRead = false;
    uint8_t table[26] = {};
    CObStorePath* raw = nullptr;
    while (server->ChildScanNext(scan.handle, &raw)) {
        const std::unique_ptr<CObStorePath> child(raw);
        if (gone(node))
            return;
        QString name = QString::fromStdU16String(child->GetFileName());
        if (!atRoot) {
            addNode(node, name, kDirectory, kOpenDirectory, kWordNode | inherited, nullptr);
            continue;
        }
        uint32_t word = kWordNode;
        if (!pair_) {
            if (!tableRead) {
                tableRead = true;
                try {
                    server->VolumeList(table);
                } catch (const CObException&) {
                    std::fill(std::begin(table), std::end(table), uint8_t(0));
                }
                if (gone(node))
                    return;
            }
            const char16_t first = name.isEmpty() ? 0 : name.front().unicode();
            const uint8_t type = first >= u'A' && first <= u'Z' ? table[first - u'A'] : 0;
            if (type == 1) {
                name += " (FAT)";
            } else if (type != 0) {
                name += " (NTFS)";
                word |= kWordNotFat;
            }
        }
        addNode(node, name, kVolume, kVolume, word, nullptr);
    }
}

void CAxTvw::fillHoldfast(QTreeWidgetItem* node, const QString& path) {
    CObServer* server = hxServer_;
    CObHXStorePath parent((QStringLiteral("\\\\") + serverName_ + '\\' + path).toStdU16String());
    ScanGuard scan{server->HXScanOpen(&parent, long(asOf_), 1, 0, showDeleted_ ? 1 : 0),
                   [server](void* h) { server->HXScanClose(h); }};
    const bool volumes = path.isEmpty();
    CObHXStorePath* raw = nullptr;
    while (server->HXScanNext(scan.handle, &raw)) {
        const std::unique_ptr<CObHXStorePath> child(raw);
        if (gone(node))
            return;
        const QString name = QString::fromStdU16String(child->GetFileName());
        const bool deleted = child->IsDeleted() != 0;
        if (volumes)
            addNode(node, name, deleted ? kDeletedVolume : kVolume, deleted ? kDeletedVolume : kVolume, 0, nullptr);
        else
            addNode(node, name, deleted ? kDeletedDirectory : kDirectory,
                    deleted ? kDeletedOpenDirectory : kOpenDirectory, 0, nullptr);
    }
}

// The local file system in its canonical form: volume C: at the root.
void CAxTvw::fillLocal(QTreeWidgetItem* node, const QString& path) {
    if (path.isEmpty()) {
        addNode(node, QStringLiteral("C:"), kVolume, kVolume, 0, nullptr);
        return;
    }
    QString folder = path;
    if (!folder.endsWith('\\'))
        folder += '\\';
    const std::string os = kr::fs::toOs(folder.toStdU16String());
    Folder list(os.empty() ? -1 : open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name;
    while (list.next(name)) {
        std::string inner;
        Folder own(openat(list.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        addNode(node, QString::fromStdU16String(kr::fs::nameFromOs(name)), kDirectory, kOpenDirectory, 0, nullptr,
                own.next(inner));
    }
}
