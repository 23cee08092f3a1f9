// frmHelper's hidden work lists as the forms read them: the servers the
// console knows (KRTS), the pairs of one target (KRPP) and the policies
// of one pair (KRPO). Every object handed out is new and the caller's.
// Tests put fake servers behind the same calls.
#pragma once

#include <QString>

class QObject;

class CHelperLists {
public:
    virtual ~CHelperLists() = default;
    virtual int ServerCount();
    // The index of the server of that name, -1 when the list has none.
    virtual int FindServer(const QString& name);
    virtual QObject* Server(int index);
    // Sets the target whose pairs the pair list shows (reloading it).
    virtual void SetPairContext(QObject* target);
    virtual int PairCount();
    virtual QObject* Pair(int index);
    // Sets the pair whose policies the policy list shows.
    virtual void SetPolicyContext(QObject* pair);
    virtual int PolicyCount();
    virtual QObject* Policy(int index);
    // The index of the listed policy of that name, letter case ignored;
    // -1 when there is none.
    virtual int FindPolicy(const QString& name);
};

// The lists in use; nullptr goes back to frmHelper's own (the caller
// keeps ownership).
CHelperLists& HelperLists();
void SetHelperLists(CHelperLists* lists);
