// The application profile of a windowed program in the registry store:
// HKEY_CURRENT_USER "Software\<company>\<application>\<section>", where the
// class library's registry profile kept it. Numbers are DWORD values,
// texts SZ, binary blocks BINARY; names compare without case. Every write
// is one atomic change of the user's hive (a 0600 file under its lock), so
// `krreg --user` shows everything a program keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QString>

class CAppProfile {
public:
    CAppProfile(QString company, QString application);

    // The value, or the default when it is missing or of another type.
    int32_t GetProfileInt(const QString& section, const QString& entry, int32_t defaultValue) const;
    QString GetProfileString(const QString& section, const QString& entry, const QString& defaultValue = {}) const;
    bool GetProfileBinary(const QString& section, const QString& entry, std::vector<uint8_t>& out) const;

    // False when the store refused the write.
    bool WriteProfileInt(const QString& section, const QString& entry, int32_t value) const;
    bool WriteProfileString(const QString& section, const QString& entry, const QString& value) const;
    bool WriteProfileBinary(const QString& section, const QString& entry, const std::vector<uint8_t>& bytes) const;

    // The key path of a section ("Software\company\application\section").
    std::u16string SectionPath(const QString& section) const;

private:
    QString company_;
    QString application_;
};
