// The members of _DAxTvw as the console calls them.
#include <QTreeWidget>

#include <cmath>
#include <limits>

#include "axdispatch.h"
#include "axdraw.h"
#include "axserver.h"
#include "axstate.h"
#include "axpair.h"
#include "axtvw.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/observer.h"


namespace {



} // namespace

// Unlike the setters for the date, the deleted flag and the server name, this one leaves modified_
// alone.
void CAxTvw::setPath(const QString& path) {
    path_ = path;
    rebuild();
}

// asOfDate_ keeps the date as given, while asOf_ holds the seconds that fillHoldfast passes to
// HXScanOpen. It falls back to -1 when the date is -1, not finite, of magnitude 3.0e6 or more, or
// converts outside 0 to 2147483647. The upper limit also lets asOf_ survive the cast to a 32-bit
// long.
void CAxTvw::setAsOfTime(double date) {
    asOfDate_ = date;
    int64_t seconds = -1;
    if (date != -1.0 && std::isfinite(date) && std::fabs(date) < 3.0e6) {
        const int64_t t = ax::axTimeFromDate(date);
        if (t >= 0 && t <= std::numeric_limits<int32_t>::max())
            seconds = t;
    }
    // Set before rebuild(), so that a Holdfast scan started from there sees the new time.
    asOf_ = seconds;
    rebuild();
    modified_ = true;
}

void CAxTvw::setShowDeleted(bool show) {
    showDeleted_ = show;
    rebuild();
    modified_ = true;
}

// No rebuild here: fillHoldfast puts the name in front of the path at its next scan, and nodes
// already in the tree stay.
void CAxTvw::setServerName(const QString& name) {
    serverName_ = name;
    modified_ = true;
}

QObject* CAxTvw::Server() const { return server_ ? new CAxServer(server_, ax::axServerName(server_)) : nullptr; }

// An object that is not a CAxServer, null included, clears server_ but keeps path_. A wrapper
// without a server still supplies its name as the path.
void CAxTvw::setServer(QObject* object) {
    auto* server = qobject_cast<CAxServer*>(object);
    server_ = server ? server->server() : nullptr;
    if (server)
        path_ = server_ ? ax::axServerName(server_) : server->name();
    rebuild();
}

void CAxTvw::SetServerObject(CObServer* server) {
    server_ = server;
    if (server)
        path_ = ax::axServerName(server);
    rebuild();
}

QObject* CAxTvw::PP() const {
    if (pair_)
        return new CAxPlatformPair(pair_);
    return nullptr;
}

void CAxTvw::setPP(QObject* object) {
    CObPlatformPair* pair = nullptr;
    if (auto* p = qobject_cast<CAxPlatformPair*>(object))
        pair = p->pair();
    SetPairObject(pair);
}

// A pair with a source also replaces server_ and path_. Clearing the pair leaves both as they
// were. While pair_ is set, fillServer adds no file system suffix to volume names.
void CAxTvw::SetPairObject(CObPlatformPair* pair) {
    pair_ = pair;
    if (pair && pair->m_pSource) {
        server_ = pair->m_pSource;
        path_ = ax::axServerName(server_);
    }
    rebuild();
}

QObject* CAxTvw::HXServer() const { return hxServer_ ? new CAxServer(hxServer_, ax::axServerName(hxServer_)) : nullptr; }

void CAxTvw::setHXServer(QObject* object) {
    auto* server = qobject_cast<CAxServer*>(object);
    SetHoldfastServerObject(server ? server->server() : nullptr);
}

// A non-null server here takes precedence over server_ in fillChildren; only the local tree comes
// before it.
void CAxTvw::SetHoldfastServerObject(CObServer* server) {
    hxServer_ = server;
    rebuild();
    modified_ = true;
}

QString CAxTvw::NodePath() const { return current_ ? NodePathOf(current_) : QString(); }

// A server or pair root keeps its object apart from the data word: it
// gives 0 here.
short CAxTvw::NodeInfo() const { return current_ ? short(NodeWord(current_) & 0xFFFF) : 0; }

// Looks one level down only, below current_ or among the roots, and compares full paths exactly. A
// deep node is therefore reached by one call per level.
void CAxTvw::Select(const QString& path) {
    const int count = current_ ? current_->childCount() : tree_->topLevelItemCount();
    QTreeWidgetItem* found = nullptr;
    for (int i = 0; i < count && !found; ++i) {
        QTreeWidgetItem* node = current_ ? current_->child(i) : tree_->topLevelItem(i);
        // A placeholder would read as its parent's path.
        if (!IsPlaceholder(node) && NodePathOf(node) == path)
            found = node;
    }
    // Without a match this becomes null, so the next Select starts at the roots again.
    current_ = found;
    if (found) {
        tree_->scrollToItem(found);
        tree_->setCurrentItem(found);
        // setCurrentItem emits currentItemChanged, whose handlers may move current_; this
        // assignment makes the found node final.
        current_ = found;
    }
}

// The server forest: a root for every server the application knows.
void CAxTvw::Refresh() {
    clearNodes();
    if (ax::axSwitch("-demo")) {
        fillLocal(nullptr, QString());
        return;
    }
    CObServerIterator* servers = ax::axServerIterator();
    if (!servers)
        return;
    // Declared outside the try so that the scan can be closed after an exception; it stays null if
    // opening threw.
    void* find = nullptr;
    try {
        find = servers->SVFindOpen(0);
        while (CObServer* s = servers->SVFindNext(find))
            addNode(nullptr, ax::axServerName(s), kServer, kServer, 0, s);
    } catch (const CObException& e) {
        ax::axReportError(nullptr, int32_t(e.GetErrorCode()), QString::fromStdU16String(e.GetErrorMessage()));
    } catch (const std::exception&) {
    }
    if (find)
        servers->SVFindClose(find);
}

unsigned int CAxTvw::BackColor() const { return ax::axOleColour(tree_->palette().color(QPalette::Base)); }

void CAxTvw::setBackColor(unsigned int colour) {
    QPalette p = tree_->palette();
    p.setColor(QPalette::Base, ax::axColour(colour));
    tree_->setPalette(p);
}

unsigned int CAxTvw::ForeColor() const { return ax::axOleColour(tree_->palette().color(QPalette::Text)); }

void CAxTvw::setForeColor(unsigned int colour) {
    QPalette p = tree_->palette();
    p.setColor(QPalette::Text, ax::axColour(colour));
    tree_->setPalette(p);
}

// The mask drops the sign bit, so the result is never negative: 0x80000001 gives 1.
int CAxTvw::hWnd() const { return int(quintptr(effectiveWinId()) & 0x7FFFFFFF); }
