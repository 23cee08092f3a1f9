// The server object's tape-library members. Each re-reads the libraries
// when the client library says its cache went stale.
#include "axserver.h"

#include <ctime>
#include <iterator>

#include "axbridge.h"
#include "axcatch.h"
#include "axtapetext.h"
#include "ob/observer.h"
#include "ob/obtape.h"
#include "platform/text/krtext.h"

using namespace ax;

namespace {

// Answers questions about a server's tape libraries, their slots, pending requests and pause
// state, and passes on commands to open, close, pause and resume them. Without a server the
// members return zero, false or an empty string, or do nothing. Those that count or index
// libraries first drop a stale cache, so the count and the indexes after it refer to the same
// list.
constexpr uint32_t kEmptySlot = 8;

void refreshLibraries(CObServer* server) {
    if (server->ShouldForgetLibraries())
        server->ForgetLibraries();
}

// The name need not be terminated when it fills the field, so the length search is bounded by the
// array size. A null library gives an empty name.
QString libraryName(const CObLibrary* library) {
    if (!library)
        return {};
    const auto& name = library->m_Record.Name;
    return QString::fromUtf16(name, qsizetype(kr::u16nlen(name, std::size(name))));
}

} // namespace

int CAxServer::NumberOfLibraries() {
    if (!server_)
        return 0;
    return axCatchOr(ownerList(), 0, [&] {
        refreshLibraries(server_);
        return server_->GetNumberOfLibraries();
    });
}

int CAxServer::NumSlots() {
    if (!server_)
        return 0;
    return axCatchOr(ownerList(), 0, [&] { return int(server_->GetNumberOfSlots()); });
}

int CAxServer::NumEmptySlots() {
    if (!server_)
        return 0;
    // Lives outside the lambda, so a failure part way returns the slots counted so far.
    int count = 0;
    axCatch(ownerList(), [&] {
        refreshLibraries(server_);
        const int n = server_->GetNumberOfLibraries();
        for (int i = 0; i < n; ++i) {
            // An index may yield null; that library is left out and the loop goes on.
            CObLibrary* library = server_->GetLibraryAt(i);
            if (!library)
                continue;
            void* h = server_->OnlineFindOpen(library);
            try {
                CObTape tape;
                while (server_->OnlineFindNext(h, tape))
                    if (tape.m_Record.Media.DataType == kEmptySlot)
                        ++count;
            } catch (...) {
                server_->OnlineFindClose(h);
                throw;
            }
            server_->OnlineFindClose(h);
        }
    });
    return count;
}

bool CAxServer::LibrariesHaveActionPending() {
    if (!server_)
        return false;
    bool pending = false;
    axCatch(ownerList(), [&] {
        refreshLibraries(server_);
        const int n = server_->GetNumberOfLibraries();
        // Stops at the first library with a waiting request, since one is enough for the answer.
        for (int i = 0; i < n && !pending; ++i)
            if (const CObLibrary* library = server_->GetLibraryAt(i))
                pending = library->m_Record.UserReqPending != 0;
    });
    return pending;
}

bool CAxServer::LibrariesArePaused() {
    if (!server_)
        return false;
    return axCatchOr(ownerList(), false, [&] {
        refreshLibraries(server_);
        uint32_t status = 0;
        int paused = 0;
        // The action list is opened only for the paused value that the call fills in, and closed
        // at once without reading an entry.
        server_->TapeActionListClose(server_->TapeActionListOpen(0, &status, &paused));
        return paused != 0;
    });
}

void CAxServer::PauseLibraries() {
    if (server_)
        axCatch(ownerList(), [&] { server_->LibrariesPause(axBridgeLibrariesPaused, 0); });
}

void CAxServer::ResumeLibraries() {
    if (server_)
        axCatch(ownerList(), [&] { server_->LibrariesResume(axBridgeLibrariesResumed, 0); });
}

bool CAxServer::OpenLibraries() {
    if (!server_)
        return false;
    // The comma expression gives true once LibrariesOpen returns; if it throws, axCatchOr supplies
    // false.
    return axCatchOr(ownerList(), false, [&] { return server_->LibrariesOpen(), true; });
}

void CAxServer::CloseLibraries() {
    if (server_)
        axCatch(ownerList(), [&] { server_->LibrariesClose(); });
}

// Neither direction catches: a failure reaches the console as a failed call.
bool CAxServer::RemoveOffsite() {
    bool remove = false;
    if (server_)
        axUncaught([&] { remove = server_->GetRemoveOffsiteTape() != 0; });
    return remove;
}

void CAxServer::setRemoveOffsite(bool remove) {
    if (server_)
        axUncaught([&] { server_->SetRemoveOffsiteTape(remove ? 1 : 0); });
}

QString CAxServer::OffsiteTapeStatus() {
    if (!server_)
        return {};
    return axCatchOr(ownerList(), QString(), [&] {
        CObTape tape;
        // No off-site tape being filled is a normal state and gives an empty text, not an error.
        if (!server_->IsCurrentlyFillingOffsiteTape(tape))
            return QString();
        const KRmsMediaStruct& media = tape.m_Record.Media;
        AxOffsiteFacts facts;
        facts.tapeNumber = media.Id;
        facts.slot = tape.m_Record.HomeSlotNumber;
        facts.kilobytes = media.KBytesWritten;
        // Both times are widened to signed 64 bits before subtracting, so a creation time ahead of
        // this machine's clock gives a negative age instead of wrapping: 1000 minus 1060 is -60.
        facts.ageSeconds = int64_t(std::time(nullptr)) - int64_t(media.CreationDateTime);
        refreshLibraries(server_);
        facts.onlyLibrary = server_->GetNumberOfLibraries() == 1;
        facts.library = libraryName(tape.m_pLibrary.get());
        return axOffsiteTapeText(facts);
    });
}
