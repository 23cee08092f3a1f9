/*
 * Reads alerts from server logs into the list's rows, either all at once or in pages through a log
 * enumeration that stays open between fills. Scrolling and keys become a quota or a request for
 * the rest, which goes back through Fill to addAlerts and continues at the row after the last.
 * find_ and findServer_ belong together, and an open enumeration means that alerts may be left to
 * read.
 */
#include "axlvwalerts.h"

#include <QAbstractItemView>

#include <algorithm>
#include <memory>

#include "axalert.h"
#include "axcatch.h"
#include "axlvw.h"
#include "axserver.h"
#include "axtapetext.h"
#include "axtext.h"
#include "ob/obalert.h"
#include "ob/obconfig.h"
#include "ob/observer.h"

using namespace ax;

namespace {

// The server cannot be reached: its alerts are left out without a word.
constexpr int kReadAll = 0x1000;

// A row: the alert and the server whose log it came from.
struct AlertRow {
    CObAlert alert;
    CObServer* server = nullptr;
};

const struct AlertsRegistration {
    AlertsRegistration() {
        for (int usage : {9, 14})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int) { return new CAxLvwAlerts(control); });
        AxLvwRegisterUsage(19, [](CAxLvw* control, int) { return new CAxLvwReport(control); });
    }
} alertsRegistration;


} // namespace

namespace ax {

QString axAlertMessageColumn(const std::u16string& message) {
    // Only the spaced form cuts: "Disk full : D" shows as "Disk full", while "D: full" stays
    // whole. Compare uses the uncut message.
    const std::size_t cut = message.find(u" : ");
    return axQ(cut == std::u16string::npos ? message : message.substr(0, cut));
}

int axAlertImage(uint32_t statusCode) {
    // Only bits 28 to 30 count, so the top bit makes no difference: 0xC0000005 masks to 0x40000000
    // and gives image 3, 0x9027190A masks to 0x10000000 and gives 0.
    switch (statusCode & 0x70000000u) {
    case 0x20000000u: return 1;
    case 0x30000000u: return 2;
    case 0x40000000u: return 3;
    default: return 0;
    }
}

AxAlertPaging axAlertScrollPaging(int code, int position, int rowCount, int rowsPerPage) {
    switch (code) {
    case 1: return {AxAlertPaging::More, 1};
    case 3: return {AxAlertPaging::More, rowsPerPage};
    // A released thumb reads the rest only near the end: with 250 rows from position 150 on, while
    // 149 reads nothing. With 100 rows or fewer every position from 0 qualifies.
    case 4: return position >= rowCount - 100 ? AxAlertPaging{AxAlertPaging::All, 0} : AxAlertPaging{};
    case 5:
    case 7: return {AxAlertPaging::All, 0};
    default: return {};
    }
}

AxAlertPaging axAlertKeyPaging(int key, int repeat, int rowsPerPage) {
    switch (key) {
    case 34: return {AxAlertPaging::More, rowsPerPage * repeat};
    case 35: return {AxAlertPaging::All, 0};
    case 40: return {AxAlertPaging::More, repeat};
    default: return {};
    }
}

} // namespace ax

CAxLvwAlerts::~CAxLvwAlerts() { closeAlerts(); }

void CAxLvwAlerts::closeAlerts() {
    if (!find_)
        return;
    // The member is cleared before the call, so a close that throws cannot lead to a second close
    // of the same handle. The exception is swallowed because the destructor comes through here
    // too.
    void* h = std::exchange(find_, nullptr);
    try {
        findServer_->ALFindClose(h);
    } catch (...) {
    }
    findServer_ = nullptr;
}

bool CAxLvwAlerts::ReleaseRows() {
    closeAlerts();
    return true;
}

void CAxLvwAlerts::SetContext(QObject* context) {
    auto* server = qobject_cast<CAxServer*>(context);
    // Another kind of object, or null, clears the server. An enumeration still open for the old
    // one is left to addAlerts, which closes it before it reads from another.
    server_ = server ? server->server() : nullptr;
}

QObject* CAxLvwAlerts::GetContext() { return server_ ? new CAxServer(server_, axServerName(server_)) : nullptr; }

