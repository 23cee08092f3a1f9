// A server's tape inventory window: its tapes, or its tape sets, in a
// full-row list, with the tape commands (lost, found, expire, never
// expire, import the catalog) and the tape-rotation settings.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

#include "ob/obtape.h"
#include "workbench/wbchild.h"
#include "workbench/wblistex.h"

class CObServer;
class CWorkbenchApp;

class CTapeDoc : public QObject {
    Q_OBJECT
public:
    CTapeDoc(CWorkbenchApp* app, CObServer* server);
    ~CTapeDoc() override;
    CObServer* server() const { return server_; }
    QString title() const;
    // Each reads what the server lists; a failure is reported and what
    // was read so far stays.
    void LoadTapes();
    // Only while no enumeration of sets is open; it stays open.
    void LoadTapeSets();
    void FreeTapeSets();

    std::vector<std::unique_ptr<CObTape>> tapes;
    std::vector<std::unique_ptr<CObTapeSet>> sets;

private:
    CWorkbenchApp* app_;
    CObServer* server_;
    void* setFind_ = nullptr;
};

class CTapeView : public CListViewEx, public CChildCommands {
    Q_OBJECT
public:
    enum : int {
        ID_LOST = 32802,
        ID_FOUND = 32805,
        ID_EXPIRE = 32806,
        ID_NEVER_EXPIRE = 32807,
        ID_UNDO_NEVER_EXPIRE = 32822,
        ID_IMPORT = 32808,
        ID_TAPES_VIEW = 32809,
        ID_SETS_VIEW = 32810,
        ID_SHOW_EXPIRED = 32823,
        ID_PROPERTIES = 32811,
    };
    static constexpr int kPaneId = 59648;
    CTapeView(CWorkbenchApp* app, CTapeDoc* doc, QWidget* parent = nullptr);
    CTapeDoc* document() const { return doc_; }

    void OnInitialUpdate();
    // Lists the tapes (or sets) of the document in the current mode.
    void Fill();
    bool tapesView() const { return mode_ == 1; }

    bool Handles(int id) const override;
    void OnCommand(int id) override;
    bool IsCommandEnabled(int id) const override;
    bool IsCommandChecked(int id) const override;
    // The "&Tape" menu's items in order (0 a separator) and their texts.
    static const std::vector<std::pair<int, const char*>>& MenuItems();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void SetCell(int row, int column, const QString& text);
    CObTape* SelectedTape();
    CObTapeSet* SelectedSet() const;
    // Runs a command on the selected tape or set; refills after a change.
    void TapeCommand(int id);
    void OnProperties();

    CWorkbenchApp* app_;
    CTapeDoc* doc_;
    int mode_ = 1;  // 1 tapes, 0 sets
    bool showExpired_ = true;
    int rememberedTape_ = -1;
    std::vector<int> widths_;
};
