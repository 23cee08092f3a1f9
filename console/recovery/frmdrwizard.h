// frmDRWizard, "Backup Service Recovery Wizard": brings a storage server
// that runs in disaster-recovery mode back from its backup tapes. Three
// pages (introduction, resuming of backups, summary); Finish starts the
// recovery on the server and the wizard then follows the server's
// recovery state (WhatToDo) through the progress window and the version
// chooser until the recovery has ended. The root control's recovery
// events reach the wizard while WizardEventsOn.
//
// The loop waits in modal windows and in a short pause while events may
// unload the wizard; every step after a wait reaches the wizard and its
// dialogs through guarded pointers and ends when the wizard has gone.
#pragma once

#include <QDialog>
#include <QPointer>

#include <array>
#include <cstdint>
#include <memory>

class QEventLoop;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class frmDRChoose;
class frmDRProgress;
class frmDRSelTape;

class frmDRWizard : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPages = 3;

    explicit frmDRWizard(QWidget* owner = nullptr);
    ~frmDRWizard() override;
    // Loads the wizard and, when it is still open after loading, shows it
    // modally (the forms registry's entry).
    static void Show(QWidget* owner);
    // The open wizard, or null.
    static frmDRWizard* Instance();
    // How long the loop waits after a chosen copy was handed to the
    // server before it reads the state again, in milliseconds.
    static int PauseMs;

    void Form_Load();
    // Ends the wizard: stops following the recovery, saves the placement
    // and unloads the three dialogs. The window closes and is deleted
    // later; Unloaded() answers true from here on.
    void Unload();
    bool Unloaded() const { return unloaded_; }

    void Setup();
    void RestartWizard();
    void SubmitJob();
    bool ChooseTape();
    void WhatToDo();
    void cmdNav_Click(int index);
    void cmdAdvanced_Click();

    // The root control's recovery events.
    void GotSlotScanned(int NumScanned, int NumTotal);
    void GotRestoreProgress(int TapeID, short Stage);
    void GotRestoreComplete(bool Success);
    void GotRecoveryState(short State);

    // The server in recovery; the dialogs work on it.
    std::shared_ptr<QObject> RecoveryServer;
    int16_t CurPage = 0;
    bool Submitted = false;
    bool Succeeded = false;

    std::array<QGroupBox*, kPages> fraStep{};
    std::array<QLabel*, kPages> imgStep{};
    std::array<QPushButton*, 3> cmdNav{};
    QPushButton* cmdAdvanced = nullptr;
    QRadioButton* optProtectDisable = nullptr;
    QRadioButton* optProtectPostHistory = nullptr;
    QRadioButton* optProtectPreHistory = nullptr;
    QGroupBox* Frame1 = nullptr;
    QLabel* lblSummary = nullptr;

    // The dialogs while loaded (the search options stay loaded, hidden).
    QPointer<frmDRSelTape> SelTape;
    QPointer<frmDRChoose> Chooser;
    QPointer<frmDRProgress> Progress;

protected:
    void reject() override;

private:
    void buildControls();
    void ShowPage(int16_t action);
    int16_t NextPage(int16_t page, int16_t action);
    void SetNavButtons(int16_t page);
    void SetCaption(int16_t page);
    void BuildSummary();
    void ShowRecoveredMessage();
    // The progress window, loaded when it is not.
    frmDRProgress& progressWindow();
    // The search options dialog, loaded when it is not.
    frmDRSelTape& selTape();
    // Prepares the progress window for a scan under way; a pass that only
    // primes it does not close it.
    void primeInventory(int scanned, int total);
    void pause();
    // What unloading does besides closing the window.
    void formUnload();

    bool unloaded_ = false;
    QEventLoop* pauseLoop_ = nullptr;
};
