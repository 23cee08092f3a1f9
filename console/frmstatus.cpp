// frmStatus: building the window, loading and filling it, its menu state
// while active, the completion panel, printing and closing.
#include "console/frmstatus.h"
#include "console/printcontrols.h"

#include <QAction>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QFrame>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

#include "ax/axlvw.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/holdfast.h"

namespace {

// Builds a status window's controls once, then loads it: Form_Load takes the job or server from
// Holdfast's globals, sets the caption, shows the window and has LoadStatus fill the list. Events
// can run during the fill, so loadState_ carries a close request across it: OkToUnload refuses the
// close, KRStatus_QueryContinue cancels the listing and LoadStatus closes the window afterwards.
// While active, the window puts its own states on the main window's items and keeps the former
// ones in their Tag properties. The vector holds the constructed windows without owning them;
// constructor and destructor keep it current.
std::vector<frmStatus*> openWindows;

// Designed sizes are in twips. At 15 twips per pixel, px(4005) is 267 and px(780) is 52.
int px(int twips) { return int(Holdfast::RoundEven(double(twips) / Holdfast::TwipsPerPixelX)); }
int py(int twips) { return int(Holdfast::RoundEven(double(twips) / Holdfast::TwipsPerPixelY)); }

// The main window's items a status window sets while it is active, and
// whether it enables them.
struct MenuState {
    const char* item;
    bool enabled;
};
// Form_Activate and Form_Deactivate both walk this table, so an item added here is also saved and
// restored.
const MenuState kMenuStates[] = {
    {"itmActionsBackup", false},  {"itmActionsCancel", false}, {"itmActionsCatalog", false},
    {"itmActionsCommit", false},  {"itmActionsDelete", false}, {"itmActionsEnable", false},
    {"itmActionsLog", false},     {"itmActionsDetails", false}, {"itmActionsRename", false},
    {"itmActionsRun", false},     {"itmActionsScript", false}, {"itmEditCopy", true},
    {"itmFileExit", true},        {"itmFilePrint", true},      {"itmFilePrintSetup", true},
    {"itmFileProperties", false}, {"itmTapeExpire", false},    {"itmTapeFound", false},
    {"itmTapeImport", false},     {"itmTapePermanent", false},
};
const char* const kButtons[] = {"upone", "properties"};

// Null when no main window is loaded or it has no action of that name, so callers test the result
// first.
QAction* shellAction(const char* name) {
    frmShell* shell = frmShell::Instance();
    return shell ? shell->findChild<QAction*>(QString::fromLatin1(name)) : nullptr;
}

// Form_Deactivate compares the stored text with "True", so the spelling must agree in both places.
QString boolText(bool on) { return on ? QStringLiteral("True") : QStringLiteral("False"); }

// A frame starts hidden with an empty Tag, meaning that no job has claimed it. EnableFrame sets
// the Tag to "x", and only then does LayoutFrame place the frame, replacing the position given
// here.
QGroupBox* counterFrame(QWidget* parent, const char* name, const char* caption, int heightTwips) {
    auto* frame = new QGroupBox(QString::fromLatin1(caption), parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setGeometry(px(60), 0, px(4005), py(heightTwips));
    frame->setProperty("Tag", QString());
    frame->hide();
    return frame;
}

template <class W>
W* innerControl(QGroupBox* frame, const char* name, int heightTwips) {
    auto* control = new W(frame);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(px(780), py(270), px(3015), py(heightTwips));
    return control;
}

// A server object without a parent is treated as a temporary that this call must free; one with a
// parent is left to it. The name is taken before the delete.
QString serverNameOf(QObject* job, const char* member) {
    QObject* server = job ? job->property(member).value<QObject*>() : nullptr;
    if (!server) return {};
    const QString name = server->property("Name").toString();
    if (!server->parent()) delete server;
    return name;
}

}  // namespace

StatusPicture::StatusPicture(QWidget* parent) : QWidget(parent) { Fit(); }

// The old image is drawn at the top left of a new one filled with BackColor, so growth adds
// background at the right and bottom and shrinking crops. With KeepLarger, a 300 pixel wide image
// stays 300 wide when the widget narrows to 200. The minimum of 1 by 1 keeps the image from being
// null, which a painter could not open.
void StatusPicture::Fit() {
    QSize size(std::max(width(), 1), std::max(height(), 1));
    if (KeepLarger) size = size.expandedTo(image_.size());
    if (image_.size() == size) return;
    QImage next(size, QImage::Format_RGB32);
    next.fill(BackColor);
    QPainter painter(&next);
    painter.drawImage(0, 0, image_);
    image_ = std::move(next);
}

void StatusPicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0, image_);
}

