// The health-check control: the object through which krhealth runs the
// health report and the tape-library test. The window knows it only by
// its dispatch identities: every call goes through khDispatch, which looks
// the identity up in the member table, checks the kind and the argument
// count and invokes the member by name over the object's meta-object, so a
// test can hand the window any object with members of the same names.
//
// Every member has the form `Q_INVOKABLE QVariant name(QVariantList& args)`;
// a property write passes the value as the one argument, and arguments
// passed by reference are written back into `args`.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

enum KhDispatchKind : int { khMethod = 1, khPropertyGet = 2, khPropertyPut = 4 };

enum KhDispid : int {
    khctrlDrive = 1,
    khctrlFlags = 2,
    khctrlLibraryList = 3,
    khctrlLibrary = 4,
    khctrlLogFileName = 5,
    khctrlMBToWrite = 6,
    khctrlSlot = 7,
    khctrlTapeInfo = 8,
    khctrlUserChoice = 9,
    khctrlTestStatus = 10,
    khctrlRun = 11,
    khctrlDriveList = 12,
    khctrlSlotList = 13,
};

struct KhDispatchEntry {
    int dispid;
    const char* name;
    int kind;
    int argc;
};

// The member of an identity; null for an unknown one.
const KhDispatchEntry* khDispatchFind(int dispid);

// Calls member `dispid` of `control` as `kind`. False, with the reason in
// `error`, when the identity, kind or argument count is wrong or the
// object lacks the member.
bool khDispatch(QObject* control, int dispid, int kind, QVariantList& args, QVariant* result = nullptr,
                QString* error = nullptr);

inline constexpr const char* khctrlProgId = "KHCTRLLib.Khctrl";

// Makes the object registered under a ProgID; null for one not known.
std::unique_ptr<QObject> khCreateObject(const QString& progId);

// The control over libkrhlth. The report runs on a worker thread into
// "krhealth.log" under the root's log folder; the tape-library test runs
// on the library's own thread and appends to the same log.
class Khctrl : public QObject {
    Q_OBJECT
public:
    Khctrl();
    ~Khctrl() override;

    Q_INVOKABLE QVariant khctrlDrive(QVariantList& args);
    Q_INVOKABLE QVariant khctrlFlags(QVariantList& args);
    Q_INVOKABLE QVariant khctrlLibraryList(QVariantList& args);
    Q_INVOKABLE QVariant khctrlLibrary(QVariantList& args);
    Q_INVOKABLE QVariant khctrlLogFileName(QVariantList& args);
    Q_INVOKABLE QVariant khctrlMBToWrite(QVariantList& args);
    Q_INVOKABLE QVariant khctrlSlot(QVariantList& args);
    Q_INVOKABLE QVariant khctrlTapeInfo(QVariantList& args);
    Q_INVOKABLE QVariant khctrlUserChoice(QVariantList& args);
    Q_INVOKABLE QVariant khctrlTestStatus(QVariantList& args);
    Q_INVOKABLE QVariant khctrlRun(QVariantList& args);
    Q_INVOKABLE QVariant khctrlDriveList(QVariantList& args);
    Q_INVOKABLE QVariant khctrlSlotList(QVariantList& args);

    // The decimal digits of a text, as the megabytes to write; 0 when it
    // has none, the largest 32-bit value when they overflow.
    static uint32_t MegabytesOf(const QString& text);

private:
    void LibraryInit();
    QString LogPath() const;

    std::mutex lock_;
    std::thread report_;
    QString logName_;  // empty while a report runs
    bool initialised_ = false;
    uint32_t library_ = 0, drive_ = 0, slot_ = 0, megabytes_ = 0, flags_ = 0;
};
