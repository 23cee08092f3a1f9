/*
 * Connects the tape manager wizard to the servers and puts tape actions into words. The sheet
 * holds the state of a run: the loaded actions, the chosen ones, and whether the libraries are
 * open or paused. Its methods make their remote calls through tmGuarded, which reports a
 * CObException and turns it into a false result. The open and paused flags tell the destructor
 * what still has to be undone.
 */
#include "workbench/wbtapemgr.h"

#include "ob/obexception.h"
#include "ob/observer.h"
#include "workbench/wbapp.h"
#include "workbench/wbrestoreopts.h"
#include "workbench/wbroles.h"
#include "workbench/wbtapemgrpages.h"

namespace {

// Passes the wizard's requests on to the application, server or library. Errors are not handled
// here but travel on to the caller, after any open list has been closed. The application pointer
// is not owned and must outlive this object.
class CWbTapeManagerRemote : public CTapeManagerRemote {
public:
    explicit CWbTapeManagerRemote(CWorkbenchApp* app) : app_(app) {}
    std::vector<CObServer*> KnownServers() override { return wb::AllServers(app_->servers()); }
    bool IsHoldfastServer(CObServer* server) override { return wb::IsHoldfastServer(server); }
    void SetCurrentServer(CObServer* server) override { app_->SetCurrentServer(server); }
    int NumberOfLibraries(CObServer* server) override { return server->GetNumberOfLibraries(); }
    CObLibrary* LibraryAt(CObServer* server, int index) override { return server->GetLibraryAt(index); }
    bool ShouldForgetLibraries(CObServer* server) override { return server->ShouldForgetLibraries() != 0; }
    void ForgetLibraries(CObServer* server) override { server->ForgetLibraries(); }
    void CloseTapeWindow(CObServer* server) override { app_->CloseTapeWindow(server); }
    bool IsFillingOffsiteTape(CObServer* server, CObTape& tape) override {
        return server->IsCurrentlyFillingOffsiteTape(tape) != 0;
    }
    void TapeActions(CObServer* server, int includeRemovals, uint32_t* status, int* pending,
                     std::vector<std::unique_ptr<CObTapeAction>>& out) override {
        // Opened outside the try block: if opening itself throws, there is no handle to close.
        void* handle = server->TapeActionListOpen(includeRemovals, status, pending);
        try {
            // Each filled action is moved into the result, so the next read needs a new object.
            // The last one, which the server did not fill, is discarded.
            auto action = std::make_unique<CObTapeAction>();
            while (server->TapeActionListNext(handle, *action)) {
                out.push_back(std::move(action));
                action = std::make_unique<CObTapeAction>();
            }
        } catch (...) {
            // The list is closed on the error path too, before the exception goes on. Actions read
            // up to then stay in the output.
            server->TapeActionListClose(handle);
            throw;
        }
        server->TapeActionListClose(handle);
    }
    void Execute(CObTapeAction& action) override { action.Execute(); }
    void LibrariesOpen(CObServer* server) override { server->LibrariesOpen(); }
    void LibrariesClose(CObServer* server) override { server->LibrariesClose(); }
    void LibrariesPause(CObServer* server, PauseDone done, uintptr_t context) override {
        server->LibrariesPause(done, context);
    }
    void LibrariesResume(CObServer* server) override { server->LibrariesResume(nullptr, 0); }
    void OnlineTapes(CObLibrary* library, std::vector<CObTape>& out) override {
        void* handle = library->OnlineFindOpen();
        try {
            // One tape object serves all reads; push_back stores a copy of it each time.
            CObTape tape;
            while (library->OnlineFindNext(handle, tape)) out.push_back(tape);
        } catch (...) {
            library->OnlineFindClose(handle);
            throw;
        }
        library->OnlineFindClose(handle);
    }

private:
    CWorkbenchApp* app_;
};

// Runs one remote operation; a failure is shown and answers false.
template <class F>
bool tmGuarded(F&& f) {
    // Only CObException becomes false; other exceptions pass through to the caller.
    try {
        f();
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return false;
    }
    return true;
}

// The action's own library takes precedence over its tape's. The result is null when neither is
// set, so callers must allow for that.
const CObLibrary* tmLibraryOf(const CObTapeAction& a) {
    return a.m_pLibrary ? a.m_pLibrary.get() : a.m_Tape.m_pLibrary.get();
}

// Libraries are compared by address. Two actions without a library count as the same place if
// their slots match.
bool tmSamePlace(const CObTapeAction& a, const CObTapeAction& b) {
    return tmLibraryOf(a) == tmLibraryOf(b) && a.m_Slot == b.m_Slot;
}

QString tmLine(const CObTapeAction& a) {
    // Type 1 is an insertion, such as "- Insert active tape 12 into slot 3"; any other type is
    // worded as a removal.
    if (a.m_Type == 1)
        return QStringLiteral("- Insert %1 into slot %2\r\n").arg(wb::DescribeTape(a.m_Tape)).arg(a.m_Slot);
    // The label's length is found by its terminating zero, so the field must contain one.
    const auto& label = a.m_Tape.m_Record.Media.LabelName;
    const QString text = QString::fromUtf16(label, static_cast<qsizetype>(std::char_traits<char16_t>::length(label)));
    return QStringLiteral("- Remove tape from slot %1, and label:\r\n").arg(a.m_Slot) +
           QStringLiteral("  \"%1\"\r\n").arg(text);
}

}  // namespace

