// Reports and their configuration, and the readers of the replies of the
// longer-running server functions (reports, catalogs), apart from the
// calls so that malformed replies can be fed to them directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/cs/csrecords.h"

inline constexpr uint32_t OB_REPORT_BUFFER = 64000;
inline constexpr uint32_t OB_REPORT_ASKED = 63998;
inline constexpr uint32_t OB_REPORT_CONFIG_BUFFER = 60000;
inline constexpr uint32_t OB_MINUTES_A_DAY = 1440;

class CObReportConfig {
public:
    KRtiReportParametersStruct m_Parameters{};
    uint32_t m_Unused = 0;
    std::vector<std::u16string> m_Recipients;
    std::vector<uint8_t> m_RecipientsBuffer;  // built for the last store
    uint32_t m_bRecipientsChanged = 0;        // set by the application when it edits the recipients
};

// The text of a report reply; 40016 when the bytes do not fit the mark.
std::u16string obReportTextParse(const uint8_t* buffer, uint32_t bytes, bool more);
// The recipients of a configuration reply; 40017 for an odd size or one
// not ended by a zero character.
std::vector<std::u16string> obRecipientsParse(const uint8_t* buffer, uint32_t bytes);
// A configuration reply into `config`: 40017 for a run minute outside the
// day or malformed recipients (the object then unchanged).
void obReportConfigTake(const KRtiReportParametersStruct& parameters, const uint8_t* buffer, uint32_t bytes,
                        CObReportConfig& config);
std::vector<uint8_t> obRecipientsBuild(const std::vector<std::u16string>& recipients);
// The names of a catalog-servers reply, up to an empty name or the end of
// the bytes received.
std::vector<std::u16string> obCatalogNamesParse(const uint8_t* buffer, uint32_t bytes);
