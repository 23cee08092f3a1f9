// The file a server's configuration is exported to and imported from: an
// INI file read and written only through the profile API, with the keys
// and value texts both directions share. One AxExportFile lives for one
// Export or Import call.
#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

#include "axserver.h"

class CObRuleset;
class CObServer;
struct KRpsJobParamsStruct;

namespace ax {

class AxExportFile {
public:
    // A name without a folder lies in the installation's settings folder,
    // as every INI file of the system does.
    AxExportFile(const QString& fileName, const QString& flags);

    // Exact, case-sensitive search of the call's flags ("-scripts", ...).
    bool flag(const char* name) const;

    const QString& section() const { return section_; }
    void setSection(const QString& section) { section_ = section; }
    // Saves the current section; pop brings the last one saved back.
    void push() { saved_.push_back(section_); }
    void pop();

    // The value at its full length; empty when missing.
    QString read(const QString& key) const;
    int readInt(const QString& key, int defaultValue) const;
    // `stem`1, `stem`2, ... up to the first missing or empty one.
    QStringList readList(const QString& stem) const;
    // A failed write is reported once per call (message box and RPCError
    // naming the file); the run goes on.
    void write(const QString& key, const QString& value);
    void writeInt(const QString& key, long value) { write(key, QString::number(value)); }
    void writeList(const QString& stem, const QStringList& values);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    QString flags_;
    QString section_;
    std::vector<QString> saved_;
    bool writeReported_ = false;
};

// Rule texts: "include", "includeall", "exclude" or "excludeall", one
// blank and the path.
QStringList axRuleTexts(const CObRuleset& rules);
void axRulesFromTexts(const QStringList& texts, CObRuleset& rules);

// The job-parameter keys of a policy or script in the current section.
void axWriteJobParams(AxExportFile& file, const KRpsJobParamsStruct& params);
void axReadJobParams(const AxExportFile& file, KRpsJobParamsStruct& params);

// The schedule `id` of `server` in section "<server> Schedule <id>" when
// it has an off mark: true then, false (nothing written) for an always-on
// one.
bool axExportSchedule(AxExportFile& file, CObServer* server, uint32_t id);
// Creates the schedule read from the file (-1: always on) on `server`;
// its new identity.
uint32_t axImportSchedule(AxExportFile& file, CObServer* server, int id);

// Fires the system control's Progress with the step text `id`.
void axExportProgress(int id, const QStringList& values);

} // namespace ax
