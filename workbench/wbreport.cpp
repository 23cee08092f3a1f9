/*
 * Runs a server's report in a modal dialog and shows the resulting text in a read-only view. The
 * request is only started by the dialog; its completion notice comes back through a callback
 * posted to the window handle, and then the text is read and the dialog accepted. A handful of
 * flags in the dialog settle the order of events: begun, inside the request, answered early,
 * finished. The view takes its text from the document, so a refresh or a support report replaces
 * the document's text and its changed signal redraws the view.
 */
#include "workbench/wbreport.h"

#include <QCoreApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbreportcfg.h"
#include "workbench/wbwidgets.h"

// ---- "Running Report for" ----

CDlgRunningReport::CDlgRunningReport(CObServer* server, uint32_t flags, QWidget* parent, CWorkbenchApp* app)
    : QDialog(parent), server_(server), flags_(flags), app_(app), handle_(wb::RegisterWindow(this)) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Running Report for"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Please wait..."), this));
    status_ = wb::named(new QLabel(QStringLiteral("The report is running"), this), 1003);
    status_->setMinimumWidth(260);
    layout->addWidget(status_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::rejected, this, &CDlgRunningReport::reject);
    layout->addWidget(buttons);
}

CDlgRunningReport::~CDlgRunningReport() {
    // The handle is cleared before the cancel, so it no longer stands for this dialog when the
    // server is told to stop. The cancel is sent only for a request that was begun and has not
    // ended yet.
    wb::ClearWindow(handle_);
    if (!finished_ && begun_) CancelRequest();
}

void CDlgRunningReport::RunRequest() {
    if (app_) app_->SetCurrentServer(server_);
    // The callback gets the registered handle as its context, not the dialog's address, since the
    // answer may come at a time when the dialog is closing.
    server_->ReportRun(flags_, requestText.toStdU16String(), &CDlgRunningReport::Completion, handle_);
}

std::u16string CDlgRunningReport::ReadRequest() {
    if (app_) app_->SetCurrentServer(server_);
    std::u16string text;
    server_->ReportRead(text);
    return text;
}

void CDlgRunningReport::CancelRequest() { server_->ReportCancel(); }

QString CDlgRunningReport::statusText() const { return status_->text(); }

void CDlgRunningReport::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // After the show, so that the dialog's own end does not come before
    // its modal loop.
    if (!begun_) QTimer::singleShot(0, this, &CDlgRunningReport::Begin);
}

void CDlgRunningReport::Completion(uintptr_t context, CObServer*, int result) {
    wb::PostTo<CDlgRunningReport>(context, [result](CDlgRunningReport* dialog) { dialog->OnCompletion(result); });
}

void CDlgRunningReport::Begin() {
    if (begun_) return;
    begun_ = true;
    setWindowTitle(QStringLiteral("Getting report for '%1'").arg(wb::ServerName(server_)));
    status_->setText(QStringLiteral("Starting report generation..."));
    // While inside_ is set, a completion is only noted in early_ and result_. Finishing there
    // would close the dialog in the middle of its own request.
    inside_ = true;
    const bool sent = CWorkbenchApp::Reported(
        [this] {
            RunRequest();
            // A notice the server sent while the request was under way is
            // taken now, while the request still counts as in progress.
            QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        },
        [this] {
            // Marking the dialog finished on failure keeps the destructor from cancelling a
            // request that was not accepted.
            inside_ = false;
            finished_ = true;
        });
    if (!sent) {
        QDialog::reject();
        return;
    }
    inside_ = false;
    // The answer came during the request, so the waiting text is skipped and the kept result is
    // handled now.
    if (early_) {
        Finish(result_);
        return;
    }
    status_->setText(QStringLiteral("Waiting for server to generate report..."));
    sawWaiting_ = true;
}

void CDlgRunningReport::OnCompletion(int result) {
    // A notice that arrives after a cancel, a failure or an earlier completion is dropped here.
    if (finished_) return;
    result_ = result;
    if (inside_) {
        early_ = true;
        return;
    }
    Finish(result);
}

