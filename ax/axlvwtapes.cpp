/*
 * Lists a server's tapes and tape sets, one row for each record that the server's find calls yield
 * and the usage admits. The shared base takes the server from the context object, lays out the
 * columns and writes the rows; the two handlers walk a find, turn each record into cell strings
 * and hand the record to its row. A row owns its record only once addRow has accepted it, and
 * DeleteRowObject later frees it as the type it was created with. The tape find ends within its
 * fill, while the tape set find stays open afterwards.
 */
#include "axlvwtapes.h"

#include <QStringList>

#include <utility>

#include "axcatch.h"
#include "axlvw.h"
#include "axserver.h"
#include "axtape.h"
#include "axtapetext.h"
#include "ob/observer.h"
#include "ob/obtape.h"
#include "platform/text/krtext.h"

using namespace ax;

namespace {

constexpr uint32_t kOffsiteTape = 3, kExpiredTape = 5;

const struct TapesRegistration {
    TapesRegistration() {
        for (int usage : {15, 20})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int) { return new CAxLvwTapes(control); });
        AxLvwRegisterUsage(16, [](CAxLvw* control, int) { return new CAxLvwTapeSets(control); });
    }
} tapesRegistration;

// Compares instead of subtracting: the difference of two uint32_t times may not fit an int, which
// would flip the order.
int compareTimes(uint32_t a, uint32_t b) { return a == b ? 0 : a < b ? -1 : 1; }

QString tapesServerName(CObServer* server) { return axQ(server->m_DisplayName); }

} // namespace

namespace ax {

// Unavailable is tested first, so a lost tape reads as lost even when it still has a library and a
// slot. Without a library DataType alone decides, and any value but kOffsiteTape gets the same
// text.
QString axTapeLocationText(const CObTape& tape) {
    const KRmsMediaStruct& media = tape.m_Record.Media;
    if (media.Unavailable)
        return axString(124);
    if (tape.m_pLibrary) {
        const auto& name = tape.m_pLibrary->m_Record.Name;
        const QString library = QString::fromUtf16(name, qsizetype(kr::u16nlen(name, std::size(name))));
        return axFormat(117, {library, QString::number(tape.m_Record.HomeSlotNumber)});
    }
    return axString(media.DataType == kOffsiteTape ? 120 : 199);
}

// True in just the cases where axTapeExpiresText gives a date, as each of its other answers is
// ruled out here. CAxLvwTapes::Compare sorts on this while the column shows that text, so the two
// must change together.
bool axTapeHasExpiry(const KRmsMediaStruct& media) {
    return !media.Unavailable && !media.Permanent && !media.SetPermanent && media.DataType != kExpiredTape &&
           media.ReUseDateTime != 0;
}

// The first state that holds wins, so the order of the tests is the order of precedence. A date is
// wrapped in text 126 as soon as a rotation bin is set: bins 5 give the wrapped date, bins 0 the
// bare one.
QString axTapeExpiresText(const KRmsMediaStruct& media) {
    if (media.Unavailable)
        return axString(124);
    if (media.Permanent)
        return axString(122);
    if (media.SetPermanent)
        return axString(123);
    if (media.DataType == kExpiredTape)
        return axString(125);
    if (media.ReUseDateTime == 0)
        return {};
    const QString date = axDateText(media.ReUseDateTime);
    return media.RotBins ? axFormat(126, {date}) : date;
}

// Bits 1, 2 and 4 add their texts in that order, so 5 gives "Current, Quarterly". With none of the
// three set, as for 0 or 8, the text is that of bit 1.
QString axTapeRotationText(uint8_t rotBins) {
    QStringList bins;
    if (rotBins & 1)
        bins << axString(114);
    if (rotBins & 2)
        bins << axString(115);
    if (rotBins & 4)
        bins << axString(116);
    return bins.isEmpty() ? axString(114) : bins.join(QStringLiteral(", "));
}

// Takes a plain number, not the bit mask of axTapeRotationText: 3 is "Quarterly" here but
// "Current, Monthly" there.
QString axTapeSetRotationText(uint32_t type) {
    switch (type) {
    case 1: return axString(114);
    case 2: return axString(115);
    case 3: return axString(116);
    default: return QStringLiteral("??Type %1").arg(int32_t(type));
    }
}

QString axTapeSetTypeText(uint32_t tapeType) {
    switch (tapeType) {
    case 0: return axString(120);
    case 1: return axString(119);
    default: return QStringLiteral("??Type %1").arg(int32_t(tapeType));
    }
}

} // namespace ax

