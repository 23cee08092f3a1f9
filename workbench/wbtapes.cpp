/*
 * Reads a server's tapes and tape sets into a document and shows one of the two kinds in a
 * six-column list. The document owns the records, while the list rows carry plain pointers to
 * them, so each reload has to be followed by a refill before a row is used again. Tapes are read
 * when the window first opens, sets only when their view is first filled. Commands pass through
 * one enablement test, act on the selected record on the server, then reload and refill. Server
 * errors are reported to the user and not passed on.
 */
#include "workbench/wbtapes.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbrotation.h"
#include "workbench/wbtapetext.h"
#include "workbench/wbwidgets.h"

// ---- the document ----

CTapeDoc::CTapeDoc(CWorkbenchApp* app, CObServer* server) : app_(app), server_(server) {}

// The server must still exist here, because FreeTapeSets may have to close an open enumeration on
// it. The application, if there is one, drops its reference before the records go.
CTapeDoc::~CTapeDoc() {
    if (app_) app_->RemoveTapeDocument(this);
    tapes.clear();
    FreeTapeSets();
}

QString CTapeDoc::title() const { return QStringLiteral("Tape Inventory - ") + wb::ServerName(server_); }

// Destroys the old records first, which leaves the view's row pointers stale until Fill runs.
void CTapeDoc::LoadTapes() {
    tapes.clear();
    try {
        if (app_) app_->SetCurrentServer(server_);
        if (server_->ShouldForgetLibraries()) server_->ForgetLibraries();
        void* find = server_->TapeFindOpen();
        // The inner block closes the enumeration on any exception and passes it on; the outer one
        // reports only CObException. The open call stays outside the inner block because a failed
        // open leaves no handle to close.
        try {
            for (;;) {
                auto tape = std::make_unique<CObTape>();
                if (!server_->TapeFindNext(find, *tape)) break;
                tapes.push_back(std::move(tape));
            }
        } catch (...) {
            server_->TapeFindClose(find);
            throw;
        }
        server_->TapeFindClose(find);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

void CTapeDoc::LoadTapeSets() {
    // Fill calls this whenever it shows the sets, so an open enumeration means they were already
    // read and a second pass would append duplicates. After a failure midway the handle stays set
    // and the partial list is kept until FreeTapeSets; after a failed open the next call tries
    // again.
    if (setFind_) return;
    try {
        if (app_) app_->SetCurrentServer(server_);
        setFind_ = server_->TapeSetFindOpen();
        for (;;) {
            auto set = std::make_unique<CObTapeSet>();
            if (!server_->TapeSetFindNext(setFind_, *set)) break;
            sets.push_back(std::move(set));
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

// Must come before LoadTapeSets when the sets are to be read afresh. The handle is cleared even if
// closing fails, otherwise no later load would do anything.
void CTapeDoc::FreeTapeSets() {
    sets.clear();
    if (!setFind_) return;
    try {
        if (app_) app_->SetCurrentServer(server_);
        server_->TapeSetFindClose(setFind_);
    } catch (const CObException&) {
        // The enumeration is given up either way.
    }
    setFind_ = nullptr;
}

// ---- the view ----

// The list is the window's one pane, known by the class library's first
// pane identifier.
CTapeView::CTapeView(CWorkbenchApp* app, CTapeDoc* doc, QWidget* parent) : CListViewEx(parent), app_(app), doc_(doc) {
    setObjectName(QString::number(kPaneId));
}

void CTapeView::OnInitialUpdate() {
    doc_->LoadTapes();
    Fill();
}

// Works only after Fill has sized widths_; it raises the column's width when this text is the
// widest so far.
void CTapeView::SetCell(int row, int column, const QString& text) {
    SetItemText(row, column, text);
    widths_[column] = std::max(widths_[column], QFontMetrics(font()).horizontalAdvance(text));
}

void CTapeView::Fill() {
    if (!tapesView()) doc_->LoadTapeSets();
    setUpdatesEnabled(false);
    DeleteAllItems();
    DeleteAllColumns();
    static const char* const kTapeHeads[] = {"Tape Id", "Location", "Capacity", "Date", "Expires", "Errors"};
    static const char* const kSetHeads[] = {"Set", "Start Date", "End Date", "Set Type", "Tape Type", "Permanent?"};
    const QFontMetrics metrics(header()->font());
    // Both views have six columns, and the headings above must keep the order in which
    // TapeRowTexts and TapeSetRowTexts return their cells.
    widths_.assign(6, 0);
    for (int c = 0; c < 6; ++c) {
        const QString head = QString::fromLatin1(tapesView() ? kTapeHeads[c] : kSetHeads[c]);
        InsertColumn(c, head, 100);
        widths_[c] = metrics.horizontalAdvance(head);
    }
    int selected = -1;
    if (tapesView()) {
        for (const auto& tape : doc_->tapes) {
            // Hidden tapes stay in the document, so showing them again needs a refill but no new
            // read.
            if (!showExpired_ && tape->m_Record.State == wb::kTapeStateExpired) continue;
            const QStringList cells = wb::TapeRowTexts(tape->m_Record);
            // The row borrows the tape from the document, which is how SelectedTape later gets
            // from a row back to its record. InsertItem sets the first cell itself, so its width
            // is measured separately below.
            const int row = InsertItem(ItemCount(), cells[0], tape.get());
            widths_[0] = std::max(widths_[0], QFontMetrics(font()).horizontalAdvance(cells[0]));
            for (int c = 1; c < 6; ++c) SetCell(row, c, cells[c]);
            // Matched by media id because a reload replaces the objects, so an old pointer would
            // find nothing.
            if (tape->m_Record.Media.Id == rememberedTape_) selected = row;
        }
    } else {
        for (const auto& set : doc_->sets) {
            const QStringList cells = wb::TapeSetRowTexts(set->m_Record);
            const int row = InsertItem(ItemCount(), cells[0], set.get());
            widths_[0] = std::max(widths_[0], QFontMetrics(font()).horizontalAdvance(cells[0]));
            for (int c = 1; c < 6; ++c) SetCell(row, c, cells[c]);
        }
    }
    // Adds 12 pixels to the widest text, heading included: 70 becomes 82.
    for (int c = 0; c < 6; ++c) setColumnWidth(c, widths_[c] + 12);
    if (selected >= 0) SelectRow(selected);
    setUpdatesEnabled(true);
    viewport()->update();
}

// The context menu and Handles both work from this list. A command added here is enabled in both
// views by default, so one that suits only tapes also needs a case in IsCommandEnabled.
const std::vector<std::pair<int, const char*>>& CTapeView::MenuItems() {
    static const std::vector<std::pair<int, const char*>> items{
        {ID_LOST, "Mark Tape as &Lost"},
        {ID_FOUND, "Mark Tape as &Found"},
        {0, nullptr},
        {ID_EXPIRE, "&Expire Tape Now"},
        {ID_NEVER_EXPIRE, "Ne&ver Expire Tape"},
        {ID_UNDO_NEVER_EXPIRE, "&Undo Never Expire Tape"},
        {0, nullptr},
        {ID_IMPORT, "&Import Catalog from Tape"},
        {0, nullptr},
        {ID_TAPES_VIEW, "&Tapes View"},
        {ID_SETS_VIEW, "&Sets View"},
        {0, nullptr},
        {ID_SHOW_EXPIRED, "Show Expired Tapes"},
        {0, nullptr},
        {ID_PROPERTIES, "&Properties..."},
    };
    return items;
}

bool CTapeView::Handles(int id) const {
    for (const auto& [item, text] : MenuItems())
        if (item && item == id) return true;
    return false;
}

// Lost, Found and Import must stay off in the sets view, since TapeCommand uses the tape pointer
// for them without testing it. The expiry commands stay on even with nothing selected; TapeCommand
// then simply returns.
bool CTapeView::IsCommandEnabled(int id) const {
    switch (id) {
    case ID_LOST:
    case ID_FOUND:
    case ID_SHOW_EXPIRED: return tapesView();
    // Any selected tape can be imported, not only the first row's.
    case ID_IMPORT: return tapesView() && SelectedRow() >= 0;
    default: return Handles(id);
    }
}

bool CTapeView::IsCommandChecked(int id) const {
    if (id == ID_TAPES_VIEW) return tapesView();
    if (id == ID_SETS_VIEW) return !tapesView();
    if (id == ID_SHOW_EXPIRED) return showExpired_;
    return false;
}

// The mode is checked before the cast because the same row data points to a CObTapeSet in the sets
// view. It also records the tape's id so that Fill can select it again.
CObTape* CTapeView::SelectedTape() {
    const int row = SelectedRow();
    if (row < 0 || !tapesView()) return nullptr;
    auto* tape = static_cast<CObTape*>(ItemData(row));
    if (tape) rememberedTape_ = tape->m_Record.Media.Id;
    return tape;
}

CObTapeSet* CTapeView::SelectedSet() const {
    const int row = SelectedRow();
    return row < 0 || tapesView() ? nullptr : static_cast<CObTapeSet*>(ItemData(row));
}

void CTapeView::OnCommand(int id) {
    if (!IsCommandEnabled(id)) return;
    switch (id) {
    case ID_TAPES_VIEW:
        if (tapesView()) return;
        mode_ = 1;
        Fill();
        return;
    case ID_SETS_VIEW:
        mode_ = 0;
        Fill();
        return;
    case ID_SHOW_EXPIRED:
        showExpired_ = !showExpired_;
        Fill();
        return;
    case ID_PROPERTIES: OnProperties(); return;
    default: TapeCommand(id); return;
    }
}

// Past the first test exactly one of tape and set is non-null, according to the view.
void CTapeView::TapeCommand(int id) {
    CObTape* tape = tapesView() ? SelectedTape() : nullptr;
    CObTapeSet* set = tapesView() ? nullptr : SelectedSet();
    if (!tape && !set) return;
    try {
        if (app_) app_->SetCurrentServer(doc_->server());
        switch (id) {
        case ID_LOST: tape->Lost(); break;
        case ID_FOUND: tape->Found(); break;
        case ID_EXPIRE: tape ? tape->Recycle() : set->Recycle(); break;
        case ID_NEVER_EXPIRE: tape ? tape->Permanent(1) : set->Permanent(1); break;
        case ID_UNDO_NEVER_EXPIRE: tape ? tape->Permanent(0) : set->Permanent(0); break;
        // Import leaves without a reload, so the list and its selection stay as they are.
        case ID_IMPORT: tape->Import(); return;
        default: return;
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    if (tape) {
        doc_->LoadTapes();
    } else {
        // Freed first, because LoadTapeSets does nothing while an enumeration is open.
        doc_->FreeTapeSets();
        doc_->LoadTapeSets();
    }
    Fill();
}

void CTapeView::OnProperties() {
    CObServer* server = doc_->server();
    CPropsheetRotation sheet(QStringLiteral("Tape Inventory Properties - %1").arg(wb::ServerName(server)));
    sheet.server = server;
    // If the settings cannot be read, the error is reported and no dialog is shown.
    try {
        if (app_) app_->SetCurrentServer(server);
        server->GetRotationInfo(sheet.offsite, sheet.legacy, &sheet.overwrite);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    UiSeam().RunDialog(sheet);
}

void CTapeView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(QStringLiteral("&Tape"), this);
    for (const auto& [id, text] : MenuItems()) {
        if (!id) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromLatin1(text));
        action->setEnabled(IsCommandEnabled(id));
        action->setCheckable(id == ID_TAPES_VIEW || id == ID_SETS_VIEW || id == ID_SHOW_EXPIRED);
        action->setChecked(IsCommandChecked(id));
        // The id is copied into the lambda, as the loop's binding is gone by the time the action
        // fires.
        connect(action, &QAction::triggered, this, [this, id = id] { OnCommand(id); });
    }
    menu.exec(event->globalPos());
}
