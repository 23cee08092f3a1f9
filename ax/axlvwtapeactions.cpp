/*
 * Lists a storage server's pending tape actions as marked rows and, for usage 18, adds unmarked
 * rows for the tapes in its libraries. Each row owns a heap-allocated action: addRow hands it over
 * once the row exists, and DeleteRowObject deletes it. A click on the state image switches the
 * mark. Without a server from SetContext, Fill adds nothing.
 */
#include "axlvwtapeactions.h"

#include <memory>

#include "axcatch.h"
#include "axlvw.h"
#include "axserver.h"
#include "axtapeactions.h"
#include "axtapetext.h"
#include "ob/observer.h"
#include "ob/obtape.h"

using namespace ax;

namespace {

constexpr int kMarked = 3, kUnmarked = 2;

const struct TapeActionsRegistration {
    TapeActionsRegistration() {
        for (int usage : {17, 18})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int) { return new CAxLvwTapeActions(control); });
    }
} tapeActionsRegistration;

} // namespace

void CAxLvwTapeActions::SetContext(QObject* context) {
    auto* server = qobject_cast<CAxServer*>(context);
    server_ = server ? server->server() : nullptr;
}

QObject* CAxLvwTapeActions::GetContext() {
    return server_ ? new CAxServer(server_, axQ(server_->m_DisplayName)) : nullptr;
}

void CAxLvwTapeActions::InsertColumns() {
    CAxLvw* lvw = control();
    lvw->SetListStyle((lvw->ListStyle() & ~uint32_t(CAxLvw::kViewMask)) | CAxLvw::kReport | CAxLvw::kSingleSel |
                      CAxLvw::kShowSelAlways);
    lvw->InsertColumn(0, QString(), 225);
}

void CAxLvwTapeActions::SetImageLists() { control()->SetImages(CAxLvw::kStateImages, AxBitmapImages(216, 16)); }

void CAxLvwTapeActions::addRow(int& row, CObTapeAction* action, bool marked) {
    // Ownership is taken at once, so the action is deleted if building the text throws or the
    // insert fails. It is released only when the row holds it; otherwise both would delete it.
    std::unique_ptr<CObTapeAction> owned(action);
    AxTapeActionFacts f;
    f.type = action->m_Type;
    f.tapeNumber = action->m_Tape.m_Record.Media.Id;
    f.tapeType = action->m_Tape.m_Record.Media.DataType;
    f.slot = action->m_Tape.m_Record.HomeSlotNumber;
    f.library = axQ(axLibraryName(action->m_Tape.m_pLibrary.get()));
    const int at = control()->InsertRow(row, TapeActionText(AxTapeActionPart::Short, f), 0, action,
                                        marked ? kMarked : kUnmarked);
    if (at < 0)
        return;
    owned.release();
    ++row;
}

void CAxLvwTapeActions::Fill(int usage) {
    if (!server_)
        return;
    axCatch(control(), [&] {
        // This comes before any row is built, because the rows use library names and usage 18
        // walks the libraries by index.
        if (server_->ShouldForgetLibraries())
            server_->ForgetLibraries();
        int row = 0;
        uint32_t status = 0;
        int paused = 0;
        void* h = server_->TapeActionListOpen(server_->GetRemoveOffsiteTape(), &status, &paused);
        try {
            // Each row keeps its own action, so every step reads into a new object. The last one,
            // for which there was no entry, is freed by its unique_ptr.
            for (auto action = std::make_unique<CObTapeAction>(); server_->TapeActionListNext(h, *action);
                 action = std::make_unique<CObTapeAction>())
                addRow(row, action.release(), true);
        } catch (...) {
            // The list is closed here before the exception goes on to axCatch; rows added so far
            // are not removed here.
            server_->TapeActionListClose(h);
            throw;
        }
        server_->TapeActionListClose(h);
        // Usage 17 is complete at this point; for usage 18 the tapes follow the pending actions.
        if (usage != 18)
            return;
        const int libraries = server_->GetNumberOfLibraries();
        for (int i = 0; i < libraries; ++i) {
            CObLibrary* library = server_->GetLibraryAt(i);
            if (!library)
                continue;
            void* find = server_->OnlineFindOpen(library);
            try {
                // The search also returns empty slots, which get no row.
                for (CObTape tape; server_->OnlineFindNext(find, tape);)
                    if (tape.m_Record.Media.DataType != kAxEmptySlot)
                        addRow(row, new CObTapeAction(tape), false);
            } catch (...) {
                server_->OnlineFindClose(find);
                throw;
            }
            server_->OnlineFindClose(find);
        }
    });
}

void CAxLvwTapeActions::DeleteRowObject(void* object) { delete static_cast<CObTapeAction*>(object); }

intptr_t CAxLvwTapeActions::OnClick(int row, int code) {
    constexpr intptr_t kNowhere = 1, kOnLabel = 4, kOnStateIcon = 8;
    CAxLvw* lvw = control();
    // Any code other than -2 is answered with 0 and changes nothing.
    if (code != -2)
        return 0;
    if (row < 0 || row >= lvw->ItemCount())
        return kNowhere;
    if (!lvw->ClickOnStateImage())
        return kOnLabel;
    lvw->setSelected(row, true);
    // State 2 becomes 3, and any other state becomes 2. The row was selected just before, so a
    // click on the mark also moves the selection.
    SetItemStateImage(row, lvw->RowState(row) == kUnmarked ? kMarked : kUnmarked);
    return kOnStateIcon;
}
