/*
 * Reads and writes a program's settings as typed values under the current user's registry root.
 * Each call builds the key path from the company, application and section, opens its own hive
 * object and makes one request, so no state is kept between calls. Reads accept a value only if
 * its stored type fits; otherwise the caller gets its default or false.
 */
#include "terminal/appprofile.h"

#include <utility>

#include "platform/registry/krregistry.h"

namespace {

namespace reg = kr::reg;

std::u16string u16(const QString& s) { return s.toStdU16String(); }

}  // namespace

CAppProfile::CAppProfile(QString company, QString application)
    : company_(std::move(company)), application_(std::move(application)) {}

// Company "A", application "B" and section "S" give Software\A\B\S. Reads and writes share this
// path, so a change here would lose sight of settings already stored.
std::u16string CAppProfile::SectionPath(const QString& section) const {
    return u"Software\\" + u16(company_) + u"\\" + u16(application_) + u"\\" + u16(section);
}

int32_t CAppProfile::GetProfileInt(const QString& section, const QString& entry, int32_t defaultValue) const {
    reg::Value v;
    reg::Hive hive(reg::Root::CurrentUser);
    if (hive.getValue(SectionPath(section), u16(entry), v) != reg::Status::Ok || v.type != reg::Type::Dword)
        return defaultValue;
    // Undoes the cast in WriteProfileInt: -1 is stored as 4294967295 and comes back as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(v.number));
}

QString CAppProfile::GetProfileString(const QString& section, const QString& entry, const QString& defaultValue) const {
    reg::Value v;
    reg::Hive hive(reg::Root::CurrentUser);
    // Both string types are accepted, and the text is returned without expanding variables here.
    if (hive.getValue(SectionPath(section), u16(entry), v) != reg::Status::Ok ||
        (v.type != reg::Type::Sz && v.type != reg::Type::ExpandSz))
        return defaultValue;
    return QString::fromStdU16String(v.text);
}

bool CAppProfile::GetProfileBinary(const QString& section, const QString& entry, std::vector<uint8_t>& out) const {
    reg::Value v;
    reg::Hive hive(reg::Root::CurrentUser);
    // On failure `out` keeps what it held, so a caller can fill in a default beforehand.
    if (hive.getValue(SectionPath(section), u16(entry), v) != reg::Status::Ok || v.type != reg::Type::Binary)
        return false;
    out = std::move(v.bytes);
    return true;
}

bool CAppProfile::WriteProfileInt(const QString& section, const QString& entry, int32_t value) const {
    reg::Hive hive(reg::Root::CurrentUser);
    return hive.setValue(SectionPath(section), u16(entry), reg::Value::dword(static_cast<uint32_t>(value)), true) ==
           reg::Status::Ok;
}

bool CAppProfile::WriteProfileString(const QString& section, const QString& entry, const QString& value) const {
    reg::Hive hive(reg::Root::CurrentUser);
    // Stored as a plain string, one of the two types GetProfileString accepts.
    return hive.setValue(SectionPath(section), u16(entry), reg::Value::sz(u16(value)), true) == reg::Status::Ok;
}

bool CAppProfile::WriteProfileBinary(const QString& section, const QString& entry,
                                     const std::vector<uint8_t>& bytes) const {
    reg::Hive hive(reg::Root::CurrentUser);
    return hive.setValue(SectionPath(section), u16(entry), reg::Value::binary(bytes), true) == reg::Status::Ok;
}