void StatusPicture::resizeEvent(QResizeEvent*) { Fit(); }

frmStatus::frmStatus() {
    openWindows.push_back(this);
    build();
}

frmStatus::~frmStatus() { std::erase(openWindows, this); }

// Returns a copy, so windows may open or close while a caller loops over it; a pointer in it
// dangles once its window is destroyed.
std::vector<frmStatus*> frmStatus::Windows() { return openWindows; }

void frmStatus::build() {
    setObjectName(QStringLiteral("frmStatus"));
    // Qt holds back the resize event of a hidden widget until it is shown, so Form_Resize does not
    // run here while the child pointers are still null.
    resize(px(6855), py(7140));
    picStatus = new QWidget(this);
    picStatus->setObjectName(QStringLiteral("picStatus"));
    picStatus->hide();
    KRStatus = new CAxLvw(picStatus);
    KRStatus->setObjectName(QStringLiteral("KRStatus"));
    connect(KRStatus, &CAxLvw::Changed, this,
            [this](double when, int code, double number, const QString& text) { KRStatus_Changed(when, code, number, text); });
    connect(KRStatus, &CAxLvw::QueryContinue, this, [this](short* cancel) { KRStatus_QueryContinue(cancel); });
    connect(KRStatus, &CAxLvw::Click, this, [this] { setFocus(); });

    fmePercent = counterFrame(this, "fmePercent", "Percent Complete", 690);
    fmeTime = counterFrame(this, "fmeTime", "Time to Completion", 690);
    fmeTime2 = counterFrame(this, "fmeTime2", "Elapsed Time", 690);
    fmeObject = counterFrame(this, "fmeObject", "Current File", 1110);
    fmeScanned = counterFrame(this, "fmeScanned", "Objects Scanned", 690);
    fmeRate = counterFrame(this, "fmeRate", "Byte Rate", 1110);
    prgPercent = innerControl<QProgressBar>(fmePercent, "prgPercent", 300);
    prgPercent->setRange(0, 100);
    prgPercent->setValue(0);
    prgPercent->setTextVisible(false);
    txtTime = innerControl<QLineEdit>(fmeTime, "txtTime", 300);
    txtTime2 = innerControl<QLineEdit>(fmeTime2, "txtTime2", 300);
    txtObject = innerControl<QPlainTextEdit>(fmeObject, "txtObject", 720);
    txtObject->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtObject->setProperty("Tag", QString());
    txtScanned = innerControl<QLineEdit>(fmeScanned, "txtScanned", 300);
    picRate = new StatusPicture(fmeRate);
    picRate->setObjectName(QStringLiteral("picRate"));
    picRate->setGeometry(px(780), py(270), px(3015), py(720));
    for (QLineEdit* box : {txtTime, txtTime2, txtScanned}) box->setReadOnly(true);
    txtObject->setReadOnly(true);
    // The read-only texts pass the focus on to the switch.
    for (QWidget* box : std::initializer_list<QWidget*>{txtTime, txtTime2, txtScanned, txtObject}) box->installEventFilter(this);

    cmdAdvanced = new QPushButton(QStringLiteral("Advanced >>"), this);
    cmdAdvanced->setObjectName(QStringLiteral("cmdAdvanced"));
    cmdAdvanced->resize(px(1425), py(315));
    // An empty Tag on the switch means the counter frames show; "x" means the status list does.
    cmdAdvanced->setProperty("Tag", QString());
    cmdAdvanced->hide();
    connect(cmdAdvanced, &QPushButton::clicked, this, [this] { cmdAdvanced_Click(); });

    picDone = new QFrame(this);
    picDone->setObjectName(QStringLiteral("picDone"));
    static_cast<QFrame*>(picDone)->setFrameShape(QFrame::Box);
    picDone->setAutoFillBackground(true);
    picDone->resize(px(2475), py(1275));
    auto* image3 = new QLabel(picDone);
    image3->setObjectName(QStringLiteral("Image3"));
    image3->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    image3->setGeometry(px(120), py(120), 32, 32);
    Label1 = new QLabel(QStringLiteral("Job has completed."), picDone);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(px(780), py(240), px(1600), py(300));
    cmdOK = new QPushButton(QStringLiteral("OK"), picDone);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setGeometry(px(900), py(780), px(675), py(315));
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOk_Click(); });
    picDone->hide();

    // Not started here: LoadStatus starts it at 20000 ms, and KRStatus_Changed restarts it at
    // 5000.
    tmrTimeout = new QTimer(this);
    tmrTimeout->setObjectName(QStringLiteral("tmrTimeout"));
    connect(tmrTimeout, &QTimer::timeout, this, [this] { tmrTimeout_Timer(); });
    // Built in every window, because the usage is not known until loading.
    buildTapePane();
}