// A null context, or an object of another class, clears the server, and the fills then list
// nothing.
void CAxLvwServerTapes::SetContext(QObject* context) {
    auto* server = qobject_cast<CAxServer*>(context);
    server_ = server ? server->server() : nullptr;
}

QObject* CAxLvwServerTapes::GetContext() {
    return server_ ? new CAxServer(server_, tapesServerName(server_)) : nullptr;
}

void CAxLvwServerTapes::insertReportColumns(std::initializer_list<Column> columns, bool sorted) {
    CAxLvw* lvw = control();
    // The whole view field is cleared before the report bit goes in, so no bit of the former view
    // remains. A sorted list also drops the descending bit, or both orders could be set at once.
    uint32_t clear = CAxLvw::kViewMask, set = CAxLvw::kReport | CAxLvw::kSingleSel | CAxLvw::kShowSelAlways;
    if (sorted)
        clear |= CAxLvw::kSortDescending, set |= CAxLvw::kSortAscending;
    lvw->SetListStyle((lvw->ListStyle() & ~clear) | set);
    int at = 0;
    for (const Column& column : columns)
        lvw->InsertColumn(at++, axString(column.textId), column.width);
}

// The other cells are written at the index InsertRow answered, not at `row`, since a sorted
// control may have placed the row elsewhere. `row` moves on only after a row was taken.
int CAxLvwServerTapes::addRow(int& row, const QStringList& cells, void* object) {
    CAxLvw* lvw = control();
    const int at = lvw->InsertRow(row, cells.value(0), 0, object);
    if (at < 0)
        return at;
    ++row;
    for (int c = 1; c < cells.size(); ++c)
        if (!cells[c].isNull())
            lvw->SetRowText(at, c, cells[c]);
    return at;
}

void CAxLvwServerTapes::checkLibraries() {
    if (server_->ShouldForgetLibraries())
        server_->ForgetLibraries();
}

void CAxLvwTapes::InsertColumns() {
    insertReportColumns({{130, 100}, {106, 0}, {107, 100}, {108, 110}, {109, 120}, {192, 120}, {110, 0}}, true);
}

void CAxLvwTapes::Fill(int usage) {
    if (!server_)
        return;
    CAxLvw* lvw = control();
    axCatch(lvw, [&] {
        checkLibraries();
        void* h = server_->TapeFindOpen();
        // The find is opened before the try, so the handler runs only with a find to close. It
        // closes that and rethrows, leaving the report of the error to axCatch.
        try {
            int row = 0;
            for (auto tape = std::make_unique<CObTape>(); server_->TapeFindNext(h, *tape);
                 tape = std::make_unique<CObTape>()) {
                const KRmsMediaStruct& media = tape->m_Record.Media;
                if (usage == 20 && media.DataType == kExpiredTape)
                    continue;
                const QStringList cells{QString::number(media.Id),
                                        axTapeLocationText(*tape),
                                        axCapacityText(media.KBytesWritten),
                                        axDateText(media.LastWriteDateTime),
                                        axTapeExpiresText(media),
                                        axTapeRotationText(media.RotBins),
                                        media.ErrorCount ? QString::number(media.ErrorCount) : QString()};
                // The tape is lent to addRow and released only after the row was accepted. When
                // the row is refused, the unique_ptr still holds the tape and frees it on the way
                // out.
                if (addRow(row, cells, tape.get()) < 0)
                    break;
                tape.release();
            }
        } catch (...) {
            server_->TapeFindClose(h);
            throw;
        }
        server_->TapeFindClose(h);
    });
}