void CDlgRunningReport::Finish(int result) {
    // Set before the message box and the read, so that a repeated notice or a Cancel from here on
    // neither finishes twice nor sends a cancel request. A result of 0 means there is no report to
    // read.
    finished_ = true;
    if (result == 0) {
        status_->setText(QStringLiteral("Report could not be generated!"));
        ShowMessage(QStringLiteral("Report could not be generated!"), this);
        QDialog::reject();
        return;
    }
    status_->setText(QStringLiteral("Reading report..."));
    // The text is cut at its first null: four units "abc\0" are cut to three. Without a null, find
    // gives npos and the minimum keeps the full length.
    try {
        std::u16string text = ReadRequest();
        // The text as the server keeps it ends in its terminator, which an
        // edit control would show as a character of its own.
        text.resize(std::min(text.size(), text.find(u'\0')));
        report_ = QString::fromStdU16String(text);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        QDialog::reject();
        return;
    }
    accept();
}

void CDlgRunningReport::OnCancel() { reject(); }

void CDlgRunningReport::reject() {
    if (!finished_) {
        // Set first, so that a completion arriving while the cancel is sent is ignored and the
        // destructor does not cancel a second time.
        finished_ = true;
        if (begun_) CancelRequest();
    }
    QDialog::reject();
}

// ---- the report window ----

CReportDoc::CReportDoc(CObServer* server, const QString& text) : server_(server), text_(text) {}

QString CReportDoc::title() const { return QStringLiteral("Report - ") + wb::ServerName(server_); }

void CReportDoc::SetReport(const QString& text) {
    text_ = text;
    emit changed();
}

CReportView::CReportView(CWorkbenchApp* app, CReportDoc* doc, QWidget* parent)
    : QPlainTextEdit(parent), app_(app), doc_(doc) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // The designed "Terminal" face is a fixed-pitch one.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(9);
    setFont(font);
    connect(doc_, &CReportDoc::changed, this, &CReportView::OnUpdate);
    // The document was filled before this connection existed, so the first text has to be fetched
    // by hand.
    OnUpdate();
}

void CReportView::OnUpdate() { setPlainText(doc_->text()); }

void CReportView::OnCommand(int id) {
    if (id == ID_REFRESH) OnRefresh();
    if (id == ID_PROPERTIES) OnProperties();
}

bool CReportView::RunReport(CWorkbenchApp* app, CObServer* server, uint32_t flags, const QString& request,
                            QWidget* parent, QString& text) {
    CDlgRunningReport dialog(server, flags, parent, app);
    dialog.requestText = request;
    // The caller's text is written only on success; after a cancel or failure the document keeps
    // the report it had.
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return false;
    text = dialog.reportText();
    return true;
}

void CReportView::OnRefresh() {
    QString text;
    if (RunReport(app_, doc_->server(), 0, QString(), this, text)) doc_->SetReport(text);
}

void CReportView::OnProperties() {
    CObServer* server = doc_->server();
    CPropsheetReport sheet(QStringLiteral("Report properties - %1").arg(wb::ServerName(server)), server, this, app_);
    // The sheet edits its own copy of the configuration, which must be loaded before the pages
    // fill their controls. If the load throws, the sheet is not shown.
    try {
        if (app_) app_->SetCurrentServer(server);
        server->ReportConfigGet(sheet.config);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    // An ordinary OK ends here. Only the support button sets sendToSupport, and then a report is
    // run with flag 1 and the contact text as its request.
    if (UiSeam().RunDialog(sheet) != QDialog::Accepted || !sheet.sendToSupport) return;
    QString text;
    if (RunReport(app_, server, 1, sheet.contactText, this, text)) doc_->SetReport(text);
}

void CReportView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(QStringLiteral("&Report"), this);
    menu.addAction(QStringLiteral("&Refresh"), this, [this] { OnRefresh(); });
    menu.addAction(QStringLiteral("&Properties..."), this, [this] { OnProperties(); });
    menu.exec(event->globalPos());
}
