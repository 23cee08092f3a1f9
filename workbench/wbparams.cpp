/*
 * Two small dialogs that turn typed text into a 32-bit number for a server call: the space to
 * leave free on the cache volume, and the ID of a platform pair to look up. In both, a text filter
 * on the edit enables the action button, and a static parser then makes the number. The cache
 * dialog reads the current value while it is constructed and closes after a successful save. The
 * lookup dialog reports its result in a message box and stays open for another ID.
 */
#include "workbench/wbparams.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "ob/obconfig.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbids.h"
#include "workbench/wbwidgets.h"

// ---- Free space to leave on cache volume (179) ----

std::optional<uint32_t> CDlgCacheFree::Megabytes(const QString& text) {
    uint64_t n = 0;
    int at = 0;
    while (at < text.size() && text[at] == u' ') ++at;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
        n = n * 10 + static_cast<uint64_t>(text[at].unicode() - u'0');
        // Checked after each digit, so n is at most 4294967295 before the next multiplication and
        // cannot overflow its 64 bits. "4294967295" is accepted, "4294967296" is not.
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

CDlgCacheFree::CDlgCacheFree(CWorkbenchApp* app, CObServer* server, QWidget* parent)
    : QDialog(parent), app_(app), server_(server) {
    setWindowTitle(QStringLiteral("Free space to leave on cache volume"));
    setProperty("templateId", wb::IDD_CACHE_FREE);
    setObjectName(QString::number(wb::IDD_CACHE_FREE));
    auto* layout = new QVBoxLayout(this);
    auto* why = new QLabel(QStringLiteral("Holdfast will attempt to leave some space free on the cache volume to save "
                                          "room for other applications."),
                           this);
    why->setWordWrap(true);
    layout->addWidget(why);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Current setting:  Leave"), this), 0, 0);
    current_ = wb::named(new QLabel(this), 1253);
    grid->addWidget(current_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("MB free"), this), 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("New setting: Leave"), this), 1, 0);
    edit_ = wb::named(new QLineEdit(this), 1254);
    grid->addWidget(edit_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("MB free"), this), 1, 2);
    layout->addLayout(grid);
    auto* advice = new QLabel(QStringLiteral("If you are not saving room for other applications, then we recommend that "
                                             "this number be fairly small to allow the Holdfast disk cache to use as "
                                             "much disk as possible."),
                              this);
    advice->setWordWrap(true);
    layout->addWidget(advice);
    auto* box = new QDialogButtonBox(this);
    ok_ = wb::named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    ok_->setDefault(true);
    wb::named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::accepted, this, &CDlgCacheFree::OnOk);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Applies the same rule for leading spaces as Megabytes and wants a digit after them, so "-1"
    // or an empty edit disables OK. It must be connected before the edit is filled below, so that
    // the first value is judged as well.
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        const QString rest = QString(text).remove(QRegularExpression(QStringLiteral("^ +")));
        ok_->setEnabled(!rest.isEmpty() && rest[0] >= u'0' && rest[0] <= u'9');
    });
    // The dialog shows more than 32 bits never hold.
    edit_->setMaxLength(10);

    try {
        const QString value = QString::number(static_cast<int32_t>(server_->GetHXCacheFree()));
        current_->setText(value);
        edit_->setText(value);
        edit_->selectAll();
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        // A failed read and the user's Cancel both end in reject; this flag is what tells them
        // apart. The reject is queued because the dialog's event loop is not running yet during
        // construction.
        readFailed_ = true;
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
    }
}

void CDlgCacheFree::OnOk() {
    // A figure past 32 bits would otherwise be stored as another one.
    const std::optional<uint32_t> megabytes = Megabytes(edit_->text());
    // The edit's limit of ten characters still admits figures from 4294967296 to 9999999999, so
    // the range has to be checked here. The dialog stays open for a correction.
    if (!megabytes) {
        UiSeam().MessageBox(this, wb::RangeMessage(0, UINT32_MAX));
        edit_->setFocus();
        return;
    }
    try {
        server_->SetHXCacheFree(*megabytes);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    accept();
}

// ---- Lookup Platform Pair (152) ----

uint32_t CDlgLookupPP::Identifier(const QString& text) {
    bool ok = false;
    const qulonglong n = text.trimmed().toULongLong(&ok, 10);
    return ok && n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
}

CDlgLookupPP::CDlgLookupPP(CWorkbenchApp* app, CObServer* server, QWidget* parent)
    : QDialog(parent), app_(app), server_(server) {
    setWindowTitle(QStringLiteral("Lookup Platform Pair"));
    setProperty("templateId", wb::IDD_LOOKUP_PP);
    setObjectName(QString::number(wb::IDD_LOOKUP_PP));
    auto* layout = new QHBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("ID:"), this);
    id_ = wb::named(new QLineEdit(this), 1011);
    id_->setMaxLength(10);
    label->setBuddy(id_);
    lookup_ = wb::named(new QPushButton(QStringLiteral("&Lookup"), this), 1010);
    lookup_->setDefault(true);
    lookup_->setEnabled(false);
    auto* close = wb::named(new QPushButton(QStringLiteral("Close"), this), 2);
    layout->addWidget(label);
    layout->addWidget(id_);
    layout->addWidget(lookup_);
    layout->addWidget(close);
    // Lookup is enabled only while the text gives an ID other than 0, so OnLookup can parse the
    // edit again without a check of its own.
    connect(id_, &QLineEdit::textChanged, this,
            [this](const QString& text) { lookup_->setEnabled(Identifier(text) != 0); });
    connect(lookup_, &QPushButton::clicked, this, &CDlgLookupPP::OnLookup);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

void CDlgLookupPP::OnLookup() {
    try {
        const CObPlatformPair* pair = server_->PPLookupID(Identifier(id_->text()));
        // A pair without a source server is still reported as found, with nothing after "Found: ".
        const QString source = pair->m_pSource ? QString::fromStdU16String(pair->m_pSource->m_DisplayName) : QString();
        UiSeam().MessageBox(this, QStringLiteral("Found: ") + source, QMessageBox::Information);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}