// The id is cut to its last four digits without padding: usage 10, server and source A, type name
// Backup, name Nightly and id 120457 end in "ID A-457". Types 0 and 5 get a fixed caption that
// ignores name, source and id.
QString frmStatus::JobCaption(const QString& server, int16_t usage, int16_t type, const QString& typeName,
                              const QString& name, const QString& source, int32_t jobId) {
    if (type == 0) return server + QStringLiteral(" System Log");
    if (type == 5) return server + QStringLiteral(" Janitor job");
    const QString job = QStringLiteral(" - ") + typeName + QStringLiteral(" job \"") + name + QStringLiteral("\" - ID ") +
                        source + u'-' + QString::number(jobId % 10000);
    return server + (usage == 10 ? QStringLiteral(" Detail ") : QStringLiteral(" Log ")) + job;
}

QString frmStatus::placementEntry() const {
    if (usage_ == 21) return QStringLiteral("Tape Detail window");
    return usage_ == 10 ? QStringLiteral("Detail window") : QStringLiteral("Log window");
}

// Detail and log windows share one set of column widths, although their placements are kept apart.
QString frmStatus::widthsEntry() const {
    return usage_ == 21 ? QStringLiteral("Tape Detail columns") : QStringLiteral("Status columns");
}

// Null while the window is not inside an MDI frame; callers then act on the window itself.
QMdiSubWindow* frmStatus::SubWindow() const { return qobject_cast<QMdiSubWindow*>(parentWidget()); }

// Reads StatusArg, StatusUsage, CurrentServer and CurrentJob from Holdfast, so the opener must set
// them before the call.
bool frmStatus::Form_Load() {
    KRStatus->setID(Holdfast::StatusArg);
    active_ = false;
    RatePeak = 0;
    // Must precede LoadPlacement, since placementEntry picks the entry by usage.
    usage_ = Holdfast::StatusUsage;
    Holdfast::CenterOnScreen(this);
    Holdfast::LoadPlacement(this, placementEntry());
    if (Holdfast::WideFontMode) {
        if (frmHelper* helper = frmHelper::Existing()) {
            KRStatus->setFont(helper->lblTahoma->font());
            QFont font = txtObject->font();
            font.setFamily(helper->lblTahoma->font().family());
            txtObject->setFont(font);
        }
    }
    // Sharing ownership keeps the job or server alive while the window shows it, even after the
    // globals move on to another.
    context_ = usage_ == 21 ? Holdfast::CurrentServer : Holdfast::CurrentJob;
    serverName_ = Holdfast::CurrentServer ? Holdfast::CurrentServer->property("Name").toString() : QString();
    if (!context_) {
        // Makes a later Form_Unload return at once, so nothing is saved for a window that never
        // loaded.
        unloaded_ = true;
        return false;
    }
    setCaptionAndHelp();
    // Shown before the fill, so the window can take a close request while the list loads.
    if (QMdiSubWindow* child = SubWindow()) child->show();
    else show();
    LoadStatus();
    return !unloaded_;
}

// The timer gets its interval but is not started; for a job, the first KRStatus_Changed starts it.
void frmStatus::LoadDetached(int16_t usage, std::shared_ptr<QObject> context, const QString& serverName) {
    usage_ = usage;
    context_ = std::move(context);
    serverName_ = serverName;
    setCaptionAndHelp();
    tmrTimeout->setInterval(20000);
    if (usage_ == 21) ShowTapePane();
    Form_Resize();
}

// Needs usage_, context_ and serverName_ in place; a job window must have a context by now.
void frmStatus::setCaptionAndHelp() {
    QString caption;
    int help = 0;
    if (usage_ == 21) {
        caption = serverName_ + QStringLiteral(" Tape Library Monitor");
        help = 20092;
    } else {
        QObject* job = context_.get();
        const auto type = int16_t(job->property("Type").toInt());
        caption = JobCaption(serverName_, usage_, type, job->property("TypeName").toString(),
                             job->property("Name").toString(), serverNameOf(job, "Source"), job->property("JobID").toInt());
        if (type == 0) help = 20022;
        else if (type == 5 || usage_ != 10) help = 20023;
        else help = 10171;
    }
    setWindowTitle(caption);
    KRStatus->setProperty("HelpContextID", help);
}

