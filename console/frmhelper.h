// frmHelper: the console's hidden controller form. It owns the root
// control KRSys, the hidden work lists, the debug log lvwTrace and the
// labels that lend their fonts to the other forms; every menu, toolbar and
// context-menu choice reaches it as a verb.
#pragma once

#include <QWidget>

#include <cstdint>

class CAxLvw;
class CAxSys;
class QLabel;
class QListWidget;
class QTreeWidget;

class frmHelper : public QWidget {
    Q_OBJECT
public:
    // The one instance, made by the first use (the first log line).
    static frmHelper& Get();
    // Null before the first use and after Unload.
    static frmHelper* Existing();
    static void Unload();

    // The verb dispatcher's entry: applies a verb to the active view.
    void Tool(const QString& verb);
    // The root control's events.
    void KRSys_BeforeRPC();
    void KRSys_AfterRPC();
    void KRSys_Changed(QObject* server);
    void KRSys_PPairChanged(QObject* pair);
    void KRSys_AuthRequired(QObject* server);
    void KRSys_RPCError(const QString& message);
    // The main window's toolbar and action items back to rest, and its
    // Tape menu shown.
    void HideTools();
    void ShowTapeMenu();

    // The index in KRPP (whose context is the target) of the first pair
    // whose source has exactly that host name, or -1.
    int16_t FindPP(const QString& hostName);
    // Waits, at most WaitLimitMs of elapsed time, until KRPP lists a pair
    // of the target from that source host (with `lookup`); the index, or
    // -1 when the pair did not appear.
    int16_t WaitForPP(QObject* target, const QString& hostName, bool lookup);
    int64_t WaitLimitMs = 30000;

    // Set while an import runs: pair changes are not reported meanwhile.
    bool Importing = false;
    // A pair wait's key: "pp;" and the target it waits for.
    QString WaitKey;

    CAxSys* KRSys = nullptr;
    CAxLvw* KRTS = nullptr;
    CAxLvw* KRPO = nullptr;
    CAxLvw* KRPP = nullptr;
    CAxLvw* KRPath = nullptr;
    QListWidget* lvwTrace = nullptr;
    QTreeWidget* lvwMappings = nullptr;
    QLabel* lblCourierNew = nullptr;
    QLabel* lblWingDings = nullptr;
    QLabel* lblTahoma = nullptr;
    QLabel* lblLucidaSansUnicode = nullptr;

private:
    frmHelper();
};
