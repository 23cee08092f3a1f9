// frmHelper's hidden work lists as the forms read them: the servers the
// console knows (KRTS), the pairs of one target (KRPP) and the policies
// of one pair (KRPO). Every object handed out is new and the caller's.
// Tests put fake servers behind the same calls.
#pragma once

#include <QString>

#include <cstdint>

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
    // The scripts of a server in the policy list, the index of a name in
    // it (-1 when absent), and the list back to policies.
    virtual void ListScripts(QObject* server);
    virtual int FindPolicy(const QString& name);
    virtual void EndScripts();
    // Lists a folder of a server in the path list and answers its
    // LastError (0: listed); then the items' icons (2 a directory, 11 a
    // file).
    virtual int32_t ListPath(QObject* server, const QString& path);
    virtual int PathCount();
    virtual int16_t PathIcon(int index);
};

// The lists in use; nullptr goes back to frmHelper's own (the caller
// keeps ownership).
CHelperLists& HelperLists();
void SetHelperLists(CHelperLists* lists);
