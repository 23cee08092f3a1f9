/*
 * Moves rules, job parameters and schedules between the client library's records and the keys of
 * an INI file. AxExportFile holds the path and the current section, and each read or write goes
 * straight to a profile call with both, so a caller sets the section first. The export and import
 * functions mirror each other: a key left out on export is filled by a default on import.
 * Sync-once is the exception, coming back as a cyclic job that does not repeat.
 */
#include "axexportfile.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "axcatch.h"
#include "axdispatch.h"
#include "axstate.h"
#include "axtext.h"
#include "ob/obconfig.h"
#include "ob/observer.h"
#include "platform/profile/krprofile.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace ax {

namespace {

// Seven days of 48 marks, one after another: day 2, counted from 0, fills places 96 to 143.
constexpr uint32_t kMarks = 336;
constexpr uint32_t kDayMarks = 48;
constexpr uint32_t kCommandChars = 260;

enum : uint32_t { kSyncOnce = 1, kDynamic = 2, kCyclic = 3, kScript = 4, kJanitor = 5, kRegistry = 10 };
// The first three bits have keys of their own in the file; the last has none and is set on every
// import of a replication job.
enum : uint32_t { kRunToCompletion = 1, kGroupOrdering = 2, kNoPrescan = 4, kImportPreset = 8 };

std::u16string z(const QString& text) { return text.toStdU16String(); }

bool hasCommonKeys(uint32_t type) {
    return type == kSyncOnce || type == kDynamic || type == kCyclic || type == kRegistry;
}

} // namespace

AxExportFile::AxExportFile(const QString& fileName, const QString& flags) : flags_(flags) {
    // The folder test runs on the converted name, and a slash anywhere in it means the path is
    // used as it is; "out.ini" alone becomes etc/out.ini under the root.
    path_ = kr::toOs(z(fileName));
    if (path_.find('/') == std::string::npos)
        path_ = kr::rootPath() + "/etc/" + path_;
}

bool AxExportFile::flag(const char* name) const { return flags_.contains(QLatin1String(name), Qt::CaseSensitive); }

void AxExportFile::pop() {
    if (saved_.empty())
        return;
    section_ = saved_.back();
    saved_.pop_back();
}

QString AxExportFile::read(const QString& key) const {
    const std::u16string s = z(section_), k = z(key);
    // A value is read at its full length: the buffer grows until the
    // value fits with room to spare.
    std::u16string buffer(1024, u'\0');
    for (;;) {
        const uint32_t n = kr::profile::getString(s.c_str(), k.c_str(), u"", buffer.data(), uint32_t(buffer.size()),
                                                  path_);
        // A filled buffer may mean a cut value, so one place must stay free beyond the closing
        // zero: 1022 characters are taken from a buffer of 1024, while 1023 make it double to 2048
        // and read again.
        if (n + 1 < buffer.size())
            return QString::fromUtf16(buffer.data(), qsizetype(n));
        buffer.assign(buffer.size() * 2, u'\0');
    }
}

int AxExportFile::readInt(const QString& key, int defaultValue) const {
    return kr::profile::getInt(z(section_).c_str(), z(key).c_str(), defaultValue, path_);
}

QStringList AxExportFile::readList(const QString& stem) const {
    QStringList values;
    for (int n = 1;; ++n) {
        QString value = read(stem + QString::number(n));
        // Missing and empty look alike here, so a gap ends the list: with Rule1, Rule2 and Rule4
        // two values come back.
        if (value.isEmpty())
            return values;
        values << value;
    }
}

void AxExportFile::write(const QString& key, const QString& value) {
    // The write comes first in the condition, so later keys are still tried after a failure has
    // been reported.
    if (kr::profile::writeString(z(section_).c_str(), z(key).c_str(), z(value).c_str(), path_) || writeReported_)
        return;
    writeReported_ = true;
    // The text of the service's code for a file that cannot be written
    // (0x90000805), filled in here: the catalog need not be loaded.
    const int error = errno;
    // Both texts go into one arg call, so a "%2" inside the file name is not taken for a
    // placeholder.
    axReportError(nullptr, int32_t(0x90000805u),
                  QStringLiteral("The file %1 cannot be changed or examined: %2")
                      .arg(axQ(kr::fromOs(path_)), QString::fromLocal8Bit(std::strerror(error))));
}

