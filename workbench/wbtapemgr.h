// The tape library manager: a wizard that tells the operator which tapes
// to insert into and remove from a Holdfast server's tape libraries,
// pauses the libraries while the door is open, and reports the moves to
// the server. The sheet holds what the pages share and the operations
// that talk to the server; what it asks of the server goes through
// CTapeManagerRemote, so that its roads can be run against made-up
// servers. Whatever way the wizard ends, the libraries it paused run
// again and the libraries it opened are closed.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "ob/obtape.h"
#include "workbench/wbwizard.h"

class CObServer;
class CObServerIterator;
class CWorkbenchApp;

class CTapeManagerRemote {
public:
    using PauseDone = void (*)(uintptr_t context);
    virtual ~CTapeManagerRemote() = default;
    virtual std::vector<CObServer*> KnownServers() = 0;
    virtual bool IsHoldfastServer(CObServer* server) = 0;
    virtual void SetCurrentServer(CObServer*) {}
    virtual int NumberOfLibraries(CObServer* server) = 0;
    virtual CObLibrary* LibraryAt(CObServer* server, int index) = 0;
    virtual bool ShouldForgetLibraries(CObServer* server) = 0;
    virtual void ForgetLibraries(CObServer* server) = 0;
    virtual void CloseTapeWindow(CObServer* server) = 0;
    virtual bool IsFillingOffsiteTape(CObServer* server, CObTape& tape) = 0;
    // The server's pending tape actions.
    virtual void TapeActions(CObServer* server, int includeRemovals, uint32_t* status, int* pending,
                             std::vector<std::unique_ptr<CObTapeAction>>& out) = 0;
    virtual void Execute(CObTapeAction& action) = 0;
    virtual void LibrariesOpen(CObServer* server) = 0;
    virtual void LibrariesClose(CObServer* server) = 0;
    virtual void LibrariesPause(CObServer* server, PauseDone done, uintptr_t context) = 0;
    virtual void LibrariesResume(CObServer* server) = 0;
    // The tapes on line in a library.
    virtual void OnlineTapes(CObLibrary* library, std::vector<CObTape>& out) = 0;
};

std::unique_ptr<CTapeManagerRemote> MakeTapeManagerRemote(CWorkbenchApp* app);

namespace wb {

// "offsite tape 12", "blank tape" (no id), "??? tape 7".
QString DescribeTape(const CObTape& tape);
QString DescribeTapeCapitalised(const CObTape& tape);
// The status line of a chosen action.
QString TapeActionStatusText(const CObTapeAction& action);
// The operator's instructions for the chosen actions, grouped by slot.
QString TapeActionInstructions(const std::vector<CObTapeAction*>& actions);

}  // namespace wb

class CPropsheetTapeManager : public CWizardSheet {
    Q_OBJECT
public:
    CPropsheetTapeManager(CObServerIterator* servers, CTapeManagerRemote* remote, QWidget* parent = nullptr);
    ~CPropsheetTapeManager() override;

    // Each answers true on success; a library failure is shown.
    bool IsAnyLibraryPaused(bool& paused);
    bool IsFillingOffsiteTape(bool& filling);
    bool LoadTapeActions();
    bool ExecuteTapeActions();
    bool OpenLibraries();
    bool CloseLibraries();
    bool ResumeLibraries();

    CObServerIterator* serverSet;
    CTapeManagerRemote* remote;
    CObServer* server = nullptr;
    uint32_t tapeSystemStatus = 0;
    int includeRemovals = 0;
    bool librariesOpen = false;
    bool librariesPaused = false;
    int pending = 0;
    std::vector<std::unique_ptr<CObTapeAction>> actions;
    std::vector<CObTapeAction*> chosen;
    std::unique_ptr<CObTape> offsiteTape;
};
