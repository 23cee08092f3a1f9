// Draws the control library's bitmaps as PNG strips with transparent
// backgrounds (the mask colour of the designed bitmaps). Run by hand when a
// picture changes: mkimages DIR writes DIR/205.png ... DIR/237.png.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Draw = std::function<void(QPainter&)>;

// Plain values shared by the drawing functions and the lambdas in main, so a changed shade alters
// each strip that uses it.
const QColor kDark(40, 40, 40), kGrey(150, 150, 150), kRed(200, 30, 30), kGreen(30, 150, 50), kBlue(40, 90, 190),
    kYellow(240, 200, 40), kFolder(230, 190, 80), kPaper(250, 250, 245);

// Draws on a 16 by 16 cell whose origin is the top left corner, as the other drawing functions do.
// Pen and brush are left changed on return; save() resets them between images.
void server(QPainter& p, QColor body, QColor light) {
    p.setPen(kDark);
    p.setBrush(body);
    p.drawRect(4, 1, 8, 14);
    p.setPen(QColor(255, 255, 255, 160));
    for (int y : {4, 6, 8})
        p.drawLine(6, y, 10, y);
    // Without this the small light would get the translucent white outline still set for the
    // slots.
    p.setPen(Qt::NoPen);
    p.setBrush(light);
    p.drawEllipse(QPointF(8, 12), 1.3, 1.3);
}

// The outer edges lie on the cell's borders, x 0 and x 16, so part of their outline falls outside
// the cell and is cut off by the clip in save().
void pair(QPainter& p, QColor body) {
    p.setPen(kDark);
    p.setBrush(body);
    p.drawRect(0, 3, 5, 11);
    p.drawRect(11, 3, 5, 11);
    p.setPen(QPen(kBlue, 1.5));
    p.drawLine(5, 8, 11, 8);
    p.drawLine(9, 6, 11, 8);
    p.drawLine(9, 10, 11, 8);
}

// The two-unit pen reaches about a unit beyond the corners of `r`, so callers keep the rectangle
// that far inside the cell: QRectF(9, 9, 6, 6) ends at 15 of 16.
void cross(QPainter& p, QRectF r) {
    p.setPen(QPen(kRed, 2));
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomLeft());
}

// The warning sign scales with `r`, but the gaps under its exclamation mark are fixed.
void triangle(QPainter& p, QRectF r) {
    QPainterPath t;
    t.moveTo(r.center().x(), r.top());
    t.lineTo(r.right(), r.bottom());
    t.lineTo(r.left(), r.bottom());
    t.closeSubpath();
    p.setPen(kDark);
    p.setBrush(kYellow);
    p.drawPath(t);
    p.setPen(QPen(kDark, 1.5));
    // The bar runs from 35% of the height to 4 above the bottom. For QRectF(1, 1, 14, 14) that is
    // y 5.9 to 11, with the dot at 13; for the small QRectF(7, 7, 9, 8) it is 9.8 to 11. Below a
    // height of about 6.2 the two ends would cross.
    p.drawLine(QPointF(r.center().x(), r.top() + r.height() * 0.35), QPointF(r.center().x(), r.bottom() - 4));
    p.drawPoint(QPointF(r.center().x(), r.bottom() - 2));
}

// Paint order matters: the body covers the lower part of the tab, and the open folder's lighter,
// slanted front goes over both.
void folder(QPainter& p, bool open) {
    p.setPen(kDark);
    p.setBrush(kFolder.darker(115));
    p.drawRect(1, 3, 6, 3);
    p.drawRect(1, 5, 14, 9);
    if (open) {
        p.setBrush(kFolder);
        QPolygonF front({QPointF(3, 8), QPointF(16, 8), QPointF(14, 14), QPointF(1, 14)});
        p.drawPolygon(front);
    }
}

void volume(QPainter& p, QColor body) {
    p.setPen(kDark);
    p.setBrush(body);
    p.drawRoundedRect(1, 5, 14, 7, 1.5, 1.5);
    // At this size an outline would swallow the 2 by 1 lamp.
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    p.drawRect(11, 9, 2, 1);
}

void file(QPainter& p) {
    p.setPen(kDark);
    p.setBrush(kPaper);
    // The step from (10, 1) to (13, 4) cuts off the top right corner, which makes the sheet read
    // as a page.
    QPolygonF sheet({QPointF(3, 1), QPointF(10, 1), QPointF(13, 4), QPointF(13, 15), QPointF(3, 15)});
    p.drawPolygon(sheet);
    p.setPen(kGrey);
    for (int y : {6, 8, 10, 12})
        p.drawLine(5, y, 11, y);
}

