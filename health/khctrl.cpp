/*
 * Routes numbered calls to methods of a control object and implements the control that stands
 * behind them. The setter members only store indexes, flags and a size; a later run call packs
 * these into the parameter block of the tape test. A run call with -1 starts a worker thread for
 * the report instead, and the log name, guarded by a mutex, tells pollers when that report is
 * complete. Members that list libraries, drives or slots, or start the test, first bring up the
 * tape-library layer.
 */
#include "health/khctrl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaMethod>

#include <array>
#include <limits>

#include "health/khlib.h"
#include "health/krhlth.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace {

// The name strings are matched against the object's meta-object at call time, so renaming a member
// without changing its row makes the call fail at run time, not at compile time.
constexpr std::array<KhDispatchEntry, 13> kMembers{{
    {khctrlDrive, "khctrlDrive", khPropertyPut, 1},
    {khctrlFlags, "khctrlFlags", khPropertyPut, 1},
    {khctrlLibraryList, "khctrlLibraryList", khMethod, 0},
    {khctrlLibrary, "khctrlLibrary", khPropertyPut, 1},
    {khctrlLogFileName, "khctrlLogFileName", khMethod, 0},
    {khctrlMBToWrite, "khctrlMBToWrite", khPropertyPut, 1},
    {khctrlSlot, "khctrlSlot", khPropertyPut, 1},
    {khctrlTapeInfo, "khctrlTapeInfo", khMethod, 0},
    {khctrlUserChoice, "khctrlUserChoice", khMethod, 1},
    {khctrlTestStatus, "khctrlTestStatus", khMethod, 2},
    {khctrlRun, "khctrlRun", khMethod, 1},
    {khctrlDriveList, "khctrlDriveList", khMethod, 1},
    {khctrlSlotList, "khctrlSlotList", khMethod, 1},
}};

// The flags of the report's tape-library layer as the report itself
// opens it, at the quietest level.
constexpr uint32_t kLibraryInitFlags = 0x8000001B;

QString fromU16(const char16_t* text) { return text ? QString::fromUtf16(text) : QString(); }

// Keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535, while text that is not a number
// becomes 0.
uint32_t indexOf(const QVariant& v) { return static_cast<uint16_t>(v.toInt()); }

}  // namespace

const KhDispatchEntry* khDispatchFind(int dispid) {
    for (const KhDispatchEntry& e : kMembers)
        if (e.dispid == dispid) return &e;
    return nullptr;
}

bool khDispatch(QObject* control, int dispid, int kind, QVariantList& args, QVariant* result, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const KhDispatchEntry* e = khDispatchFind(dispid);
    if (!control) return fail(QStringLiteral("there is no health-check control"));
    if (!e) return fail(QStringLiteral("unknown dispatch identity %1").arg(dispid));
    // Kinds are bits, so a row could allow several; one shared bit is enough to pass.
    if (!(e->kind & kind)) return fail(QStringLiteral("%1 cannot be called that way").arg(e->name));
    // The members read args[0] and args[1] without checking the size, so they rely on this test.
    if (args.size() != e->argc)
        return fail(QStringLiteral("%1 takes %2 arguments, not %3").arg(e->name).arg(e->argc).arg(args.size()));
    const QMetaObject* meta = control->metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.name() != e->name || m.parameterCount() != 1 || m.returnMetaType() != QMetaType::fromType<QVariant>())
            continue;
        QVariant answer;
        // Slot 0 receives the return value and the arguments follow. Passing the address of the
        // caller's list is what lets khctrlTestStatus write its answers back.
        void* argv[] = {&answer, &args};
        QMetaObject::metacall(control, QMetaObject::InvokeMetaMethod, i, argv);
        if (result) *result = answer;
        return true;
    }
    return fail(QStringLiteral("the control has no member %1").arg(e->name));
}

std::unique_ptr<QObject> khCreateObject(const QString& progId) {
    if (progId == QLatin1String(khctrlProgId)) return std::make_unique<Khctrl>();
    return nullptr;
}

Khctrl::Khctrl() { setObjectName(QStringLiteral("krHealth")); }

Khctrl::~Khctrl() {
    // The worker uses this object's mutex and log name, and destroying a joinable std::thread ends
    // the program, so destruction waits for the report.
    if (report_.joinable()) report_.join();
}