void CAxLvwAlerts::InsertColumns() {
    CAxLvw* lvw = control();
    lvw->SetListStyle((lvw->ListStyle() & ~uint32_t(0x0C06)) | 0x0009);
    lvw->InsertColumn(0, axString(51), 115);
    lvw->InsertColumn(1, axString(54), 125);
    lvw->InsertColumn(2, axString(211), 300);
}

int CAxLvwAlerts::addAlerts(CObServer* server, int row) {
    CAxLvw* lvw = control();
    try {
        // An enumeration of another server (one a failure left open) is
        // never read for this one.
        if (find_ && findServer_ != server)
            closeAlerts();
        if (!find_) {
            find_ = server->ALFindOpen();
            findServer_ = server;
        }
        bool finished = false;
        while (row >= 0) {
            auto record = std::make_unique<AlertRow>();
            if (!server->ALFindNext(find_, record->alert)) {
                finished = true;
                break;
            }
            record->server = server;
            const CObKRStatus& status = record->alert.m_Status;
            const int at = lvw->InsertRow(row, axDateSecondsText(status.GetTime()), axAlertImage(status.GetStatusCode()),
                                          record.get());
            // A negative index means the fill was cancelled; record still owns the alert and frees
            // it. The -1 keeps Fill from going on to other servers.
            if (at < 0) {
                row = -1;
                finished = true;
                break;
            }
            lvw->SetRowText(at, 1, axServerName(server));
            lvw->SetRowText(at, 2, axAlertMessageColumn(status.GetMessageW()));
            // From here the row owns the record, and DeleteRowObject frees it.
            record.release();
            ++row;
            // The quota is counted down after the insert, so a quota of 1 adds one row. This exit
            // leaves finished false and the enumeration open for the next page.
            if (usage_ == 14 && --quota_ < 1)
                break;
        }
        if (finished)
            closeAlerts();
    } catch (const CObException& e) {
        closeAlerts();
        lvw->setLastError(int32_t(e.GetErrorCode()));
        // An unreachable server is still kept as the last error, only without a report. row keeps
        // its value, so Fill can go on with the next server.
        if (e.GetErrorCode() != kAxNotAvailable)
            axReportError(lvw, int32_t(e.GetErrorCode()), axServerName(server) + QStringLiteral(": ") +
                                                              axQ(e.GetErrorMessage()));
    } catch (const std::exception&) {
        closeAlerts();
    }
    return row;
}

void CAxLvwAlerts::Fill(int usage) {
    // kReadAll stays in the stored usage: 14 | 0x1000 is 0x100E, which no longer equals 14, so
    // addAlerts ignores the quota and the scroll and key handlers read no further pages.
    usage_ = usage;
    CAxLvw* lvw = control();
    if (!lvw->UserMode() || axSwitch("-demo") || !server_)
        return;
    // A list read afresh starts with a first page again, not with what
    // the last page left of the quota.
    if (usage == 14 && !find_ && lvw->ItemCount() == 0)
        quota_ = kPage;
    int row = addAlerts(server_, lvw->ItemCount());
    if (usage != 9 || row < 0)
        return;
    axCatch(lvw, [&] {
        std::vector<CObServer*> sources;
        void* h = server_->PPFindOpen();
        try {
            while (CObPlatformPair* pair = server_->PPFindNext(h))
                if (pair->m_State == 2 && pair->m_pSource)
                    sources.push_back(pair->m_pSource);
        } catch (...) {
            server_->PPFindClose(h);
            throw;
        }
        server_->PPFindClose(h);
        // A source is read only while the list is empty: the first one that yields a row keeps the
        // later ones out.
        for (CObServer* source : sources)
            if (lvw->ItemCount() == 0 && row >= 0)
                row = addAlerts(source, row);
        std::vector<CObServer*> destinations;
        h = server_->DSFindOpen();
        try {
            while (CObServer* ds = server_->DSFindNext(h))
                destinations.push_back(ds);
        } catch (...) {
            server_->DSFindClose(h);
            throw;
        }
        server_->DSFindClose(h);
        for (CObServer* ds : destinations)
            if (row >= 0 && !lvw->FillCancelled())
                row = addAlerts(ds, row);
    });
}

