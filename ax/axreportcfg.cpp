/*
 * Exposes a report configuration to scripts as plain properties. Each getter and setter works
 * directly on the configuration object handed over at construction, so a put changes memory only,
 * and the holder of this object fetches the result through config() to store it. The member table
 * describes the same properties for dispatch and is registered when the library's static objects
 * are built.
 */
#include "axreportcfg.h"

#include "axdispatch.h"
#include "axguard.h"
#include "ob/obreport.h"

using namespace ax;

namespace {

const AxMember kReportConfigMembers[] = {
    {1, "Flags", AxKind::PropRW, AxType::I4, {}},
    {2, "MaxFileSize", AxKind::PropRW, AxType::I4, {}},
    {3, "Pathname", AxKind::PropRW, AxType::String, {}},
    {4, "RunTime", AxKind::PropRW, AxType::I4, {}},
    {5, "ToList", AxKind::PropRW, AxType::String, {}},
};
const AxInterface kReportConfig{"IAxReportConfig", "{FFC0B19D-2261-11D2-BF2A-00C04F794C68}", kReportConfigMembers};
const AxRegisterInterface regReportConfig(kReportConfig);

} // namespace

// Constructors and destructor are defined here because the header only declares CObReportConfig,
// and unique_ptr needs the full type to delete it.
CAxReportConfig::CAxReportConfig() = default;
CAxReportConfig::CAxReportConfig(std::unique_ptr<CObReportConfig> config) : config_(std::move(config)) {}
CAxReportConfig::~CAxReportConfig() = default;

// The field is unsigned: a value with the top bit set reads as negative and survives being put
// back unchanged.
int CAxReportConfig::Flags() const { return config_ ? int(config_->m_Parameters.Flags) : 0; }
void CAxReportConfig::setFlags(int flags) {
    if (config_)
        config_->m_Parameters.Flags = uint32_t(flags);
}

int CAxReportConfig::MaxFileSize() const { return config_ ? int(config_->m_Parameters.MaxKBSave) : 0; }
void CAxReportConfig::setMaxFileSize(int kilobytes) {
    if (config_)
        config_->m_Parameters.MaxKBSave = uint32_t(kilobytes);
}

QString CAxReportConfig::Pathname() const { return config_ ? axField(config_->m_Parameters.ReportPath) : QString(); }
void CAxReportConfig::setPathname(const QString& path) {
    if (config_)
        axFieldSet(config_->m_Parameters.ReportPath, path);
}

int CAxReportConfig::RunTime() const { return config_ ? int(config_->m_Parameters.RunMinute) : 0; }
// Stored as given, with no range check here.
void CAxReportConfig::setRunTime(int minute) {
    if (config_)
        config_->m_Parameters.RunMinute = uint32_t(minute);
}

QString CAxReportConfig::ToList() const { return config_ ? axJoinNames(config_->m_Recipients) : QString(); }

// The recipients are sent with the next store only when this mark is set,
// also when the list became empty.
void CAxReportConfig::setToList(const QString& names) {
    if (!config_)
        return;
    config_->m_Recipients = axSplitNames(names);
    config_->m_bRecipientsChanged = 1;
}
