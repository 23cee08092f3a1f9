// frmStatus: the window of one job (its live status or its log) or of a
// server's tape library, an MDI child of the main window. The job's
// counters show in frames above an "Advanced" switch to the status list;
// a watchdog timer notices silence, the job's end and a job that is not
// found. Geometry is in pixels; the designed twips are converted with
// Holdfast's twips-per-pixel factors.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CAxLvw;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMdiSubWindow;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QTimer;

namespace Holdfast {
// What the opener hands a new status window: its list usage and the item
// id its list is to show (0 when none).
inline int16_t StatusUsage = 0;
inline int32_t StatusArg = 0;
// The job the job actions work on (the alert is Holdfast::CurrentAlert).
inline std::shared_ptr<QObject> CurrentJob;
// Brings forward the status window of the same usage and job (or, for the
// tape library, server) or opens a new one; null when refused or gone.
QWidget* OpenStatusWindow(const std::shared_ptr<QObject>& object, int16_t usage, int32_t id);
}  // namespace Holdfast

// A picture that keeps its drawing in an image: the rate graph scrolls it
// onto itself, the tape pane prints lines of text into it.
class StatusPicture : public QWidget {
    Q_OBJECT
public:
    explicit StatusPicture(QWidget* parent);
    QImage& Image() { return image_; }
    const QImage& Image() const { return image_; }
    // The image follows the widget's size, keeping what it holds.
    void Fit();
    QColor BackColor = Qt::black;
    // A printed picture keeps what lies beyond its current size.
    bool KeepLarger = false;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage image_;
};

// One line the tape pane printed, for dumps: its text with the state mark
// as its first character ("" when none) and whether it was bold.
struct TapeLine {
    QString mark;
    QString text;
    bool bold = false;
};

class frmStatus : public QWidget {
    Q_OBJECT
public:
    frmStatus();
    ~frmStatus() override;

    // The open status windows.
    static std::vector<frmStatus*> Windows();
    // The caption of a job window.
    static QString JobCaption(const QString& server, int16_t usage, int16_t type, const QString& typeName,
                              const QString& name, const QString& source, int32_t jobId);

    // Loads the window for StatusUsage, CurrentJob and CurrentServer;
    // false when it unloaded itself (no job, or the fill failed).
    bool Form_Load();
    // The same without a server, for a given usage, context and server
    // name: no fill runs (the window's own tests feed it).
    void LoadDetached(int16_t usage, std::shared_ptr<QObject> context, const QString& serverName);
    // Prints the window's list, landscape, on the print module's printer.
    Q_INVOKABLE void FormPrint();
    void Activate();
    void Form_Activate();
    void Form_Deactivate();
    void cmdOk_Click();
    void Unload();

    // Layout and counter frames.
    void EnableFrame(QGroupBox* frame, const QString& caption, bool enable);
    void SetVisibles(int32_t flags);
    void LayoutFrame(QGroupBox* frame, QWidget* inner, int& top);
    void Form_Resize();
    void cmdAdvanced_Click();
    int16_t VisibleMask() const { return visibleMask_; }

    // The rate graph.
    void AddRate(double rate);
    void AddOneRate();
    void RedrawRates();
    int64_t RatePeak = 0;
    int64_t RateCurrent = 0;
    int16_t RateNext = 0;
    std::array<int64_t, 601> RateSamples{};

    // Read-outs.
    void KRStatus_Changed(double when, int32_t code, double number, const QString& text);
    void KRStatus_QueryContinue(short* cancel);
    static QString FormatTime(double seconds);
    QString AddObject(double when, const QString& name);
    std::array<QString, 3> RecentObjects;

    // The watchdog.
    void tmrTimeout_Timer();

    // The tape library pane.
    void ShowTapePane();
    void LayoutTapePane();
    void SetTapeStatus(const QString& text);
    void RefreshTapePane();
    void lblHey_Click();
    const std::vector<TapeLine>& TapeLines() const { return tapeLines_; }
    // The rows the pane prints: the list's by default (tests give theirs).
    using RowSource = std::function<std::vector<std::array<QString, 8>>()>;
    void SetTapeRows(RowSource rows) { tapeRows_ = std::move(rows); }
    // How the list is filled: through the list control by default (tests
    // give their own, to act while the fill runs).
    void SetFill(std::function<void()> fill) { fill_ = std::move(fill); }

    int16_t Usage() const { return usage_; }
    int16_t LoadState() const { return loadState_; }
    QObject* ContextObject() const { return context_.get(); }
    QMdiSubWindow* SubWindow() const;

    CAxLvw* KRStatus = nullptr;
    QWidget* picStatus = nullptr;
    QWidget* picDone = nullptr;
    QLabel* Label1 = nullptr;
    QPushButton* cmdOK = nullptr;
    QGroupBox* fmePercent = nullptr;
    QGroupBox* fmeTime = nullptr;
    QGroupBox* fmeTime2 = nullptr;
    QGroupBox* fmeObject = nullptr;
    QGroupBox* fmeScanned = nullptr;
    QGroupBox* fmeRate = nullptr;
    QProgressBar* prgPercent = nullptr;
    QLineEdit* txtTime = nullptr;
    QLineEdit* txtTime2 = nullptr;
    QPlainTextEdit* txtObject = nullptr;
    QLineEdit* txtScanned = nullptr;
    StatusPicture* picRate = nullptr;
    QPushButton* cmdAdvanced = nullptr;
    QTimer* tmrTimeout = nullptr;
    QLabel* lblStatus = nullptr;
    QLabel* lblHey = nullptr;
    StatusPicture* picHeader = nullptr;
    StatusPicture* picLegend = nullptr;
    QWidget* picPanel = nullptr;
    StatusPicture* picDetail = nullptr;
    QScrollBar* vsDetail = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void buildTapePane();
    void LoadStatus();
    bool OkToUnload();
    void Form_Unload();
    void setCaptionAndHelp();
    QString placementEntry() const;
    QString widthsEntry() const;
    void drawBar(int x, int height, int64_t sample);
    void PaintTapeRows(StatusPicture* pic);
    std::vector<std::array<QString, 8>> tapeRows() const;

    int16_t usage_ = 0;
    int16_t loadState_ = 0;
    bool active_ = false;
    bool unloaded_ = false;
    int16_t visibleMask_ = 0;
    std::shared_ptr<QObject> context_;
    QString serverName_;
    std::vector<TapeLine> tapeLines_;
    int lastPrintY_ = 0;
    RowSource tapeRows_;
    std::function<void()> fill_;
};
