/*
 * Runs a server's version scan from a dialog and adds the times it finds to the list in the
 * parameters. Showing the dialog queues Begin, which sends the request with the window handle as
 * context. The static callbacks post the server's reports to the window thread, where
 * OnFilesLocated and OnVersionsFound update the counts. The end marker among the versions closes
 * the dialog as accepted; a cancel or a failed request closes it as rejected. ended_ records the
 * first of these outcomes and keeps the others from acting.
 */
#include "workbench/wbversionscan.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

#include "ob/obexception.h"
#include "ob/obpath.h"
#include "ob/observer.h"
#include "workbench/wbapp.h"
#include "workbench/wbwidgets.h"

CDlgVersionScan::CDlgVersionScan(const CVersionScanParams& params, QWidget* parent)
    : QDialog(parent), params_(params), handle_(wb::RegisterWindow(this)) {
    wb::SetTemplate(this, kTemplate, QStringLiteral("Scanning Holdfast..."));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("The Holdfast is scanning its catalog for the backed up versions of the "
                                            "files you selected. This may take several minutes; click Cancel to "
                                            "stop the scan."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Current status:"), this));
    status_ = wb::named(new QLabel(this), 1323);
    status_->setMinimumWidth(300);
    row->addWidget(status_, 1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::rejected, this, &CDlgVersionScan::reject);
    layout->addWidget(buttons);
    status_->setText(QStringLiteral("Starting scan..."));
}

// The callbacks hold only the handle, so clearing it keeps a late report from reaching a destroyed
// dialog.
CDlgVersionScan::~CDlgVersionScan() { wb::ClearWindow(handle_); }

QString CDlgVersionScan::statusText() const { return status_->text(); }

void CDlgVersionScan::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The zero timer lets the show event finish first. If the dialog is shown twice before Begin
    // runs, two calls are queued and begun_ turns the second away.
    if (!begun_) QTimer::singleShot(0, this, &CDlgVersionScan::Begin);
}

void CDlgVersionScan::RunRequest() {
    CObHXStorePath path(params_.path);
    // The end time passes through a signed 32-bit value, so 0xFFFFFFFF goes out as -1 even where
    // long has 64 bits.
    params_.server->VersionScanRun(params_.kind, &path, params_.rules, static_cast<long>(params_.from),
                                   static_cast<long>(static_cast<int32_t>(params_.to)), params_.minutes,
                                   params_.deleted, &CDlgVersionScan::FilesCallback,
                                   &CDlgVersionScan::VersionsCallback, handle_);
}

void CDlgVersionScan::CancelRequest() { params_.server->VersionScanCancel(); }

void CDlgVersionScan::FilesCallback(uintptr_t context, uint32_t items) {
    wb::PostTo<CDlgVersionScan>(context, [items](CDlgVersionScan* dialog) { dialog->OnFilesLocated(items); });
}

void CDlgVersionScan::VersionsCallback(uintptr_t context, uint32_t count, const uint32_t* times) {
    // A copy crosses to the window thread; it goes with the notice when
    // the window is gone.
    std::vector<uint32_t> values(times, times + count);
    wb::PostTo<CDlgVersionScan>(context, [values = std::move(values)](CDlgVersionScan* dialog) {
        dialog->OnVersionsFound(values);
    });
}

void CDlgVersionScan::Begin() {
    if (begun_) return;
    begun_ = true;
    // While inside_ is set, an end report only sets early_; the accept is queued further down,
    // once the request has returned.
    inside_ = true;
    const bool sent = CWorkbenchApp::Reported(
        [this] {
            RunRequest();
            // Reports the server sent while the request was under way are
            // taken while it still counts as under way.
            QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        },
        [this] {
            inside_ = false;
            // With ended_ set, an end report arriving after the failure cannot queue an accept.
            ended_ = true;
        });
    if (!sent) {
        QDialog::reject();
        return;
    }
    inside_ = false;
    if (early_ && !ended_) {
        ended_ = true;
        QTimer::singleShot(0, this, &QDialog::accept);
    }
}

void CDlgVersionScan::ShowStatus() {
    status_->setText(QStringLiteral("%1 files located, total of %2 backup copies found")
                         .arg(files_)
                         .arg(params_.versions ? params_.versions->size() : 0));
}

void CDlgVersionScan::OnFilesLocated(uint32_t count) {
    // Each report replaces the file count, whereas the version times accumulate in the list.
    files_ = count;
    ShowStatus();
}

void CDlgVersionScan::OnVersionsFound(const std::vector<uint32_t>& values) {
    bool end = false;
    // The marker is not stored and does not stop the loop: 100, 0xFFFFFFFF, 200 stores 100 and
    // 200, then ends the scan.
    for (uint32_t v : values) {
        if (v == kEndMarker) {
            end = true;
            continue;
        }
        if (params_.versions) params_.versions->push_back(v);
    }
    ShowStatus();
    if (!end || ended_) return;
    if (inside_) {
        early_ = true;
        return;
    }
    ended_ = true;
    QTimer::singleShot(0, this, &QDialog::accept);
}

void CDlgVersionScan::reject() {
    if (ended_) return QDialog::reject();
    // Set before the cancel is sent, so an end report coming in meanwhile cannot accept a canceled
    // dialog. A cancel that throws is only logged, and the dialog still closes.
    ended_ = true;
    status_->setText(QStringLiteral("Canceling..."));
    try {
        CancelRequest();
    } catch (const CObException& e) {
        std::fprintf(stderr, "%s\n", QString::fromStdU16String(e.GetErrorMessage()).toLocal8Bit().constData());
    }
    QDialog::reject();
}