void AxExportFile::writeList(const QString& stem, const QStringList& values) {
    for (qsizetype i = 0; i < values.size(); ++i)
        write(stem + QString::number(i + 1), values[i]);
}

QStringList axRuleTexts(const CObRuleset& rules) {
    QStringList texts;
    for (const auto& rule : rules.m_Rules) {
        const uint32_t flags = rule->GetFlags();
        QString text = (flags & OB_RULE_EXCLUDE) ? QStringLiteral("exclude") : QStringLiteral("include");
        if (flags & OB_RULE_SUBDIRECTORIES)
            text += QStringLiteral("all");
        texts << text + u' ' + axQ(rule->GetPath());
    }
    return texts;
}

void axRulesFromTexts(const QStringList& texts, CObRuleset& rules) {
    for (const QString& text : texts) {
        // Only the first blank separates, so a path may hold blanks itself. A text without any
        // blank becomes a keyword with an empty path.
        const qsizetype blank = text.indexOf(u' ');
        const QString keyword = blank < 0 ? text : text.left(blank);
        const QString path = blank < 0 ? QString() : text.mid(blank + 1);
        uint32_t flags = 0;
        if (keyword == QLatin1String("exclude") || keyword == QLatin1String("excludeall"))
            flags |= OB_RULE_EXCLUDE;
        if (keyword == QLatin1String("includeall") || keyword == QLatin1String("excludeall"))
            flags |= OB_RULE_SUBDIRECTORIES;
        rules.m_Rules.push_back(std::make_unique<CObRule>(z(path), flags));
    }
}

void axWriteJobParams(AxExportFile& file, const KRpsJobParamsStruct& params) {
    const uint32_t type = params.jobtype;
    const char* name = nullptr;
    switch (type) {
    case kSyncOnce: name = "sync-once"; break;
    case kDynamic: name = "dynamic"; break;
    case kCyclic: name = "cyclic"; break;
    case kScript: name = "script"; break;
    case kJanitor: name = "janitor"; break;
    case kRegistry: name = "registry"; break;
    default: return;
    }
    file.write(QStringLiteral("JobType"), QLatin1String(name));
    if (type == kScript) {
        const auto& cmd = params.U.script.cmd;
        // The count stops at the array's end, so a command that fills it without a closing zero is
        // not read past it.
        file.write(QStringLiteral("Command"), QString::fromUtf16(cmd, qsizetype(kr::u16nlen(cmd, kCommandChars))));
        return;
    }
    if (!hasCommonKeys(type))
        return;
    const KRpsRepCommonParamsStruct& c = params.U.scanIntRep.common;
    if (c.Flags & kRunToCompletion)
        file.write(QStringLiteral("RunToCompletion"), QStringLiteral("yes"));
    if (c.Flags & kGroupOrdering)
        file.write(QStringLiteral("GroupOrdering"), QStringLiteral("yes"));
    if (c.Flags & kNoPrescan)
        file.write(QStringLiteral("Prescan"), QStringLiteral("no"));
    // Going through int32_t writes 0xFFFFFFFF as -1, the text that reads back as the same value;
    // Interval below does likewise.
    file.writeInt(QStringLiteral("NetCapacity"), long(int32_t(c.netCapacity)));
    // Both 0 and 100 write no key, and the import fills in 100 for either.
    if (c.netPercent >= 1 && c.netPercent <= 99)
        file.writeInt(QStringLiteral("NetPercent"), long(c.netPercent));
    if (c.setting == 1)
        file.write(QStringLiteral("Xactions"), QStringLiteral("write-order"));
    else if (c.setting == 3)
        file.write(QStringLiteral("Xactions"), QStringLiteral("external"));
    if (type == kCyclic || type == kRegistry)
        file.writeInt(QStringLiteral("Interval"), long(int32_t(params.U.scanIntRep.interval)));
}

