// The recovery wizard's three small modal dialogs, each owned by the
// wizard and working on its RecoveryServer: the tape search options
// (frmDRSelTape), the version chooser (frmDRChoose) and the scan and
// restore progress window (frmDRProgress). The chooser and the progress
// window report their outcome in DialogOK; the wizard's event handlers
// may unload them from outside while they are shown.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>
#include <memory>

class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTreeWidget;

// "Backup Service Recovery - Tape Search Options". Loaded once per
// wizard and only hidden, so the confirmed choice holds.
class frmDRSelTape : public QDialog {
    Q_OBJECT
public:
    explicit frmDRSelTape(QWidget* owner);
    void Form_Load();
    void cmdOK_Click();
    void cmdCancel_Click();

    int16_t ScanChoice = 0;
    int16_t ConfirmedChoice = 0;
    QLabel* lblStep = nullptr;
    std::array<QRadioButton*, 3> optSearch{};
    QLabel* Picture1 = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void reject() override;
};

// A dialog of the wizard that the wizard's handlers can end from outside.
class CDRWindow : public QDialog {
    Q_OBJECT
public:
    CDRWindow(QWidget* owner, std::shared_ptr<QObject> server);
    // Closes the window when shown, then deletes it later; DialogOK is
    // left as the caller set it.
    void Unload();
    bool Unloaded() const { return unloaded_; }
    // The Stop Recovery question and, on Yes, CancelRecovery with the
    // buttons held; true when the recovery was asked to stop.
    bool StopRecovery(const std::array<QPushButton*, 3>& buttons);

protected:
    void reject() override;
    std::shared_ptr<QObject> server_;

private:
    bool unloaded_ = false;
};

// "Backup Service Recovery - Select Version".
class frmDRChoose : public CDRWindow {
    Q_OBJECT
public:
    frmDRChoose(QWidget* owner, std::shared_ptr<QObject> server);
    // Lists the copies the server found. False when none was found: the
    // chooser has then asked Retry or Cancel (DialogOK) and unloaded
    // itself, so it cannot be shown.
    bool Form_Load();
    void cmdOK_Click();
    void cmdStopDR_Click();
    void cmdCancel_Click();

    QLabel* lblPrompt = nullptr;
    QTreeWidget* lvwHistory = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdStopDR = nullptr;
    QPushButton* cmdCancel = nullptr;
};

// "Backup Service Recovery - Inventory Progress": the inventory frame
// or the restore frame, whichever the wizard put in view.
class frmDRProgress : public CDRWindow {
    Q_OBJECT
public:
    frmDRProgress(QWidget* owner, std::shared_ptr<QObject> server);
    void Form_Load();
    // Puts the inventory (false) or the restore frame (true) in view.
    void SetRestoreMode(bool restore);
    bool RestoreMode() const;
    void cmdStopDR_Click();
    void cmdCancel_Click();

    QGroupBox* fraInventory = nullptr;
    QGroupBox* fraRestore = nullptr;
    std::array<QLabel*, 3> lblProgress{};
    QProgressBar* prgRestore = nullptr;
    QLineEdit* txtState = nullptr;
    QPushButton* cmdStopDR = nullptr;
    QPushButton* cmdCancel = nullptr;
};

namespace DRForms {
// Left of a frame in view and out of view, in twips.
inline constexpr int kInViewTwips = 120;
inline constexpr int kOutOfViewTwips = -10000;
// Twips to pixels across the console.
int Pixels(int twips);
}  // namespace DRForms
