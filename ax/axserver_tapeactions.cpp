// The server object's tape-action list: read from the storage server,
// kept in the server object between the console's calls.
#include "axserver.h"

#include "axcatch.h"
#include "axtape.h"
#include "axtapeactions.h"
#include "ob/observer.h"
#include "ob/obtape.h"

using namespace ax;

namespace {

// The library cache may be stale after a library was added or removed.
void refreshLibraryCache(CObServer* server) {
    if (server->ShouldForgetLibraries())
        server->ForgetLibraries();
}

// Every on-line record of one library, in the order the server has them.
std::vector<CObTape> libraryOnlineTapes(CObLibrary* library) {
    std::vector<CObTape> tapes;
    void* h = library->OnlineFindOpen();
    try {
        CObTape tape;
        while (library->OnlineFindNext(h, tape))
            tapes.push_back(tape);
    } catch (...) {
        library->OnlineFindClose(h);
        throw;
    }
    library->OnlineFindClose(h);
    return tapes;
}

// One pass over the pending actions: counts them, and with `into` stores
// them, selected, while it holds fewer than `capacity` entries.
std::size_t readPendingActions(CObServer* server, AxTapeActionList* into, std::size_t capacity) {
    uint32_t status = 0;
    int paused = 0;
    void* h = server->TapeActionListOpen(server->GetRemoveOffsiteTape(), &status, &paused);
    std::size_t count = 0;
    try {
        CObTapeAction action;
        while (server->TapeActionListNext(h, action)) {
            ++count;
            if (into && into->size() < capacity) {
                action.m_Word2 = 1;
                into->push_back(std::make_unique<CObTapeAction>(std::move(action)));
            }
            action = CObTapeAction();
        }
    } catch (...) {
        server->TapeActionListClose(h);
        throw;
    }
    server->TapeActionListClose(h);
    return count;
}

} // namespace

int CAxServer::NumTapeActions(bool OLMs) {
    if (!server_)
        return 0;
    return axCatchOr(ownerList(), 0, [&] {
        refreshLibraryCache(server_);
        DeleteTapeActions();
        std::size_t count = OLMs ? server_->GetNumberOfSlots() : 0;
        count += readPendingActions(server_, nullptr, 0);
        if (count == 0)
            return 0;
        // A failure from here on leaves what was stored for the console to
        // read or delete.
        readPendingActions(server_, &tapeActions_, count);
        if (OLMs) {
            const int libraries = server_->GetNumberOfLibraries();
            for (int i = 0; i < libraries; ++i)
                if (CObLibrary* library = server_->GetLibraryAt(i))
                    axJoinOnlineTapes(tapeActions_, libraryOnlineTapes(library), count);
        }
        axSortTapeActions(tapeActions_);
        return int(tapeActions_.size());
    });
}

QObject* CAxServer::TapeAction(short Index) {
    if (Index < 0 || std::size_t(Index) >= tapeActions_.size() || !tapeActions_[std::size_t(Index)])
        return nullptr;
    auto* action = new CAxTapeAction(tapeActions_[std::size_t(Index)].get(), server_);
    action->setOwnerList(ownerList());
    return action;
}

void CAxServer::FixTapeActions() {
    if (!server_)
        return;
    axCatch(ownerList(), [&] {
        refreshLibraryCache(server_);
        std::vector<CObTape> online;
        const int libraries = server_->GetNumberOfLibraries();
        for (int i = 0; i < libraries; ++i)
            if (CObLibrary* library = server_->GetLibraryAt(i)) {
                std::vector<CObTape> some = libraryOnlineTapes(library);
                online.insert(online.end(), some.begin(), some.end());
            }
        axFixTapeActions(tapeActions_, online);
    });
}

void CAxServer::DeleteTapeActions() { tapeActions_.clear(); }