// Fades whatever `under` draws and puts a full-strength cross in the lower right corner. The
// opacity applies to each shape separately, so overlapping parts of `under` show through one
// another. `under` must not set the opacity itself, or the fading is lost.
void deleted(QPainter& p, const Draw& under) {
    p.setOpacity(0.45);
    under(p);
    p.setOpacity(1.0);
    cross(p, QRectF(8, 8, 7, 7));
}

void checkBox(QPainter& p, QColor fill) {
    p.setPen(kDark);
    p.setBrush(fill);
    p.drawRect(2, 2, 11, 11);
}

// A polyline is never filled, so only the pen matters here. The points fit both checkBox() and the
// 12-wide circle of the list images.
void tick(QPainter& p, QColor colour) {
    p.setPen(QPen(colour, 2));
    p.drawPolyline(QPolygonF({QPointF(4, 8), QPointF(7, 11), QPointF(12, 4)}));
}

void circle(QPainter& p, QColor fill, QRectF r) {
    // The outline is derived from the fill, so a white circle still gets a visible edge: 255 / 1.4
    // gives a grey of about 182.
    p.setPen(fill.darker(140));
    p.setBrush(fill);
    p.drawEllipse(r);
}

void letter(QPainter& p, const QString& text, QRectF r, QColor colour) {
    QFont f("DejaVu Sans", 8, QFont::Bold);
    // The pixel size replaces the 8 points given above, so the result does not depend on the
    // screen's resolution: a height of 14 gives 10 pixels, 12 gives 9. If the named font is not
    // installed, Qt substitutes another and the letters look different.
    f.setPixelSize(int(r.height() * 0.75));
    p.setFont(f);
    p.setPen(colour);
    p.drawText(r, Qt::AlignCenter, text);
}

