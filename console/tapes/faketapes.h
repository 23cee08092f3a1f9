// Storage servers with tape libraries, read late bound as the console's
// windows read the control library's server objects: the libraries'
// state, the tape-action list with its selection, and the rotation
// settings kept in the server's own record form (the settings object
// handed out is the control library's real one). Every call that changes
// something on a server is recorded, in order.
#pragma once

#include <QObject>

#include <algorithm>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <vector>

#include "ax/axtape.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "ob/obtape.h"

namespace faketapes {

// One tape to insert or remove. Execute sets executed and changes nothing else in the state.
struct Action {
    int type = 2;  // 1 insert, 2 remove
    QString label;
    int tapeType = 1;
    bool selected = true;
    bool executed = false;
};

// Everything a fake server will answer. The defaults describe a connected server with one library
// whose requests succeed, so a test sets only what differs.
struct State {
    bool connected = true;
    bool connects = true;  // a Connect succeeds
    int libraries = 1;
    bool pending = false;
    bool paused = false;
    bool openOK = true;
    bool pauses = true;  // a pause request succeeds
    int recovery = 1;
    QString offsite;
    int empties = 0;
    bool unmounted = false;
    bool removeOffsite = false;
    std::vector<Action> asked;    // the actions the server has pending
    std::vector<Action> inSlots;  // the tapes a full list offers to remove
    // Rebuilt from asked and inSlots by each NumTapeActions call; TapeAction objects point into it
    // by index.
    std::vector<Action> list;     // the server object's list
    KRpmmsRotationInfoStruct legacy{}, offsiteBin{};
    uint32_t options = 0;
    bool rotationReadFails = false, rotationWriteFails = false;
    int rotationWrites = 0;
};

// The one place where state lives. Server, TapeAction and Lists hold a reference to it, so it must
// outlive them all.
struct World {
    std::map<QString, State> servers;
    QStringList names;  // the hidden server list, in order
    QStringList calls;
};

// A view of one entry in a server's list, without a copy: selecting or executing through it
// changes the World.
class TapeAction : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Details READ Details)
    Q_PROPERTY(QString SummaryInfo READ SummaryInfo)
    Q_PROPERTY(QString Label READ Label)
    Q_PROPERTY(int ActionType READ ActionType)
    Q_PROPERTY(int TapeType READ TapeType)
    Q_PROPERTY(QString Item READ Item)
    Q_PROPERTY(bool Selected READ Selected WRITE setSelected)
public:
    TapeAction(World& w, QString server, size_t i) : w_(w), server_(std::move(server)), i_(i) {}
    QString Details() const { return verb() + QStringLiteral(" tape ") + a().label + QStringLiteral(" in slot ") + QString::number(i_); }
    QString SummaryInfo() const { return verb() + u' ' + a().label; }
    QString Label() const { return a().label; }
    int ActionType() const { return a().type; }
    int TapeType() const { return a().tapeType; }
    QString Item() const { return verb() + u' ' + a().label; }
    bool Selected() const { return a().selected; }
    void setSelected(bool v) { a().selected = v; }
    Q_INVOKABLE void Execute() {
        w_.calls << QStringLiteral("Execute %1 %2").arg(verb(), a().label);
        a().executed = true;
    }

private:
    // Any type other than 1 reads as "Remove".
    QString verb() const { return a().type == 1 ? QStringLiteral("Insert") : QStringLiteral("Remove"); }
    // Looked up anew on each use. After FixTapeActions the same object may therefore stand for
    // another action, and after DeleteTapeActions at() throws std::out_of_range.
    Action& a() const { return w_.servers[server_].list.at(i_); }
    World& w_;
    QString server_;
    size_t i_;
};

// Holds just a name and finds its state in the World, so several objects for one server agree with
// each other. HasTriedToConnect reports the connected flag itself.
class Server : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name)
    Q_PROPERTY(bool IsConnected READ IsConnected)
    Q_PROPERTY(bool HasTriedToConnect READ IsConnected)
    Q_PROPERTY(bool IsDiscovered READ IsDiscovered)
    Q_PROPERTY(int DatasetRecoveryState READ DatasetRecoveryState)
    Q_PROPERTY(int NumberOfLibraries READ NumberOfLibraries)
    Q_PROPERTY(int NumEmptySlots READ NumEmptySlots)
    Q_PROPERTY(bool LibrariesHaveActionPending READ LibrariesHaveActionPending)
    Q_PROPERTY(bool LibrariesArePaused READ LibrariesArePaused)
    Q_PROPERTY(bool RemoveOffsite READ RemoveOffsite WRITE setRemoveOffsite)
    Q_PROPERTY(QString OffsiteTapeStatus READ OffsiteTapeStatus)
    Q_PROPERTY(bool AnyUnmountedActiveTapes READ AnyUnmountedActiveTapes)
    Q_PROPERTY(QObject* RotationInfo READ RotationInfo WRITE setRotationInfo)
