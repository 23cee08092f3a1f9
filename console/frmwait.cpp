/*
 * Builds a picture window whose role hangs on its title: while the title has text, clicks, Escape
 * and the close box do nothing, and once a caller has emptied it they all end the dialog through
 * Leave. The constructor settles the release text first, then the picture, whose size fixes the
 * window's size, and then calls Layout, which works from that size. The credits are a text box
 * moved upwards inside a smaller viewport: Credits fills and places it, and tmrTimer drives Step
 * until it has left at the top.
 */
#include "console/frmwait.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTime>
#include <QTimer>

#include <algorithm>

#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "platform/elfnote/krelfnote.h"

namespace {

const QString kSplashCaption = QStringLiteral("Discovering systems...");
const QColor kViewPort(98, 94, 158);
const QColor kVersionColour(150, 214, 198);
const QColor kCreditsColour(218, 246, 242);
// Read in the constructor, so SetPictureFolder affects only windows built after the call.
QString pictureFolder;

// The people behind the product, by what they do (the shipped list names
// roles, never persons).
const char* const kCredits[] = {
    "Architecture",          "Replication engine",   "Journal and filter",   "Client object library",
    "Automation controls",   "Administrator console", "Tape and media",       "Scheduling",
    "Restore and recovery",  "Setup and upgrade",    "Quality assurance",    "Performance lab",
    "Documentation",         "Localisation",         "Technical support",    "Release engineering",
    "Product management",    "User experience",      "Field engineering",    "Build and tools",
};

int half(double v) { return int(Holdfast::RoundEven(v)); }

}  // namespace

QString frmWait::ProgramComment() {
    const auto note = kr::elf::readVersionNote("/proc/self/exe");
    if (!note || note->size() < 20) return {};
    // After the numbers: copyright, description and comments, each ending
    // in 0.
    std::size_t at = 20;
    QString texts[3];
    for (QString& text : texts) {
        // The scan stops at a 0 or at the end of the note, so a last text without its 0 is still
        // taken whole and the texts after it come out empty.
        std::size_t end = at;
        while (end < note->size() && (*note)[end] != 0) ++end;
        text = QString::fromUtf8(reinterpret_cast<const char*>(note->data() + at), qsizetype(end - at));
        at = end < note->size() ? end + 1 : end;
    }
    return texts[2];
}

QString frmWait::ReleaseText(const QString& comment, const QString& fallback) {
    // A comment holding the word Placeholder counts as no comment, and like an empty one it gives
    // way to the fallback.
    QString text = comment.contains(QStringLiteral("Placeholder")) ? QString() : comment;
    return text.isEmpty() ? fallback : text;
}

QString frmWait::VersionText(const QString& release) {
    const qsizetype p = release.indexOf(QStringLiteral(" Build"));
    // When " Build" is absent (-1) or has nothing before it (0), the text is returned unchanged.
    if (p <= 0) return release;
    // Drops the first character and everything from " Build" on: "V2.2.1 Build 7" has p = 6, so
    // the five characters from index 1 give "Version 2.2.1".
    return QStringLiteral("Version ") + release.mid(1, p - 1);
}

void frmWait::SetPictureFolder(const QString& folder) { pictureFolder = folder; }