// loadState_ is 1 while the list fills, 2 once a close has been asked for meanwhile, -1 while that
// close is carried out, and 0 when the fill is over.
void frmStatus::LoadStatus() {
    // The longer interval covers the wait for a first report. tmrTimeout_Timer reads the interval
    // to tell that wait from silence after reports have come.
    tmrTimeout->setInterval(20000);
    tmrTimeout->start();
    loadState_ = 1;
    KRStatus->setLastError(0);
    std::array<int16_t, 11> widths{};
    widths.fill(-1);
    Holdfast::LoadWidthArray(widthsEntry(), widths);
    QVariantList widthList;
    // Copies up to and including the first negative width, which ends the list: 120, 80, -1, -1
    // becomes 120, 80, -1.
    for (int16_t w : widths) {
        widthList << int(w);
        if (w < 0) break;
    }
    // Events run during the fill may destroy this window, so self is tested before any member is
    // touched again.
    QPointer<frmStatus> self(this);
    if (fill_) fill_();
    else KRStatus->SetUsageContextAndColumnWidths(usage_, context_.get(), widthList);
    if (!self) return;
    if (usage_ == 21) ShowTapePane();
    if (loadState_ == 2) {
        loadState_ = -1;
        Unload();
        return;
    }
    loadState_ = 0;
    if (KRStatus->LastError() != 0) Unload();
    else Form_Resize();
}

// A close during the fill is turned down but remembered as 2, because the list control is still
// working inside LoadStatus.
bool frmStatus::OkToUnload() {
    if (loadState_ == 1) {
        loadState_ = 2;
        return false;
    }
    return true;
}

// Closes the MDI frame where there is one, so it does not stay behind empty. Either way closeEvent
// still decides, and a running fill can refuse.
void frmStatus::Unload() {
    if (unloaded_) return;
    if (QMdiSubWindow* child = SubWindow()) child->close();
    else close();
}

void frmStatus::closeEvent(QCloseEvent* event) {
    if (!OkToUnload()) {
        event->ignore();
        return;
    }
    Form_Unload();
    event->accept();
}

// Runs its body once, however often closing is attempted. The timer stops first, so the watchdog
// cannot report on a window that is gone.
void frmStatus::Form_Unload() {
    if (unloaded_) return;
    unloaded_ = true;
    tmrTimeout->stop();
    Form_Deactivate();
    if (frmHelper* helper = frmHelper::Existing(); helper && helper->KRSys) {
        Holdfast::SavePlacement(this, placementEntry());
        Holdfast::SaveColumnWidths(*KRStatus, widthsEntry());
    }
}

void frmStatus::Activate() { Form_Activate(); }

void frmStatus::Form_Activate() {
    active_ = true;
    // All present states are stored before the next loop changes them; in the other order, Tag
    // would hold this window's settings instead of those to bring back.
    for (const MenuState& m : kMenuStates)
        if (QAction* item = shellAction(m.item)) item->setProperty("Tag", boolText(item->isEnabled()));
    for (const MenuState& m : kMenuStates)
        if (QAction* item = shellAction(m.item)) item->setEnabled(m.enabled);
    for (const char* key : kButtons)
        if (QAction* button = shellAction(key)) button->setProperty("Tag", boolText(button->isEnabled()));
    for (const char* key : kButtons)
        if (QAction* button = shellAction(key)) button->setEnabled(false);
    if (KRStatus->isVisible()) KRStatus->setFocus();
}

void frmStatus::Form_Deactivate() {
    if (!active_) return;
    // An item comes back enabled only if its Tag reads exactly "True"; one with no stored state
    // ends up disabled.
    for (const MenuState& m : kMenuStates)
        if (QAction* item = shellAction(m.item)) item->setEnabled(item->property("Tag").toString() == QStringLiteral("True"));
    for (const char* key : kButtons)
        if (QAction* button = shellAction(key)) button->setEnabled(button->property("Tag").toString() == QStringLiteral("True"));
}

void frmStatus::cmdOk_Click() {
    // Hidden before the switch is clicked, so the Form_Resize that follows does not place the
    // panel again.
    picDone->hide();
    cmdAdvanced_Click();
    // Besides blocking further clicks, this stops eventFilter from sending the focus to the
    // switch.
    cmdAdvanced->setEnabled(false);
}

void frmStatus::FormPrint() {
    constexpr int16_t kLandscape = 2;
    PrintControls::PrepPrinter(kLandscape);
    PrintControls::PrintAxList(*KRStatus);
}

// The label has no click signal, so its mouse release stands in for one. For the read-only boxes,
// focus moves to the switch only while that can take it. The event itself is passed on rather than
// swallowed.
bool frmStatus::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lblHey) {
        if (event->type() == QEvent::MouseButtonRelease) lblHey_Click();
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::FocusIn && watched != KRStatus && cmdAdvanced->isEnabled() && cmdAdvanced->isVisible())
        cmdAdvanced->setFocus();
    return QWidget::eventFilter(watched, event);
}

void frmStatus::resizeEvent(QResizeEvent*) { Form_Resize(); }
