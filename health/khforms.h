// krhealth's forms: the main window with the report (frmLog), the wait
// window of the first health check (frmWait), and the three dialogs of
// the library test (frmAdvanced, frmStatus, frmDone). Every control
// carries its designed name as its objectName. The forms reach the
// health-check control only through khCall (khmain.h).
#pragma once

#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStatusBar;

// Frames on a timer in place of the animation clip: a sand glass turning.
class KhAnimation : public QWidget {
    Q_OBJECT
public:
    explicit KhAnimation(QWidget* parent);
    void Play();
    void Stop();
    bool playing() const { return timer_.isActive(); }
    int frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer timer_;
    int frame_ = 0;
};

// The hidden form that holds the health-check control for the whole run;
// never shown.
class frmHelper : public QWidget {
    Q_OBJECT
public:
    frmHelper();
    ~frmHelper() override;
    QObject* control() const { return control_.get(); }

private:
    std::unique_ptr<QObject> control_;
};

class frmWait : public QDialog {
    Q_OBJECT
public:
    explicit frmWait(QWidget* parent);
    void Tick();

protected:
    void reject() override {}  // it closes itself once the report is there

private:
    QTimer* tmrTimer_;
    bool first_ = true;
};

class frmAdvanced : public QDialog {
    Q_OBJECT
public:
    explicit frmAdvanced(QWidget* parent);
    bool accepted() const { return accepted_; }
    void ClearAccepted() { accepted_ = false; }
    void SetDefaults();
    // The test flags of the boxes as they stand.
    uint32_t Flags() const;
    void OK();
    void Cancel();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override { Cancel(); }

private:
    void FillDrivesAndSlots();
    bool CheckMegabytes();

    QComboBox *cboLibrary_, *cboDrive_, *cboSlot_;
    QLineEdit* txtMBtoWrite_;
    QCheckBox *chkWrite_, *chkWriteProtect_, *chkEndOfMedia_, *chkErase_;
    QRadioButton *optLong_, *optShort_;
    bool accepted_ = false;
    bool checking_ = false;
    bool pendingCheck_ = false;
};

class frmStatus : public QDialog {
    Q_OBJECT
public:
    explicit frmStatus(QWidget* parent);
    // Starts the test; the timer runs from here to a final phase.
    void Load();
    void Tick();
    void ShowProgress();
    void RequestCancel();
    QTimer* timer() const { return tmrTimer_; }

protected:
    void reject() override { RequestCancel(); }

private:
    void Prompt(int phase);
    void ReadTapeInfo();

    QGroupBox *fraPercent_, *fraWritten_, *fraPicture_;
    QLabel *lblPhase_, *lblWritten_;
    QProgressBar* prgPercent_;
    QLineEdit* txtWritten_;
    KhAnimation* aniPicture_;
    QTimer* tmrTimer_;
    bool cancelRequested_ = false;
    int displayedPhase_ = -1;
    QString library_, drive_, slot_, label_, system_;
};

class frmDone : public QDialog {
    Q_OBJECT
public:
    frmDone(QWidget* parent, int phase);
    static QString ResultText(int phase);
};

class frmLog : public QWidget {
    Q_OBJECT
public:
    frmLog();
    // The first activation: the wait window, the report, the button.
    void FirstActivation();
    bool LoadLog();
    void LibraryTest();
    const QString& logFile() const { return logFile_; }
    bool reportShown() const { return reportShown_; }

signals:
    void ReportShown();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void LayOut();

    QPlainTextEdit* txtLog_;
    QPushButton *cmdHelp_, *cmdTapeTest_, *cmdOK_;
    QStatusBar* status_;
    QTimer* tmrTimer_;
    frmAdvanced* advanced_ = nullptr;
    QString logFile_;
    bool activated_ = false;
    bool reportShown_ = false;
    bool closing_ = false;
};

// The minimum size of the main window, in twips.
inline constexpr int khMinWidthTwips = 4900;
inline constexpr int khMinHeightTwips = 6500;
