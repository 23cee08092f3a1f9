/*
 * Shows a server's tape details as a scrolling page of tabbed text. OnInitialUpdate puts a waiting
 * line in the document and registers Notify with the server; Notify posts each report to the view,
 * where OnTapeDetails rebuilds the page. The document's updated signal then runs OnUpdate, which
 * sizes the surface that CTDPage paints. LineWidth and paintEvent apply the same font and tab
 * rules separately, so a change to one must be made in the other.
 */
#include "workbench/wbtapedetails.h"

#include <QFontMetrics>
#include <QPainter>
#include <QWidget>

#include <ctime>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "workbench/wbapp.h"
#include "workbench/wbtapetext.h"
#include "workbench/wbwidgets.h"

namespace {

// Where a tab at `x` moves the pen: the next stop, or past the last
// stop on by the last stop's spacing.
int nextStop(int x) {
    // The comparison is strict, so a pen exactly on a stop still moves on: 60 goes to 150.
    for (int stop : CTDView::kTabStops)
        if (stop > x) return stop;
    // The last spacing is 400 - 300 = 100, so both 400 and 450 move to 500.
    const int step = CTDView::kTabStops[3] - CTDView::kTabStops[2];
    return CTDView::kTabStops[3] + ((x - CTDView::kTabStops[3]) / step + 1) * step;
}

}  // namespace

// The page's surface: every line at the left edge with the tab stops.
class CTDPage : public QWidget {
public:
    explicit CTDPage(CTDView* view) : QWidget(view), view_(view) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().base());
        painter.setPen(palette().text().color());
        int y = 0;
        for (const QString& line : view_->doc_->page) {
            const QFont& font = view_->FontOf(line.isEmpty() ? QChar(u' ') : line[0]);
            painter.setFont(font);
            const QFontMetrics metrics(font);
            int x = 0;
            // The style character is dropped before splitting. Empty parts are kept, so two tabs
            // in a row move two stops, and an empty line still takes up its height.
            const QStringList parts = line.mid(1).split(u'\t');
            for (int i = 0; i < parts.size(); ++i) {
                if (i > 0) x = nextStop(x);
                // drawText takes the baseline, so the ascent is added to the line's top.
                painter.drawText(x, y + metrics.ascent(), parts[i]);
                x += metrics.horizontalAdvance(parts[i]);
            }
            y += metrics.height();
        }
    }

private:
    CTDView* view_;
};

QString CTDDoc::title() const { return QStringLiteral("Tape Details - ") + wb::ServerName(server_); }

CTDView::CTDView(CWorkbenchApp* app, CTDDoc* doc, QWidget* parent)
    : QScrollArea(parent), app_(app), doc_(doc), handle_(wb::RegisterWindow(this)) {
    // The designed face is a sans-serif one at 11 pixels.
    normal_ = QFont(QStringLiteral("Liberation Sans"));
    normal_.setStyleHint(QFont::SansSerif);
    normal_.setPixelSize(11);
    normal_.setWeight(QFont::Normal);
    headingFont_ = normal_;
    headingFont_.setWeight(QFont::Bold);
    headingFont_.setUnderline(true);
    bold_ = normal_;
    bold_.setWeight(QFont::Bold);
    setWidget(new CTDPage(this));
    // The page keeps the size OnUpdate gives it, and the scroll area scrolls whatever exceeds the
    // viewport.
    setWidgetResizable(false);
    setBackgroundRole(QPalette::Base);
    connect(doc_, &CTDDoc::updated, this, &CTDView::OnUpdate);
}

CTDView::~CTDView() {
    // This runs even if registering with the server failed, because the constructor already took
    // the handle.
    wb::ClearWindow(handle_);
    if (!registered_) return;
    // An exception leaving a destructor would end the program, so a failed call stops here.
    try {
        if (app_) app_->SetCurrentServer(doc_->server());
        doc_->server()->LibSetNotifyTapeDetails(nullptr, 0);
    } catch (const CObException&) {
        // The window goes all the same; the library drops the notices of a
        // handle that is no longer registered.
    }
}

const QFont& CTDView::FontOf(QChar style) const {
    if (style == u'B') return bold_;
    if (style == u'H') return headingFont_;
    return normal_;
}

int CTDView::LineWidth(const QString& line) const {
    const QFontMetrics metrics(FontOf(line.isEmpty() ? QChar(u' ') : line[0]));
    int x = 0;
    const QStringList parts = line.mid(1).split(u'\t');
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0) x = nextStop(x);
        x += metrics.horizontalAdvance(parts[i]);
    }
    return x;
}

void CTDView::OnUpdate() {
    // The widest line gives the width. The heights add up as in paintEvent, so the surface ends
    // just below the last line.
    int width = 0, height = 0;
    for (const QString& line : doc_->page) {
        width = std::max(width, LineWidth(line));
        height += QFontMetrics(FontOf(line.isEmpty() ? QChar(u' ') : line[0])).height();
    }
    if (doc_->page.isEmpty()) width = height = 10;
    widget()->resize(width, height);
    widget()->update();
}

void CTDView::Notify(uintptr_t context, CObServer*, uint32_t status) {
    // The context is the window handle given at registration, not a view pointer. The status is
    // captured by value because this call's arguments may be gone when the lambda runs.
    wb::PostTo<CTDView>(context, [status](CTDView* view) { view->OnTapeDetails(status); });
}

void CTDView::OnInitialUpdate() {
    // The leading space is the style character for the normal font and is not drawn.
    doc_->page = QStringList{QStringLiteral(" Gathering tape detail information...")};
    doc_->UpdateAllViews();
    CObServer* server = doc_->server();
    try {
        if (app_) app_->SetCurrentServer(server);
        if (server->ShouldForgetLibraries()) server->ForgetLibraries();
        server->GetNumberOfLibraries();
        server->LibSetNotifyTapeDetails(&CTDView::Notify, handle_);
        // Set only once the registration has returned, so the destructor does not withdraw one
        // that failed.
        registered_ = true;
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

void CTDView::OnTapeDetails(uint32_t status) {
    // Cleared first, so a failed query leaves an empty page rather than outdated details.
    doc_->page.clear();
    CObServer* server = doc_->server();
    std::vector<const CObLibrary*> libraries;
    try {
        if (app_) app_->SetCurrentServer(server);
        const int count = server->GetNumberOfLibraries();
        server->GetLibTapeDetails(records_);
        for (int i = 0; i < count; ++i) libraries.push_back(server->GetLibraryAt(i));
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        doc_->UpdateAllViews();
        return;
    }
    // GetLibraryAt may yield null entries; they are removed before the page is built.
    std::erase(libraries, nullptr);
    doc_->page = wb::TapeDetailsPage(status, libraries, records_, std::time(nullptr));
    doc_->UpdateAllViews();
}
