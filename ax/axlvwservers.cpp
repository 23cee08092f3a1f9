/*
 * Fills the list with the known servers, or with fixed sample rows outside user mode or under
 * "-demo". A row carries a bare server pointer that the list does not own, and sample rows carry
 * null, for which MakeItemObject gives no object. Filling the real list also sets the pair-change
 * callback on the servers shown, if there is one.
 */
#include "axlvwservers.h"

#include <mutex>

#include "axlvw.h"
#include "axserver.h"
#include "axstate.h"
#include "ob/obiter.h"

namespace {

QString displayName(const CObServer* s) { return QString::fromStdU16String(s->m_DisplayName); }

const struct Registration {
    Registration() {
        for (int usage : {0, 1, 2})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int) { return new CAxLvwServers(control); });
    }
} registration;

} // namespace

void CAxLvwServers::SetContext(QObject* context) {
    auto* server = qobject_cast<CAxServer*>(context);
    // Null or an object of another class clears the context, and then no server is left out of the
    // list.
    context_ = server ? server->server() : nullptr;
}

QObject* CAxLvwServers::GetContext() { return context_ ? new CAxServer(context_, displayName(context_)) : nullptr; }

void CAxLvwServers::InsertColumns() {
    // Small icons, one selection always shown, sorted by name, arranged.
    const uint32_t keep = control()->ListStyle() & ~uint32_t(CAxLvw::kViewMask | 0x0C00);
    control()->SetListStyle(keep | CAxLvw::kSmallIcon | CAxLvw::kSingleSel | CAxLvw::kShowSelAlways |
                            CAxLvw::kSortAscending | CAxLvw::kAutoArrange);
}

void CAxLvwServers::Fill(int usage) {
    CAxLvw* lvw = control();
    if (lvw->UserMode() && !ax::axSwitch("-demo")) {
        CObServerIterator* servers = ax::axServerIterator();
        if (!servers)
            return;
        const bool noForeign = ax::axSwitch("-noforeign");
        const ax::AxPairChanged pairChanged = ax::axPairChangedCallback();
        void* find = servers->SVFindOpen(0);
        int row = 0;
        while (CObServer* s = servers->SVFindNext(find)) {
            // A skipped server does not advance row, so the insert positions stay without gaps.
            if (s == context_ || (noForeign && !s->m_bListed && !s->m_bDiscovered))
                continue;
            // A failed insert leaves the loop by break and not by return, so that the search is
            // still closed below.
            if (lvw->InsertRow(row, displayName(s), 0, s) < 0)
                break;
            ++row;
            if (pairChanged) {
                // The notification thread reads it under the server's lock.
                std::lock_guard lock(s->m_pInfo->lock);
                // Callback and context word change under one lock, so a reader holding it cannot
                // see one without the other.
                s->m_pfnPairNotify = pairChanged;
                s->m_PairNotifyContext = 0;
            }
        }
        servers->SVFindClose(find);
        return;
    }
    int row = 0;
    // Usage 0 shows the first pair of samples, usage 1 the second, and usage 2 both.
    if (usage != 1)
        for (const char* name : {"Rumbold1", "RUMBOLD_2"})
            lvw->InsertRow(row++, QString::fromLatin1(name), 0, nullptr);
    row = 0;
    if (usage != 0)
        for (const char* name : {"Corporate1", "Corporate2"})
            lvw->InsertRow(row++, QString::fromLatin1(name), 1, nullptr);
}

QObject* CAxLvwServers::MakeItemObject(const AxLvwRow& row) {
    if (!row.object)
        return nullptr;
    auto* s = static_cast<CObServer*>(row.object);
    auto* item = new CAxServer(s, displayName(s));
    item->setOwnerList(control());
    return item;
}
