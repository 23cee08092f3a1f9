/*
 * Ties one screen of a connection to an MDI window and, when logging is on, to a log file. The
 * document finds the screen and opens the log, the frame owns the document, and the view makes the
 * terminal control and then attaches to the screen. The document's screen pointer is the shared
 * link: keys go out through it while it is set, and once it is null a key only raises a message
 * and closing sends no detach. The calls run in the order OnOpenDocument, SetPathName, frame
 * constructor, OnInitialUpdate.
 */
#include "terminal/pwdoc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QPainter>

#include "terminal/piciwnd.h"
#include "terminal/termapp.h"
#include "terminal/termids.h"
#include "terminal/uiseam.h"

// Makes a name fit to be one path component: "a/b" becomes "a_b", ".." becomes "_.." and an empty
// name becomes "_". Different names can give the same result, as "a/b" and "a_b" do.
QString SafeFileName(const QString& name) {
    QString safe;
    for (QChar c : name) safe += (c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7F) ? QChar(u'_') : c;
    if (safe.isEmpty() || safe == QStringLiteral(".") || safe == QStringLiteral("..")) safe.prepend(u'_');
    return safe;
}

CPWDoc::CPWDoc(CTerminalApp* app) : app_(app) {}

CPWDoc::~CPWDoc() {
    if (logFd_ >= 0) ::close(logFd_);
}

// Once the screen is found the result is true: trouble with the log costs only the log, and the
// window still opens.
bool CPWDoc::OnOpenDocument(const CScreenOpenRequest& request) {
    CPiciSocket* connection = nullptr;
    for (CPiciSocket* c : app_->connections())
        if (c->GetDisplayName() == request.displayName) {
            connection = c;
            break;
        }
    CScreenRecord* screen = connection ? connection->FindScreen(request.number) : nullptr;
    if (!screen) return false;
    screen->document = this;
    screen_ = screen;
    if (!app_->logNewScreens()) return true;
    const QString folder = app_->logDir() + SafeFileName(request.displayName);
    const QByteArray folderPath = folder.toLocal8Bit();
    // Makes this one level only, so the log directory itself must exist. A folder left by an
    // earlier run is fine.
    if (::mkdir(folderPath.constData(), 0777) != 0 && errno != EEXIST) {
        ShowMessage(QStringLiteral("Can't create directory '%1' - will not log").arg(request.displayName));
        return true;
    }
    const QString file = folder + u'/' + SafeFileName(request.screenName) + QStringLiteral(".log");
    // Created anew and written straight through; a second writer is kept
    // out by the lock before the old content is dropped.
    const QByteArray filePath = file.toLocal8Bit();
    int fd = ::open(filePath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    struct stat st {};
    // The lock belongs to this opening of the file, so a second window of the same program is
    // refused too, and it lasts until the destructor closes the descriptor. Only a regular file is
    // emptied.
    if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 ||
                    (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        ShowMessage(QStringLiteral("Can't create '%1' - will not log").arg(file));
        return true;
    }
    logFd_ = fd;
    logName_ = file;
    return true;
}

void CPWDoc::SetPathName(const CScreenOpenRequest& request) {
    title_ = request.displayName + u'/' + request.screenName;
}

void CPWDoc::OnCloseDocument() {
    if (!screen_) return;
    CScreenRecord* screen = screen_;
    // Cleared first, so that the frame's destructor, which calls this again after closeEvent,
    // finds nothing to do and one detach is sent.
    screen_ = nullptr;
    screen->document = nullptr;
    screen->control = nullptr;
    if (screen->connection) screen->connection->SendDetach(screen->number);
}

void CPWDoc::ConnectionGone(bool closing) {
    // Dropped before Close(), whose close event would otherwise send a detach over the connection
    // that went away.
    screen_ = nullptr;
    if (closing) {
        Close();
        return;
    }
    title_.prepend(QStringLiteral("(x)"));
    if (frame_) frame_->UpdateTitle();
}

void CPWDoc::Close() {
    if (frame_) frame_->close();
}

CPWView::CPWView(CPWDoc* doc, QWidget* parent) : QWidget(parent), doc_(doc) {
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
}

bool CPWView::OnInitialUpdate() {
    control_ = new CPiciWnd(this, term::kControlId);
    if (doc_->logOpen()) control_->SetLog(doc_->logFd(), doc_->logName());
    control_->SetTerminalFont(TheApp()->ScreenFont());
    // Needs the font set first, as the wanted size comes from the measured character cell.
    size_ = control_->SizeQuery();
    control_->setGeometry(4, 4, size_.width(), size_.height());
    connect(control_, &CPiciWnd::KeyNotify, this, &CPWView::OnKey);
    setMinimumSize(sizeHint());
    control_->show();
    control_->setFocus();
    if (CScreenRecord* screen = doc_->screen()) {
        // Registered before the attach goes out, so the control is in place when the screen's
        // output comes.
        screen->control = control_;
        if (screen->connection) screen->connection->SendAttach(screen->number);
    }
    return true;
}

QSize CPWView::sizeHint() const { return size_ + QSize(8, 8); }

void CPWView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = size_.width();
    const int h = size_.height();
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::NoBrush);
    // With the control at 4 to w+3, the black outlines fall on pixels 0 and w+7 and on 3 and w+4;
    // the two-pixel light line fills 1 to 2 and w+5 to w+6. That uses up the 8 pixels sizeHint
    // adds.
    p.drawRect(QRect(QPoint(0, 0), QPoint(w + 6, h + 6)));
    p.drawRect(QRect(QPoint(3, 3), QPoint(w + 3, h + 3)));
    p.setPen(QPen(QColor(255, 255, 192), 2));
    p.drawRect(QRectF(2, 2, w + 4, h + 4));
}

void CPWView::focusInEvent(QFocusEvent* event) {
    if (control_)
        control_->setFocus();
    else
        QWidget::focusInEvent(event);
}

void CPWView::OnKey(int controlId, uint8_t code) {
    if (controlId != term::kControlId) return;
    CScreenRecord* screen = doc_->screen();
    if (screen && screen->connection) {
        screen->connection->SendKey(screen->number, code);
        return;
    }
    UiSeam().Beep(440, 100);
    ShowMessage(QStringLiteral("Service is disconnected"), this);
}

CPWFrame::CPWFrame(std::unique_ptr<CPWDoc> doc, QWidget* parent) : QMdiSubWindow(parent), doc_(std::move(doc)) {
    setAttribute(Qt::WA_DeleteOnClose);
    doc_->SetFrame(this);
    view_ = new CPWView(doc_.get(), this);
    setWidget(view_);
    UpdateTitle();
}

CPWFrame::~CPWFrame() {
    // A frame that goes without its close event still lets go of its screen.
    doc_->OnCloseDocument();
    doc_->SetFrame(nullptr);
}

void CPWFrame::UpdateTitle() { setWindowTitle(doc_->title()); }

void CPWFrame::closeEvent(QCloseEvent* event) {
    doc_->OnCloseDocument();
    QMdiSubWindow::closeEvent(event);
}
