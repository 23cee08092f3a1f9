#include "console/helperlists.h"

#include "ax/axlvw.h"
#include "console/frmhelper.h"

namespace {

CHelperLists realLists;
CHelperLists* current = nullptr;
constexpr short kPairs = 3;
constexpr short kPolicies = 4;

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
    if (list->Usage() != kPolicies) list->setUsage(kPolicies);
    list->setContext(pair);
}

int CHelperLists::PolicyCount() { return frmHelper::Get().KRPO->ItemCount(); }

QObject* CHelperLists::Policy(int index) { return frmHelper::Get().KRPO->Item(index); }

int CHelperLists::FindPolicy(const QString& name) { return frmHelper::Get().KRPO->FindItem(name); }

CHelperLists& HelperLists() { return current ? *current : realLists; }

void SetHelperLists(CHelperLists* lists) { current = lists; }