uint32_t Khctrl::MegabytesOf(const QString& text) {
    uint64_t value = 0;
    for (QChar c : text) {
        // Anything but a digit is skipped, so "1,024 MB" gives 1024, but "1.5" gives 15.
        if (c < u'0' || c > u'9') continue;
        value = value * 10 + (c.unicode() - u'0');
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot wrap however long the text is.
        if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

QString Khctrl::LogPath() const { return QString::fromStdString(kr::rootSub("log") + "/krhealth.log"); }

void Khctrl::LibraryInit() {
    if (!initialised_) {
        // Set before the call, so the layer is initialised at most once per control, whatever the
        // result.
        initialised_ = true;
        uint8_t found = 0;
        khlibInit(kLibraryInitFlags, 0, &found);
    }
}

QVariant Khctrl::khctrlDrive(QVariantList& args) {
    drive_ = indexOf(args[0]);
    return {};
}

QVariant Khctrl::khctrlFlags(QVariantList& args) {
    flags_ = args[0].toUInt();
    return {};
}

QVariant Khctrl::khctrlLibrary(QVariantList& args) {
    library_ = indexOf(args[0]);
    return {};
}

QVariant Khctrl::khctrlSlot(QVariantList& args) {
    slot_ = indexOf(args[0]);
    return {};
}

QVariant Khctrl::khctrlMBToWrite(QVariantList& args) {
    // The text box itself or its text.
    QString text = args[0].toString();
    // A plain text yields a null pointer here and keeps the string read above.
    if (auto* box = args[0].value<QObject*>()) text = box->property("text").toString();
    megabytes_ = MegabytesOf(text);
    return {};
}

QVariant Khctrl::khctrlLibraryList(QVariantList&) {
    LibraryInit();
    return fromU16(khlibLibraryListGet());
}

QVariant Khctrl::khctrlDriveList(QVariantList& args) {
    LibraryInit();
    khlibLibraryNode* library = nullptr;
    // An index without a library gives an empty list, not an error.
    if (khlibLibraryFind(indexOf(args[0]), &library) != 0 || !library) return QString();
    khlibDeviceScan(library, nullptr);
    return QString::fromStdU16String(library->driveNames);
}

QVariant Khctrl::khctrlSlotList(QVariantList& args) {
    LibraryInit();
    khlibLibraryNode* library = nullptr;
    if (khlibLibraryFind(indexOf(args[0]), &library) != 0 || !library) return QString();
    // The tapes may have moved since the last look.
    khlibTapeScan(library, nullptr);
    return QString::fromStdU16String(library->tapeNames);
}

QVariant Khctrl::khctrlLogFileName(QVariantList&) {
    // The report thread writes this string, so it is copied under the lock.
    std::lock_guard hold(lock_);
    return logName_;
}

QVariant Khctrl::khctrlTapeInfo(QVariantList&) { return fromU16(khlibTapeInfoGet()); }

QVariant Khctrl::khctrlUserChoice(QVariantList& args) {
    khlibUserChoiceSet(args[0].toInt());
    return {};
}

QVariant Khctrl::khctrlTestStatus(QVariantList& args) {
    int phase = 0, progress = 0;
    uint32_t kilobytes = 0;
    khlibTestStatusGet(&phase, &progress, &kilobytes);
    // The order is progress first, then phase, the reverse of the library call; the kilobyte count
    // is not passed on.
    args[0] = progress;
    args[1] = phase;
    return {};
}

QVariant Khctrl::khctrlRun(QVariantList& args) {
    const int what = args[0].toInt();
    const QString log = LogPath();
    const std::u16string path = log.toStdU16String();
    if (what == -1) {
        {
            std::lock_guard hold(lock_);
            // A joinable thread with an empty name is still writing its report; with a name set,
            // it has finished its work and only needs joining.
            if (report_.joinable() && logName_.isEmpty()) return -1;  // one report at a time
            logName_.clear();
        }
        // Assigning a new thread over a joinable one would end the program.
        if (report_.joinable()) report_.join();
        // The report says what the machine is like: for the operator only.
        const int fd = ::open(kr::toOs(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The mode given to open applies only to a file it creates, so an existing log gets its
        // permissions from fchmod. If the open fails, the report is started all the same.
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            ::close(fd);
        }
        // The path and name are captured by value because the locals are gone once this call
        // returns. The name is set only after krHealthLog returns, so a non-empty name means the
        // report is done.
        report_ = std::thread([this, path, log] {
            krHealthLog(path.c_str());
            std::lock_guard hold(lock_);
            logName_ = log;
        });
        return 0;
    }
    if (what != 0 && what != 1) return -1;
    LibraryInit();
    // Filled by position, so the order must follow the struct: library 0, drive 1, slot 2 and 25
    // MB in advanced mode give {1, 0, 1, 2, 25, flags}.
    const khlibTestParams params{static_cast<uint32_t>(what), library_, drive_, slot_, megabytes_, flags_};
    return khlibTestRun(&params, path.c_str());
}