std::unique_ptr<CTapeManagerRemote> MakeTapeManagerRemote(CWorkbenchApp* app) {
    return std::make_unique<CWbTapeManagerRemote>(app);
}

namespace wb {

QString DescribeTape(const CObTape& tape) {
    static const char* const kNames[] = {"blank", "active",       "legacy",  "offsite", "cleaning",
                                         nullptr, "other vendor", "unknown", "empty",   "unusable"};
    const uint32_t type = tape.m_Record.Media.DataType;
    const char* name = type < std::size(kNames) ? kNames[type] : nullptr;
    QString text = QString::fromLatin1(name ? name : "???");
    const uint16_t id = tape.m_Record.Media.Id;
    return id == 0xFFFF ? text + QStringLiteral(" tape") : text + QStringLiteral(" tape %1").arg(id);
}

QString DescribeTapeCapitalised(const CObTape& tape) {
    QString text = DescribeTape(tape);
    if (!text.isEmpty() && text[0] >= u'a' && text[0] <= u'z') text[0] = text[0].toUpper();
    return text;
}

QString TapeActionStatusText(const CObTapeAction& a) {
    const QString tape = DescribeTapeCapitalised(a.m_Tape);
    if (a.m_Type == 1) {
        // The reasons are bits, tested from the lowest up, and the first one set decides the text.
        // A value of 6 has bits 2 and 4 set and reports the online tape, not the offsite one. If
        // no known bit is set the text is empty.
        const uint32_t bits = a.m_InsertReason;
        if (bits & 1)
            return QStringLiteral("%1 needed by restore job '%2'").arg(tape, QString::fromStdU16String(a.m_JobName));
        if (bits & 2) return QStringLiteral("A new online tape needs to be created");
        if (bits & 4) return QStringLiteral("A new offsite tape needs to be created");
        if (bits & 8) return QStringLiteral("A blank tape needed for either online or offsite");
        if (bits & 16) return QStringLiteral("A media compaction has been started for the online tape");
        if (bits & 32) return QStringLiteral("A file needs to be read back onto disk from %1").arg(tape);
        if (bits & 64) return QStringLiteral("A new cleaning tape is needed");
        if (bits & 128) return QStringLiteral("%1 needed to fill the rest of the tape library").arg(tape);
        if (bits & 256) return QStringLiteral("This is the current active tape");
        if (bits & 512) return QStringLiteral("This is the current offsite tape");
        if (bits & 1024) return QStringLiteral("This is an active tape with latest versions of protected files");
        if (bits & 2048) return QStringLiteral("Needed for import");
        return QString();
    }
    static const char* const kRemovals[] = {nullptr,
                                            "%1 is full",
                                            "%1 can not be used for overwrite",
                                            "%1 must be removed so blank tapes can be inserted",
                                            "%1 may be removed at user's request",
                                            "%1 must be removed to allow a restore to proceed",
                                            "%1 cleaning tape loaded its maximum number of times",
                                            "%1 must be removed to allow a cleaning tape to be inserted",
                                            "%1 must be removed to allow a media compaction",
                                            "%1 must be removed to put an active tape back in",
                                            "%1 must be removed to provide a slot for the import tape"};
    // Unlike the insert reason, this is a plain index, not a set of bits: 1 is "is full". Zero and
    // codes from 11 up give an empty text.
    const uint32_t code = a.m_RemoveReason;
    if (code == 0 || code >= std::size(kRemovals)) return QString();
    return QString::fromLatin1(kRemovals[code]).arg(tape);
}

// Groups the actions by library and slot, in the order in which each place first appears, and
// lists each action once. For insert into slot 3, remove from slot 5, remove from slot 3, all in
// one library, the slot 3 heading comes first with its removal and then its insertion, followed by
// slot 5. The pointers must not be null.
QString TapeActionInstructions(const std::vector<CObTapeAction*>& actions) {
    const size_t n = actions.size();
    std::vector<bool> listed(n, false);
    QString out;
    auto list = [&](size_t i) {
        out += tmLine(*actions[i]);
        listed[i] = true;
    };
    for (size_t i = 0; i < n; ++i) {
        if (listed[i]) continue;
        const CObTapeAction& a = *actions[i];
        const CObLibrary* library = tmLibraryOf(a);
        const char16_t* name = library ? library->m_Record.Name : nullptr;
        // A place with no library, or with an unnamed one, is headed by its slot number alone.
        if (name && name[0])
            out += QStringLiteral("%1 Slot %2:\r\n")
                       .arg(QString::fromUtf16(name, static_cast<qsizetype>(std::char_traits<char16_t>::length(name))))
                       .arg(a.m_Slot);
        else
            out += QStringLiteral("Slot %1:\r\n").arg(a.m_Slot);
        // A slot has to be emptied before a tape can go in, so the first removal for the same
        // place is listed ahead of the insertion, even if it comes later in the input.
        if (a.m_Type == 1) {
            for (size_t j = i + 1; j < n; ++j)
                if (!listed[j] && actions[j]->m_Type == 2 && tmSamePlace(a, *actions[j])) {
                    list(j);
                    break;
                }
        }
        list(i);
        // Whatever is left for this place joins the same heading; being marked as listed, it
        // starts no group of its own.
        for (size_t j = i + 1; j < n; ++j)
            if (!listed[j] && tmSamePlace(a, *actions[j])) list(j);
    }
    return out;
}

}  // namespace wb