QPixmap frmWait::BuiltInPicture() {
    QPixmap picture(564, 286);
    QPainter p(&picture);
    QLinearGradient sky(0, 0, 564, 286);
    sky.setColorAt(0, QColor(40, 38, 96));
    sky.setColorAt(1, QColor(98, 94, 158));
    p.fillRect(picture.rect(), sky);
    p.setPen(QPen(QColor(150, 214, 198, 90), 2));
    for (int i = 0; i < 12; ++i) p.drawLine(300 + i * 22, 286, 564, 40 + i * 20);
    QFont title(QStringLiteral("Verdana"));
    title.setPixelSize(46);
    title.setBold(true);
    p.setFont(title);
    p.setPen(QColor(218, 246, 242));
    p.drawText(QRect(16, 24, 540, 60), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Quillbank"));
    QFont maker(QStringLiteral("Tahoma"));
    maker.setPixelSize(14);
    p.setFont(maker);
    p.drawText(QRect(20, 82, 540, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Korrind Systems"));
    return picture;
}

frmWait::frmWait() {
    setObjectName(QStringLiteral("frmWait"));
    setWindowTitle(kSplashCaption);
    // Closing only hides the window; whoever created it must delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    imgBrushed = new QLabel(this);
    imgBrushed->setObjectName(QStringLiteral("imgBrushed"));
    for (int i = 0; i < 2; ++i) {
        lblVersion[i] = new QLabel(this);
        lblVersion[i]->setObjectName(QStringLiteral("lblVersion"));
        lblVersion[i]->setProperty("Index", i);
        QFont font(QStringLiteral("Verdana"));
        font.setPointSizeF(15.75);
        font.setBold(true);
        lblVersion[i]->setFont(font);
        lblVersion[i]->setText(QStringLiteral("Version 2.2.1"));
        // Clicks on the version texts pass to the widget below, because these labels are not among
        // those given the event filter.
        lblVersion[i]->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    lblVersion[1]->setStyleSheet(QStringLiteral("color: rgb(64,64,64)"));
    // The second label is the dark shadow of the first and has to stay beneath it; Layout sets it
    // 4 pixels right and down.
    lblVersion[1]->stackUnder(lblVersion[0]);
    lblRelease = new QLabel(this);
    lblRelease->setObjectName(QStringLiteral("lblRelease"));
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPointSizeF(8.25);
    lblRelease->setFont(tahoma);
    lblRelease->setStyleSheet(QStringLiteral("color: white"));
    picViewPort = new QWidget(this);
    picViewPort->setObjectName(QStringLiteral("picViewPort"));
    QFont small(QStringLiteral("Tahoma"));
    small.setPointSizeF(7.5);
    picViewPort->setFont(small);
    picViewPort->setAutoFillBackground(true);
    txtCredits = new QPlainTextEdit(picViewPort);
    txtCredits->setObjectName(QStringLiteral("txtCredits"));
    txtCredits->setReadOnly(true);
    txtCredits->setFrameShape(QFrame::NoFrame);
    txtCredits->setFont(tahoma);
    txtCredits->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtCredits->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lstCredits = new QListWidget(picViewPort);
    lstCredits->setObjectName(QStringLiteral("lstCredits"));
    lstCredits->hide();
    tmrTimer = new QTimer(this);
    tmrTimer->setObjectName(QStringLiteral("tmrTimer"));
    connect(tmrTimer, &QTimer::timeout, this, &frmWait::Step);
    // A text box gets its mouse events at its viewport, so the filter is installed there and not
    // on the box itself.
    for (QObject* clickable : {static_cast<QObject*>(imgBrushed), static_cast<QObject*>(lblRelease),
                               static_cast<QObject*>(txtCredits->viewport()), static_cast<QObject*>(picViewPort)})
        clickable->installEventFilter(this);

    // Texts first, then the picture, size and colours.
    const QString release = ReleaseText(ProgramComment(), frmHelper::Get().KRSys->VersionString());
    lblRelease->setText(release);
    lblRelease->adjustSize();
    for (QLabel* label : lblVersion) {
        label->setText(VersionText(release));
        // Layout reads the first label's height, so the labels take their final size before it is
        // called.
        label->adjustSize();
    }
    // The picture is read by its full path: the current folder stays
    // where the console was started, for krtrace.log.
    QPixmap picture = BuiltInPicture();
    const QString folder = pictureFolder.isEmpty() ? QCoreApplication::applicationDirPath() : pictureFolder;
    QImageReader reader(folder + QStringLiteral("/splash.bmp"));
    const QImage loaded = reader.read();
    // A missing or unreadable file gives a null image, and the built-in picture stays.
    if (!loaded.isNull()) picture = QPixmap::fromImage(loaded);
    imgBrushed->setPixmap(picture);
    imgBrushed->resize(picture.size());
    setFixedSize(picture.size());
    // The window is not shown yet, so its resize event is still to come; this direct call places
    // the children now.
    Layout();
    Holdfast::CenterOnScreen(this);
    picViewPort->hide();
    QPalette port = picViewPort->palette();
    port.setColor(QPalette::Window, kViewPort);
    picViewPort->setPalette(port);
    QPalette text = txtCredits->palette();
    text.setColor(QPalette::Base, kViewPort);
    text.setColor(QPalette::Text, kCreditsColour);
    txtCredits->setPalette(text);
    lblVersion[0]->setStyleSheet(QStringLiteral("color: rgb(%1,%2,%3)")
                                     .arg(kVersionColour.red())
                                     .arg(kVersionColour.green())
                                     .arg(kVersionColour.blue()));
}

void frmWait::Leave() {
    if (windowTitle().isEmpty()) {
        tmrTimer->stop();
        done(QDialog::Accepted);
    }
}

void frmWait::reject() {
    // Escape and the close box go through Leave: the splash stays until
    // its caller unloads it.
    Leave();
}

void frmWait::Credits() {
    picViewPort->hide();
    lstCredits->hide();
    lstCredits->clear();
    lstCredits->addItem(QStringLiteral("Korrind Systems is..."));
    lstCredits->addItem(QString());
    for (const char* role : kCredits) lstCredits->addItem(QString::fromLatin1(role));
    // The heading and the empty line stay out of the shuffle: 22 entries leave n = 20.
    const int n = lstCredits->count() - 2;
    // The seed is the whole second of the day, so two runs within one second show the same order.
    QRandomGenerator random(quint32(QTime::currentTime().msecsSinceStartOfDay() / 1000));
    for (int i = 1; i <= n; ++i) {
        // The random value is below 1, so j runs from 2 to 21, the same rows that i + 1 walks
        // through. Texts are only swapped, so no role is lost or doubled.
        const int j = int(n * random.generateDouble()) + 2;
        const QString a = lstCredits->item(i + 1)->text();
        lstCredits->item(i + 1)->setText(lstCredits->item(j)->text());
        lstCredits->item(j)->setText(a);
    }
    QString text;
    for (int i = 0; i < lstCredits->count(); ++i) text += QStringLiteral("\n") + lstCredits->item(i)->text();
    txtCredits->setPlainText(text);
    const int lineHeight = QFontMetrics(picViewPort->font()).boundingRect(QStringLiteral("Xy")).height() + 1;
    // The text starts just below the visible part of the viewport and scrolls in from there. The
    // 120 twips add 8 pixels at 15 twips per pixel.
    txtCredits->setGeometry(0, picViewPort->height(), picViewPort->width(),
                            (lineHeight + 1) * lstCredits->count() + half(120.0 / Holdfast::TwipsPerPixelY));
    picViewPort->show();
    // One pixel every 25 ms is about 40 pixels a second; pressing Z during a run simply starts it
    // again.
    tmrTimer->start(25);
}

void frmWait::Step() {
    txtCredits->move(txtCredits->x(), txtCredits->y() - 1);
    // The text is out of sight once its bottom edge reaches the viewport's top, which is at y =
    // -height.
    if (txtCredits->y() > -txtCredits->height()) return;
    tmrTimer->stop();
    picViewPort->hide();
}

void frmWait::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) Leave();
    else if (event->key() == Qt::Key_Z) Credits();
    QDialog::keyReleaseEvent(event);
}

void frmWait::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Layout();
}

void frmWait::Layout() {
    const double w = width(), h = height();
    // For the built-in picture of 564 by 286 this gives x 188, y 159, width 145 and height 111.
    // Below a window height of 64 the last term turns negative, hence the floor of 0.
    picViewPort->setGeometry(half(w / 3), half(h / 2 + 16), half(w / 4 + 4), std::max(0, half(h / 2 - 32)));
    lblVersion[0]->move(16, picViewPort->y() + 4);
    lblVersion[1]->move(lblVersion[0]->x() + 4, lblVersion[0]->y() + 4);
    lblRelease->move(18, lblVersion[0]->y() + lblVersion[0]->height() + 2);
}

bool frmWait::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) Leave();
    return QDialog::eventFilter(watched, event);
}
