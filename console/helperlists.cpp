/*
 * Passes the calls on to frmHelper's list controls, unless a replacement has been installed
 * through SetHelperLists. KRPO serves both policies and scripts, so PolicyCount, Policy and
 * FindPolicy answer from whichever of the two it was last switched to.
 */
#include "console/helperlists.h"

#include <QVariantList>

#include "ax/axlvw.h"
#include "console/frmhelper.h"

namespace {

CHelperLists realLists;
CHelperLists* current = nullptr;
constexpr short kPairs = 3;
constexpr short kPolicies = 4;
constexpr short kScripts = 23;
constexpr short kFiles = 8;

}  // namespace

int CHelperLists::ServerCount() { return frmHelper::Get().KRTS->ItemCount(); }

int CHelperLists::FindServer(const QString& name) { return frmHelper::Get().KRTS->FindItem(name); }

QObject* CHelperLists::Server(int index) { return frmHelper::Get().KRTS->Item(index); }

// The pair and policy lists take their usages on first use.
void CHelperLists::SetPairContext(QObject* target) {
    CAxLvw* list = frmHelper::Get().KRPP;
    if (list->Usage() != kPairs) list->setUsage(kPairs);
    list->setContext(target);
}

int CHelperLists::PairCount() { return frmHelper::Get().KRPP->ItemCount(); }

QObject* CHelperLists::Pair(int index) { return frmHelper::Get().KRPP->Item(index); }

void CHelperLists::SetPolicyContext(QObject* pair) {
    CAxLvw* list = frmHelper::Get().KRPO;
    // ListScripts may have left this control on scripts, so the usage is checked on every call and
    // not just the first.
    if (list->Usage() != kPolicies) list->setUsage(kPolicies);
    list->setContext(pair);
}

int CHelperLists::PolicyCount() { return frmHelper::Get().KRPO->ItemCount(); }

QObject* CHelperLists::Policy(int index) { return frmHelper::Get().KRPO->Item(index); }

void CHelperLists::ListScripts(QObject* server) {
    QVariantList widths{-1};
    for (int i = 1; i <= 10; ++i) widths << 0;
    frmHelper::Get().KRPO->SetUsageContextAndColumnWidths(kScripts, server, widths);
}

int CHelperLists::FindPolicy(const QString& name) { return frmHelper::Get().KRPO->FindItem(name); }

// Only the usage goes back; the pair is named by the next SetPolicyContext.
void CHelperLists::EndScripts() { frmHelper::Get().KRPO->setUsage(kPolicies); }

int32_t CHelperLists::ListPath(QObject* server, const QString& path) {
    CAxLvw* list = frmHelper::Get().KRPath;
    if (list->Usage() != kFiles) list->setUsage(kFiles);
    // The old path is emptied before the server changes, so that it is not applied to the new one.
    // LastError is zeroed just before the new path is set, so the answer is not left over from an
    // earlier listing.
    list->setPath(QString());
    list->setContext(server);
    list->setLastError(0);
    list->setPath(path);
    return list->LastError();
}

int CHelperLists::PathCount() { return frmHelper::Get().KRPath->ItemCount(); }

int16_t CHelperLists::PathIcon(int index) { return frmHelper::Get().KRPath->GetIcon(index); }

CHelperLists& HelperLists() { return current ? *current : realLists; }

// Keeps only the pointer, so the lists must outlive their use here; null brings realLists back.
void SetHelperLists(CHelperLists* lists) { current = lists; }