// ---- the sheet ----

CPropsheetTapeManager::CPropsheetTapeManager(CObServerIterator* servers, CTapeManagerRemote* remoteCalls,
                                             QWidget* parent)
    : CWizardSheet(parent), serverSet(servers), remote(remoteCalls) {
    setProperty("templateId", 0);
    AddPage(new CWizTChooseHoldfastSystem(this));
    AddPage(new CWizTPaused(this));
    AddPage(new CWizTRemoveOffsite(this));
    AddPage(new CWizTChooseActions(this));
    AddPage(new CWizTShowActions(this));
    AddPage(new CWizTFinished(this));
    setStartId(198);
}

CPropsheetTapeManager::~CPropsheetTapeManager() {
    offsiteTape.reset();
    // The chosen entries go before the actions, so none of them can be left referring to a
    // destroyed action.
    chosen.clear();
    actions.clear();
    // Resuming comes before closing, so the libraries are still open when they are resumed.
    if (librariesPaused) ResumeLibraries();
    if (librariesOpen) CloseLibraries();
}

// The return value says whether the check worked; the answer itself is in paused, which stays
// false on failure. The search stops at the first paused library and skips null ones.
bool CPropsheetTapeManager::IsAnyLibraryPaused(bool& paused) {
    paused = false;
    return tmGuarded([&] {
        const int n = remote->NumberOfLibraries(server);
        for (int i = 0; i < n && !paused; ++i)
            if (CObLibrary* library = remote->LibraryAt(server, i); library && library->m_Record.Paused) paused = true;
    });
}

bool CPropsheetTapeManager::IsFillingOffsiteTape(bool& filling) {
    filling = false;
    // Each call starts with a fresh tape for the server to fill in, so nothing from an earlier
    // answer remains. The object exists even if the query fails.
    offsiteTape = std::make_unique<CObTape>();
    return tmGuarded([&] { filling = remote->IsFillingOffsiteTape(server, *offsiteTape); });
}

bool CPropsheetTapeManager::LoadTapeActions() {
    chosen.clear();
    actions.clear();
    // Actions are appended as they are read, so after a false result the list may be incomplete.
    return tmGuarded([&] { remote->TapeActions(server, includeRemovals, &tapeSystemStatus, &pending, actions); });
}

bool CPropsheetTapeManager::ExecuteTapeActions() {
    return tmGuarded([&] {
        // Works from the back and removes an entry only after it has been executed. With A, B and
        // C chosen, C runs first; if B then fails, A and B remain, and another call starts again
        // with B.
        while (!chosen.empty()) {
            remote->Execute(*chosen.back());
            chosen.pop_back();
        }
    });
}

bool CPropsheetTapeManager::OpenLibraries() {
    // Repeated calls succeed without contacting the server. The flag is set only after the open
    // went through, so a failed open is not followed by a close.
    if (librariesOpen) return true;
    return tmGuarded([&] {
        remote->LibrariesOpen(server);
        librariesOpen = true;
    });
}

// The flag goes once the close went through, so the sheet's end does not
// close a second time what the last page closed.
bool CPropsheetTapeManager::CloseLibraries() {
    if (!librariesOpen) return true;
    return tmGuarded([&] {
        remote->LibrariesClose(server);
        librariesOpen = false;
    });
}

bool CPropsheetTapeManager::ResumeLibraries() {
    if (!librariesPaused) return true;
    // Cleared before the call, unlike the open flag in CloseLibraries: a resume that fails is
    // reported once and not tried again when the sheet ends.
    librariesPaused = false;
    return tmGuarded([&] { remote->LibrariesResume(server); });
}