public:
    Server(World& w, QString name) : w_(w), name_(std::move(name)) {}
    // The map creates a default State for a name it does not know, so a listed server needs no
    // entry of its own.
    State& s() const { return w_.servers[name_]; }
    QString Name() const { return name_; }
    bool IsConnected() const { return s().connected; }
    bool IsDiscovered() const { return true; }
    int DatasetRecoveryState() const { return s().recovery; }
    int NumberOfLibraries() const { return s().libraries; }
    int NumEmptySlots() const { return s().empties; }
    bool LibrariesHaveActionPending() const { return s().pending; }
    bool LibrariesArePaused() const { return s().paused; }
    bool RemoveOffsite() const { return s().removeOffsite; }
    void setRemoveOffsite(bool v) { s().removeOffsite = v; }
    QString OffsiteTapeStatus() const { return s().offsite; }
    bool AnyUnmountedActiveTapes() const { return s().unmounted; }
    Q_INVOKABLE void Connect() {
        w_.calls << QStringLiteral("Connect ") + name_;
        // Failure is told only through the global flag. It is not cleared here on success, so
        // callers clear it before they ask.
        if (s().connects) s().connected = true;
        else Holdfast::RPCErrorSeen = true;
    }
    Q_INVOKABLE bool OpenLibraries() {
        w_.calls << QStringLiteral("OpenLibraries ") + name_;
        return s().openOK;
    }
    Q_INVOKABLE void CloseLibraries() { w_.calls << QStringLiteral("CloseLibraries ") + name_; }
    // The server answers at once, as the root control's events would.
    Q_INVOKABLE void PauseLibraries() {
        w_.calls << QStringLiteral("PauseLibraries ") + name_;
        // A refused pause is recorded but changes neither the state nor the global flag.
        if (!s().pauses) return;
        s().paused = true;
        Holdfast::gLibrariesArePaused = true;
    }
    Q_INVOKABLE void ResumeLibraries() {
        w_.calls << QStringLiteral("ResumeLibraries ") + name_;
        s().paused = false;
        Holdfast::gLibrariesArePaused = false;
    }
    Q_INVOKABLE int NumTapeActions(bool OLMs) {
        // Starts over from the pending actions, which drops earlier selections and executed marks.
        // With two pending and three tapes in slots the result is 5 when OLMs is true and 2
        // otherwise.
        s().list = s().asked;
        if (OLMs)
            for (Action a : s().inSlots) {
                // The loop works on a copy, so inSlots keeps its own selected value while the
                // listed tape starts unselected.
                a.selected = false;
                s().list.push_back(a);
            }
        return int(s().list.size());
    }
    Q_INVOKABLE QObject* TapeAction(short Index) {
        // The index counts from 0, and one outside the list gives null. Each call makes a new
        // object without a parent. The class name needs its namespace because this method hides
        // it.
        return Index >= 0 && size_t(Index) < s().list.size() ? new faketapes::TapeAction(w_, name_, size_t(Index)) : nullptr;
    }
    // Removals before insertions, as the server sorts its list.
    Q_INVOKABLE void FixTapeActions() {
        w_.calls << QStringLiteral("FixTapeActions ") + name_;
        // Removals are type 2, so the higher type goes first. The stable sort keeps the order
        // within a type: types 1, 2, 1, 2 become 2, 2, 1, 1.
        std::stable_sort(s().list.begin(), s().list.end(), [](const Action& a, const Action& b) { return a.type > b.type; });
    }
    Q_INVOKABLE void DeleteTapeActions() {
        w_.calls << QStringLiteral("DeleteTapeActions ") + name_;
        s().list.clear();
    }
    QObject* RotationInfo() const {
        if (s().rotationReadFails) {
            Holdfast::RPCErrorSeen = true;
            return nullptr;
        }
        // The settings object gets copies, so edits to it reach the server's state only when it is
        // assigned back through setRotationInfo.
        auto offsite = std::make_unique<CObRotationInfo>();
        auto legacy = std::make_unique<CObRotationInfo>();
        offsite->m_Info = s().offsiteBin;
        legacy->m_Info = s().legacy;
        return new CAxRotationInfo(std::move(offsite), std::move(legacy), s().options);
    }
    void setRotationInfo(QObject* info) {
        w_.calls << QStringLiteral("RotationInfo ") + name_;
        auto* r = qobject_cast<CAxRotationInfo*>(info);
        // An object of another class, or null, is recorded as a call but otherwise ignored,
        // without raising the error flag.
        if (!r) return;
        // A failing write leaves the stored settings and the write count as they were.
        if (s().rotationWriteFails) {
            Holdfast::RPCErrorSeen = true;
            return;
        }
        ++s().rotationWrites;
        s().offsiteBin = r->offsite()->m_Info;
        s().legacy = r->legacy()->m_Info;
        s().options = r->options();
    }

private:
    World& w_;
    QString name_;
};

// The hidden server list over the World's names. An index is a place in names, and that order
// decides which server it means.
class Lists : public CHelperLists {
public:
    explicit Lists(World& w) : w_(w) {}
    int ServerCount() override { return int(w_.names.size()); }
    // Ignores case and returns the first match, or -1 when there is none.
    int FindServer(const QString& name) override {
        for (int i = 0; i < w_.names.size(); ++i)
            if (w_.names[i].compare(name, Qt::CaseInsensitive) == 0) return i;
        return -1;
    }
    QObject* Server(int index) override {
        // Makes a new object without a parent each time; what it reports is shared through the
        // World.
        return index >= 0 && index < w_.names.size() ? new faketapes::Server(w_, w_.names[index]) : nullptr;
    }

private:
    World& w_;
};

}  // namespace faketapes