int CAxLvwTapes::Compare(int sortColumn, void* object1, void* object2) {
    const KRmsMediaStruct& a = static_cast<CObTape*>(object1)->m_Record.Media;
    const KRmsMediaStruct& b = static_cast<CObTape*>(object2)->m_Record.Media;
    // sortColumn counts from 1, so 4 is the cell at index 3. Both signs give the same ascending
    // answer here. Dates are compared as numbers because their texts need not sort by time.
    switch (sortColumn) {
    case 4:
    case -4: return compareTimes(a.LastWriteDateTime, b.LastWriteDateTime);
    case 5:
    case -5: {
        const bool ha = axTapeHasExpiry(a), hb = axTapeHasExpiry(b);
        if (ha && hb)
            return compareTimes(a.ReUseDateTime, b.ReUseDateTime);
        // A tape with an expiry date comes after one without. When neither has one, the base
        // compares the cell texts, so "Lost" comes before "Permanent".
        if (ha != hb)
            return ha ? 1 : -1;
        break;
    }
    default: break;
    }
    return CAxLvwUsage::Compare(sortColumn, object1, object2);
}

QObject* CAxLvwTapes::MakeItemObject(const AxLvwRow& row) {
    if (!row.object || !server_)
        return nullptr;
    return axCatchOr(control(), static_cast<QObject*>(nullptr), [&]() -> QObject* {
        checkLibraries();
        auto* tape = new CAxTape(static_cast<CObTape*>(row.object));
        tape->setOwnerList(control());
        return tape;
    });
}

void CAxLvwTapes::DeleteRowObject(void* object) { delete static_cast<CObTape*>(object); }

CAxLvwTapeSets::~CAxLvwTapeSets() {
    // An exception leaving a destructor would end the program, so a failing close is dropped here.
    try {
        closeFind();
    } catch (...) {
    }
}

void CAxLvwTapeSets::closeFind() {
    if (!find_ || !server_)
        return;
    // find_ is emptied before the close, so a close that throws is not repeated on the same handle
    // by the next fill or the destructor.
    void* h = std::exchange(find_, nullptr);
    server_->TapeSetFindClose(h);
}

void CAxLvwTapeSets::InsertColumns() {
    insertReportColumns({{111, 120}, {112, 140}, {113, 140}, {192, 140}, {128, 0}, {129, 0}}, true);
}

void CAxLvwTapeSets::Fill(int) {
    if (!server_)
        return;
    CAxLvw* lvw = control();
    axCatch(lvw, [&] {
        // The previous fill's find must be closed before find_ is overwritten, or its handle would
        // be lost. The new one is left open when the loop ends.
        closeFind();
        checkLibraries();
        find_ = server_->TapeSetFindOpen();
        int row = 0;
        for (auto set = std::make_unique<CObTapeSet>(); server_->TapeSetFindNext(find_, *set);
             set = std::make_unique<CObTapeSet>()) {
            const KRtiRotationBinStruct& r = set->m_Record;
            const QStringList cells{QStringLiteral("%1-%2").arg(r.FirstTape).arg(r.LastTape),
                                    axDateText(r.StartDate),
                                    axDateText(r.EndDate),
                                    axTapeSetRotationText(r.Bin.Type),
                                    axTapeSetTypeText(r.Bin.TapeType),
                                    r.Bin.Permanent ? axString(97) : QString()};
            if (addRow(row, cells, set.get()) < 0)
                break;
            set.release();
        }
    });
}

int CAxLvwTapeSets::Compare(int sortColumn, void* object1, void* object2) {
    const KRtiRotationBinStruct& a = static_cast<CObTapeSet*>(object1)->m_Record;
    const KRtiRotationBinStruct& b = static_cast<CObTapeSet*>(object2)->m_Record;
    // Start and end are compared as times; the other columns fall to the base's text order, by
    // which "10-12" comes before "2-5".
    if (sortColumn == 2 || sortColumn == -2)
        return compareTimes(a.StartDate, b.StartDate);
    if (sortColumn == 3 || sortColumn == -3)
        return compareTimes(a.EndDate, b.EndDate);
    return CAxLvwUsage::Compare(sortColumn, object1, object2);
}

void CAxLvwTapeSets::DeleteRowObject(void* object) { delete static_cast<CObTapeSet*>(object); }
