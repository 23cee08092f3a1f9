/*
 * Shows the server's tape queue work as plain text and keeps it current through a notification
 * loop. The first Fill with a usable server registers tapeDetailsArrived; when the server calls
 * that, the status is posted to the control and reaches OnNotify, which records it and refills.
 * That later Fill reads the details, turns each into eight strings with axTapeDetailCells and then
 * fires the status text as an event. The rows carry no object, so there is nothing for the control
 * to delete.
 */
#include "axlvwtapedetails.h"

#include <vector>

#include "axcatch.h"
#include "axlvw.h"
#include "axlvwposts.h"
#include "axstate.h"
#include "axtapetext.h"
#include "ob/observer.h"
#include "ob/obtape.h"
#include "platform/text/krtext.h"

using namespace ax;

namespace {

const struct TapeDetailsRegistration {
    TapeDetailsRegistration() {
        AxLvwRegisterUsage(21, [](CAxLvw* control, int) { return new CAxLvwTapeDetails(control); });
    }
} tapeDetailsRegistration;

void tapeDetailsArrived(uintptr_t context, CObServer*, uint32_t status) {
    axLvwPost(context, reinterpret_cast<void*>(uintptr_t(status)));
}

// Reads four bytes, lowest first, whatever the alignment of `at`. Each byte is widened before its
// shift, so a top byte of 0x80 or more does not overflow a signed int.
uint32_t word(const uint8_t* at) { return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24; }

// A type without a case, such as 1 or 10, gives an empty string, which axTapeDetailCells also
// takes as its cue to blank the tape number.
QString queueText(uint32_t type) {
    switch (type) {
    case 0: return axString(229);
    case 2: return axString(181);
    case 3: return axString(230);
    case 4: return axString(231);
    case 5: return axString(232);
    case 6: return axString(233);
    case 7: return axString(250);
    case 8: return axString(249);
    case 9: return axString(182);
    case 12: return axString(235);
    case 13: return axString(257);
    case 14: return axString(258);
    default: return QString("");
    }
}

bool hasObjects(uint32_t type) { return (type >= 3 && type <= 8) || type == 13 || type == 14; }

} // namespace

namespace ax {

QString axTapeSystemText(uint32_t status) {
    switch (status) {
    case 1: return axString(223);
    case 2: return axString(222);
    case 3: return axString(221);
    default: return QString("");
    }
}

QStringList axTapeDetailCells(const CObTapeDetail& detail) {
    const uint8_t* item = detail.m_Item;
    // The signed 16-bit cast makes the bytes FF FF read as -1, which gets a text of its own below;
    // unsigned, it would show as 65535.
    const int16_t tapeId = int16_t(uint16_t(item[4] | item[5] << 8));
    const uint32_t type = word(item + 12);
    QStringList cells(8);
    cells[0] = tapeId == -1 ? axString(251) : QString::number(tapeId);
    if (detail.m_pLibrary) {
        const auto& name = detail.m_pLibrary->m_Record.Name;
        cells[1] = QString::fromUtf16(name, qsizetype(kr::u16nlen(name, std::size(name))));
        if (cells[1].isEmpty())
            cells[1] = axString(220);
    }
    cells[2] = queueText(type);
    if (type == 0 || type == 12 || cells[2].isEmpty())
        cells[0] = QString("");
    switch (word(item + 16)) {
    case 0: cells[3] = axString(245); break;
    case 1: cells[3] = axString(246); break;
    case 2: cells[3] = axString(247); break;
    default: cells[3] = QString(""); break;
    }
    if (hasObjects(type)) {
        cells[4] = QString::number(int32_t(word(item + 20)));
        cells[5] = axSpanText(int32_t(word(item + 24)));
    }
    if (const auto& rs = detail.m_pRunningStatus) {
        const uint8_t* r = rs->data();
        if (!detail.m_ObjectName.empty()) {
            const uint32_t action = word(r + 8);
            const QString verb = action == 0 ? axString(237) : action == 1 ? axString(238)
                                 : action == 2 ? axString(239) : QString();
            cells[6] = verb + u' ' + axQ(detail.m_ObjectName);
        }
        // The bytes from 16 on have two readings, and the word at 12 picks one, so it must be
        // tested first. With a total of 3000 there, r[16] is 0xB8, and testing that byte first
        // would take the total for the policy flag.
        if (word(r + 12) == 1)
            cells[7] = axFormat(241, {axCapacityText(word(r + 4)), axCapacityText(word(r + 16))});
        else if (r[16] != 0)
            cells[7] = axFormat(240, {axQ(detail.m_PolicyName), QString::number(word(r + 24)),
                                      QString::number(word(r + 28))});
        else
            cells[7] = QString("");
    }
    return cells;
}

} // namespace ax

CAxLvwTapeDetails::~CAxLvwTapeDetails() { unregister(); }

void CAxLvwTapeDetails::unregister() { axLvwPostForget(control()); }

void CAxLvwTapeDetails::InsertColumns() {
    insertReportColumns({{130, 50}, {224, 100}, {40, 120}, {15, 60}, {226, 70}, {227, 110}, {228, 150}, {228, 150}},
                        false);
}

void CAxLvwTapeDetails::Fill(int) {
    CAxLvw* lvw = control();
    if (!lvw->UserMode() || axSwitch("-demo") || !server_)
        return;
    axCatch(lvw, [&] {
        checkLibraries();
        // Each notification causes a refill, so the server is remembered to register once, and
        // again only when the context has changed. It is stored after the call, so a registration
        // that throws is tried again by the next fill.
        if (registered_ != server_) {
            server_->LibSetNotifyTapeDetails(tapeDetailsArrived, axLvwPostTarget(lvw));
            registered_ = server_;
        }
        if (!notified_) {
            const int row = lvw->InsertRow(0, QString(), 0, nullptr);
            if (row >= 0)
                lvw->SetRowText(row, 6, axString(78));
            return;
        }
        std::vector<CObTapeDetail> details;
        server_->GetLibTapeDetails(details);
        int row = 0;
        for (const CObTapeDetail& detail : details)
            if (addRow(row, axTapeDetailCells(detail), nullptr) < 0)
                break;
        axFire(lvw, 3, {0.0, 0, 0.0, axTapeSystemText(status_)});
    });
}

intptr_t CAxLvwTapeDetails::OnNotify(uint32_t, void* data) {
    // Both fields are set before Refill because Fill reads them: the flag to leave the waiting row
    // behind, the status for its event.
    notified_ = true;
    status_ = uint32_t(reinterpret_cast<uintptr_t>(data));
    control()->Refill();
    return 1;
}