void axReadJobParams(const AxExportFile& file, KRpsJobParamsStruct& params) {
    const QString type = file.read(QStringLiteral("JobType"));
    uint32_t jobType = 0;
    if (type == QLatin1String("sync-once") || type == QLatin1String("cyclic"))
        jobType = kCyclic;
    else if (type == QLatin1String("dynamic"))
        jobType = kDynamic;
    else if (type == QLatin1String("registry"))
        jobType = kRegistry;
    else if (type == QLatin1String("script"))
        jobType = kScript;
    else if (type == QLatin1String("janitor"))
        jobType = kJanitor;
    else
        return;
    // Cleared only once the type is known, so an unknown one leaves the caller's record untouched.
    // What is not set below, such as a dynamic job's interval, is therefore 0.
    std::memset(&params.U, 0, sizeof params.U);
    params.jobtype = jobType;
    if (jobType == kScript) {
        kr::u16copy(params.U.script.cmd, kCommandChars, z(file.read(QStringLiteral("Command"))));
        return;
    }
    if (jobType == kJanitor)
        return;
    KRpsRepCommonParamsStruct& c = params.U.scanIntRep.common;
    c.Flags = kImportPreset;
    c.DestStore = 1;
    c.hoursBetweenCommit = 0;
    c.netCapacity = 10000;
    c.netPercent = 0;
    if (file.read(QStringLiteral("RunToCompletion")) == QLatin1String("yes"))
        c.Flags |= kRunToCompletion;
    if (file.read(QStringLiteral("GroupOrdering")) == QLatin1String("yes"))
        c.Flags |= kGroupOrdering;
    if (file.read(QStringLiteral("Prescan")) == QLatin1String("no"))
        c.Flags |= kNoPrescan;
    c.netCapacity = uint32_t(file.readInt(QStringLiteral("NetCapacity"), -1));
    c.netPercent = uint32_t(file.readInt(QStringLiteral("NetPercent"), 100));
    const QString xactions = file.read(QStringLiteral("Xactions"));
    c.setting = xactions == QLatin1String("write-order") ? 1 : xactions == QLatin1String("external") ? 3 : 2;
    // The text is tested, not jobType, which is kCyclic for both names by now: sync-once gets the
    // interval that never repeats, while cyclic reads its key.
    if (type == QLatin1String("sync-once"))
        params.U.scanIntRep.interval = 0xFFFFFFFFu;
    else if (jobType == kCyclic || jobType == kRegistry)
        params.U.scanIntRep.interval = uint32_t(file.readInt(QStringLiteral("Interval"), -1));
}

// Leaves the file standing in the schedule's section when it returns true; a caller that goes on
// writing elsewhere must push and pop around it.
bool axExportSchedule(AxExportFile& file, CObServer* server, uint32_t id) {
    CObTimeSchedule schedule;
    server->TSLookup(id, schedule);
    const uint8_t* marks = schedule.m_Sched.aEnableTimes;
    if (std::memchr(marks, '0', kMarks) == nullptr)
        return false;
    file.setSection(axServerName(server) + QStringLiteral(" Schedule ") + QString::number(id));
    for (uint32_t day = 0; day < 7; ++day)
        file.write(QStringLiteral("Day") + QString::number(day + 1),
                   QString::fromLatin1(reinterpret_cast<const char*>(marks + day * kDayMarks), kDayMarks));
    return true;
}

uint32_t axImportSchedule(AxExportFile& file, CObServer* server, int id) {
    CObTimeSchedule schedule;
    schedule.m_pServer = server;
    uint8_t* marks = schedule.m_Sched.aEnableTimes;
    if (id == -1) {
        std::memset(marks, '1', kMarks);
    } else {
        // Marks past a short day's end are off, as the schedule control
        // takes a short day.
        std::memset(marks, '0', kMarks);
        file.push();
        file.setSection(axServerName(server) + QStringLiteral(" Schedule ") + QString::number(uint32_t(id)));
        for (uint32_t day = 0; day < 7; ++day) {
            // A text longer than 48 marks is cut, or it would run into the next day. A missing day
            // reads as empty and so stays off throughout.
            const QString text = file.read(QStringLiteral("Day") + QString::number(day + 1)).left(kDayMarks);
            for (qsizetype i = 0; i < text.size(); ++i)
                marks[day * kDayMarks + uint32_t(i)] = uint8_t(text[i].unicode() & 0xFF);
        }
        file.pop();
    }
    schedule.Create();
    return schedule.m_Sched.idSched;
}

void axExportProgress(int id, const QStringList& values) {
    QObject* sys = axCurrentSystemControl();
    if (!sys)
        return;
    // The reply is a local: its pointer is good only while the event is being fired, and what a
    // handler puts there is not looked at.
    QString reply(256, u' ');
    axFire(sys, 17, {axFormat(id, values), QString(), QVariant::fromValue<QString*>(&reply)});
}

} // namespace ax