void CAxLvwAlerts::OnColumnClick(int column) {
    // An open enumeration means the list may hold only part of the log, so the rest is read before
    // the base class handles the click; otherwise a sort would miss alerts.
    if (find_) {
        CAxLvw* lvw = control();
        lvw->SetBusy(true);
        Fill(usage_ | kReadAll);
        lvw->SetBusy(false);
    }
    CAxLvwUsage::OnColumnClick(column);
}

void CAxLvwAlerts::page(const AxAlertPaging& paging) {
    if (paging.read == AxAlertPaging::Nothing)
        return;
    CAxLvw* lvw = control();
    lvw->SetBusy(true);
    if (paging.read == AxAlertPaging::More) {
        quota_ = paging.quota;
        Fill(14);
    } else {
        Fill(14 | kReadAll);
    }
    lvw->SetBusy(false);
}

int CAxLvwAlerts::rowsPerPage() const {
    const auto* view = control()->findChild<QAbstractItemView*>();
    if (!view || control()->ItemCount() == 0)
        return 1;
    // Both minimums keep the result at 1 or more, since the size hint can be -1 and the viewport
    // may be lower than a row. A height of 400 with rows of 16 gives 25.
    const int row = std::max(1, view->sizeHintForRow(0));
    return std::max(1, view->viewport()->height() / row);
}

void CAxLvwAlerts::OnVScroll(int code, int position) {
    if (usage_ != 14)
        return;
    // Codes before 8 are only remembered, and the last one decides. A drag sends 5 repeatedly,
    // then 4 and 8, so the released position counts and not the movement.
    if (code != 8) {
        scrollCode_ = code;
        scrollPosition_ = position;
        return;
    }
    page(axAlertScrollPaging(scrollCode_, scrollPosition_, control()->ItemCount(), rowsPerPage()));
}

void CAxLvwAlerts::OnKeyDown(int key, int repeat, int) {
    if (usage_ == 14)
        page(axAlertKeyPaging(key, repeat, rowsPerPage()));
}

int CAxLvwAlerts::Compare(int sortColumn, void* object1, void* object2) {
    const CObKRStatus& a = static_cast<AlertRow*>(object1)->alert.m_Status;
    const CObKRStatus& b = static_cast<AlertRow*>(object2)->alert.m_Status;
    // Columns arrive counted from 1, with a sign that is dropped here: 3 and -3 both compare
    // messages. The server column compares as equal.
    switch (std::abs(sortColumn) - 1) {
    case 0: {
        const std::time_t ta = a.GetTime(), tb = b.GetTime();
        return ta == tb ? 0 : ta < tb ? -1 : 1;
    }
    case 2: return axQ(a.GetMessageW()).compare(axQ(b.GetMessageW()), Qt::CaseInsensitive);
    default: return 0;
    }
}

QObject* CAxLvwAlerts::MakeItemObject(const AxLvwRow& row) {
    auto* record = static_cast<AlertRow*>(row.object);
    return record ? new CAxAlert(record->alert, record->server, control()) : nullptr;
}

void CAxLvwAlerts::DeleteRowObject(void* object) { delete static_cast<AlertRow*>(object); }

void CAxLvwReport::SetContext(QObject* context) {
    auto* server = qobject_cast<CAxServer*>(context);
    server_ = server ? server->server() : nullptr;
}

QObject* CAxLvwReport::GetContext() { return server_ ? new CAxServer(server_, axServerName(server_)) : nullptr; }

void CAxLvwReport::InsertColumns() {
    CAxLvw* lvw = control();
    lvw->SetListStyle((lvw->ListStyle() & ~uint32_t(0x0C02)) | 0x000D);
    lvw->InsertColumn(0, QString(), 225);
}

void CAxLvwReport::SetImageLists() { control()->SetImages(CAxLvw::kStateImages, AxBitmapImages(216, 16)); }

void CAxLvwReport::Fill(int) {
    if (!server_)
        return;
    CAxLvw* lvw = control();
    axCatch(lvw, [&] {
        std::u16string text;
        server_->ReportRead(text);
        for (int i = 0; i < 5; ++i)
            if (lvw->InsertRow(i, QStringLiteral("Line %1").arg(i), 0, nullptr) < 0)
                break;
    });
}