// Paints the images side by side into one strip, in list order, and writes it as `id`.png. The
// list must not be empty, since a strip of width 0 cannot be saved. The directory is not created;
// a failed write is reported and gives false.
bool save(const QString& dir, int id, int width, int height, const std::vector<Draw>& images) {
    QImage strip(width * int(images.size()), height, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so the background must be cleared before anything is
    // painted.
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    for (size_t i = 0; i < images.size(); ++i) {
        // Saving and restoring around each image keeps its pen, brush, opacity, offset and clip
        // from reaching the next one.
        p.save();
        p.translate(double(i) * width, 0);
        // Set after the translation, so the clip is in the cell's own coordinates and stops an
        // image from spilling into its neighbour. With a width of 20, image 3 covers x 60 to 79 of
        // the strip.
        p.setClipRect(0, 0, width, height);
        images[i](p);
        p.restore();
    }
    p.end();
    const QString path = QString("%1/%2.png").arg(dir).arg(id);
    if (!strip.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before the application object, which picks its platform plugin when constructed.
    // Offscreen lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Needed for the text in letter(), as fonts require an application object. Qt also removes its
    // own options from argc and argv here, so the count is checked afterwards.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkimages DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    // The server and pair images, one bitmap per image.
    const std::vector<std::pair<int, Draw>> singles = {
        {205, [](QPainter& p) { server(p, QColor(90, 110, 150), kGreen); }},
        {206, [](QPainter& p) { pair(p, QColor(90, 110, 150)); }},
        {207, [](QPainter& p) { server(p, kGrey, kGrey.darker(130)); }},
        {208, [](QPainter& p) { server(p, QColor(90, 110, 150), kGreen); triangle(p, QRectF(7, 7, 9, 8)); }},
        {209, [](QPainter& p) { pair(p, kGrey); }},
        {210, [](QPainter& p) { server(p, QColor(90, 110, 150), kRed); cross(p, QRectF(9, 9, 6, 6)); }},
        // The alert severities.
        {226, [](QPainter& p) { circle(p, kBlue, QRectF(1, 1, 14, 14)); letter(p, "i", QRectF(1, 1, 14, 14), Qt::white); }},
        {227, [](QPainter& p) { triangle(p, QRectF(1, 1, 14, 14)); }},
        {228, [](QPainter& p) { circle(p, kRed, QRectF(1, 1, 14, 14)); letter(p, "x", QRectF(1, 0, 14, 14), Qt::white); }},
        {229,
         [](QPainter& p) {
             QPolygonF stop;
             for (int i = 0; i < 8; ++i) {
                 // Starting at 22.5 degrees gives the octagon flat sides at top, bottom, left and
                 // right. The first corner is at about (14.7, 10.8), and the radius 7.2 leaves
                 // room for the outline inside the cell.
                 const double a = (22.5 + 45.0 * i) * 3.14159265 / 180.0;
                 stop << QPointF(8 + 7.2 * std::cos(a), 8 + 7.2 * std::sin(a));
             }
             p.setPen(kRed.darker(150));
             p.setBrush(kRed);
             p.drawPolygon(stop);
             letter(p, "!", QRectF(1, 1, 14, 14), Qt::white);
         }},
    };
    // save() stands before `&& ok` here and below, so that one failed file does not keep the
    // remaining ones from being written.
    for (const auto& [id, draw] : singles)
        ok = save(dir, id, 16, 16, {draw}) && ok;

    // The object images.
    const Draw openFolder = [](QPainter& p) { folder(p, true); };
    // Named because the strip uses these pictures twice, plain and faded under deleted(), whose
    // lambdas hold copies of them.
    const Draw closedFolder = [](QPainter& p) { folder(p, false); };
    const Draw disk = [](QPainter& p) { volume(p, QColor(200, 200, 205)); };
    const Draw aFile = [](QPainter& p) { file(p); };
    // The place in the list is the image's index in the strip, so inserting one in the middle
    // shifts those after it. The framed folders need Qt::NoBrush, or the frame would be filled and
    // hide the folder.
    ok = save(dir, 214, 16, 16,
              {openFolder,
               [](QPainter& p) { folder(p, true); p.setPen(QPen(kBlue, 1)); p.setBrush(Qt::NoBrush); p.drawRect(0, 0, 15, 15); },
               closedFolder,
               [](QPainter& p) { folder(p, false); p.setPen(QPen(kBlue, 1)); p.setBrush(Qt::NoBrush); p.drawRect(0, 0, 15, 15); },
               disk,
               [](QPainter& p) { volume(p, QColor(170, 190, 220)); },
               [](QPainter& p) { circle(p, QColor(220, 220, 230), QRectF(1, 1, 14, 14)); circle(p, Qt::white, QRectF(6, 6, 4, 4)); },
               [](QPainter& p) { p.setPen(kDark); p.setBrush(QColor(60, 60, 70)); p.drawRect(2, 2, 12, 12); p.setBrush(Qt::white); p.drawRect(5, 2, 6, 4); },
               [](QPainter& p) { p.setPen(kDark); p.setBrush(QColor(120, 160, 210)); p.drawRect(1, 2, 14, 9); p.drawRect(5, 12, 6, 2); },
               [](QPainter& p) { pair(p, QColor(90, 110, 150)); },
               [](QPainter& p) { server(p, QColor(90, 110, 150), kGreen); },
               aFile,
               [=](QPainter& p) { deleted(p, openFolder); },
               [=](QPainter& p) { deleted(p, closedFolder); },
               [=](QPainter& p) { deleted(p, disk); },
               [=](QPainter& p) { deleted(p, aFile); }}) && ok;

    // The list images: server, disabled (excluded), enabled (included), waiting.
    ok = save(dir, 216, 16, 16,
              {[](QPainter& p) { server(p, QColor(90, 110, 150), kGreen); },
               [](QPainter& p) { circle(p, kRed, QRectF(2, 2, 12, 12)); p.setPen(QPen(Qt::white, 2)); p.drawLine(5, 8, 11, 8); },
               [](QPainter& p) { circle(p, kGreen, QRectF(2, 2, 12, 12)); tick(p, Qt::white); },
               [](QPainter& p) {
                   // The circle is a clock face; the two lines are hands from its centre, pointing
                   // up and to the right.
                   circle(p, Qt::white, QRectF(2, 2, 12, 12));
                   p.setPen(QPen(kDark, 1.2));
                   p.drawLine(8, 8, 8, 4);
                   p.drawLine(8, 8, 11, 9);
               }}) && ok;

    // The check states, image n for state n + 1.
    ok = save(dir, 233, 16, 16,
              {[](QPainter&) {},
               [](QPainter& p) { checkBox(p, Qt::white); },
               [](QPainter& p) { checkBox(p, QColor(220, 245, 220)); tick(p, kGreen); },
               [](QPainter& p) { circle(p, kRed, QRectF(3, 3, 10, 10)); },
               [](QPainter& p) { triangle(p, QRectF(1, 1, 14, 14)); },
               [](QPainter& p) { checkBox(p, Qt::white); p.setPen(Qt::NoPen); p.setBrush(kGreen); p.drawRect(4, 8, 8, 4); },
               [](QPainter& p) { checkBox(p, QColor(220, 220, 220)); }}) && ok;

    // The job images, 20 by 16.
    ok = save(dir, 237, 20, 16,
              {[](QPainter& p) { circle(p, kGreen, QRectF(4, 2, 12, 12)); },
               [](QPainter& p) { circle(p, kGrey, QRectF(4, 2, 12, 12)); },
               [](QPainter& p) { cross(p, QRectF(5, 3, 10, 10)); },
               [](QPainter& p) { circle(p, kYellow, QRectF(4, 2, 12, 12)); letter(p, "!", QRectF(4, 2, 12, 12), kDark); }}) &&
         ok;
    // Exit status 1 means at least one file could not be written; 2 is kept for wrong usage.
    return ok ? 0 : 1;
}
