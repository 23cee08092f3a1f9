/*
 * Fills a small-icon list with platform pairs or destination servers. A static object registers
 * the class for its two usages; after that, SetContext supplies the server, Fill walks that
 * server's finds, and MakeItemObject wraps the pair stored with a row. Rows hold borrowed pairs,
 * and finds are closed by a guard object on each way out.
 */
#include "axlvwpairs.h"

#include "axcatch.h"
#include "axlvw.h"
#include "axpair.h"
#include "axserver.h"
#include "ob/obconfig.h"
#include "ob/observer.h"

using namespace ax;

namespace {


// Closes a server's pair or destination find however the walk ends.
template <void (CObServer::*Close)(void*)>
struct PairsFind {
    // The guard is filled with the server first and the open handle second; Close must be the call
    // that matches the open used.
    CObServer* server;
    void* handle;
    ~PairsFind() { (server->*Close)(handle); }
};

const struct PairsRegistration {
    PairsRegistration() {
        for (int usage : {3, 13})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int) { return new CAxLvwPairs(control); });
    }
} pairsRegistration;

} // namespace

namespace ax {

CObPlatformPair* axFindPairBySource(CObServer* context, CObServer* source) {
    PairsFind<&CObServer::PPFindClose> find{context, context->PPFindOpen()};
    // Returning from inside the loop still closes the find, through the guard.
    while (CObPlatformPair* pair = context->PPFindNext(find.handle))
        if (pair->m_pSource == source)
            return pair;
    return nullptr;
}

} // namespace ax

void CAxLvwPairs::SetContext(QObject* context) {
    auto* server = qobject_cast<CAxServer*>(context);
    context_ = server ? server->server() : nullptr;
}

QObject* CAxLvwPairs::GetContext() { return context_ ? new CAxServer(context_, axServerName(context_)) : nullptr; }

void CAxLvwPairs::InsertColumns() {
    // Small icons, arranged; the view type and alignment bits are replaced.
    const uint32_t keep = control()->ListStyle() & ~uint32_t(CAxLvw::kViewMask | 0x0C00);
    control()->SetListStyle(keep | CAxLvw::kSmallIcon | CAxLvw::kAutoArrange);
}

void CAxLvwPairs::Fill(int usage) {
    CAxLvw* lvw = control();
    if (!lvw->UserMode() || axSwitch("-demo")) {
        // Sample rows carry no object, so MakeItemObject gives null for them.
        int row = 0;
        for (const char* name : {"Corporate1", "Corporate2", "Engineering1"})
            lvw->InsertRow(row++, QString::fromLatin1(name), 1, nullptr);
        return;
    }
    // The fill never connects: a server that is not connected lists nothing.
    if (!context_ || !context_->IsConnected())
        return;
    axCatch(lvw, [&] { fillPairs(usage); });
}

void CAxLvwPairs::fillPairs(int usage) {
    CAxLvw* lvw = control();
    int row = 0;
    if (usage == 3) {
        PairsFind<&CObServer::PPFindClose> find{context_, context_->PPFindOpen()};
        // A negative result from InsertRow ends the fill, and the rows already added stay.
        while (CObPlatformPair* pair = context_->PPFindNext(find.handle))
            if (lvw->InsertRow(row++, axServerName(pair->m_pSource), 1, pair) < 0)
                return;
        return;
    }
    const bool always = lvw->Path() == QStringLiteral("special");
    PairsFind<&CObServer::DSFindClose> find{context_, context_->DSFindOpen()};
    while (CObServer* ds = context_->DSFindNext(find.handle)) {
        // The condition groups as (always || connected) ? search : null. A destination that is not
        // connected is thus listed without a pair and not queried, unless the path is "special".
        CObPlatformPair* pair = always || ds->IsConnected() ? axFindPairBySource(ds, context_) : nullptr;
        if (lvw->InsertRow(row++, axServerName(ds), 1, pair) < 0)
            return;
    }
}

QObject* CAxLvwPairs::MakeItemObject(const AxLvwRow& row) {
    if (!row.object)
        return nullptr;
    auto* item = new CAxPlatformPair(static_cast<CObPlatformPair*>(row.object), row.text);
    item->setOwnerList(control());
    return item;
}
