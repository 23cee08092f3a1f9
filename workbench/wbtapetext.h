// The texts of the tape windows: the cells of the tape inventory and the
// page of the tape details window, apart from the widgets that show them.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <ctime>
#include <vector>

#include "service/cs/csrecords.h"

class CObLibrary;
class CObTapeDetail;

namespace wb {

inline constexpr uint32_t kTapeStateOffsite = 3;
inline constexpr uint32_t kTapeStateExpired = 5;

// "%dMB" below ten gigabytes (rounded), else "%d.%02dGB" (cut).
QString TapeCapacityText(uint32_t kilobytes);
QString TapeLocationText(const KRmsOLMStruct& tape);
QString TapeExpiresText(const KRmsOLMStruct& tape);
QString TapeSetTypeText(uint32_t type);
QString TapeSetTapeTypeText(uint32_t tapeType);
// The six cells of a row of either view.
QStringList TapeRowTexts(const KRmsOLMStruct& tape);
QStringList TapeSetRowTexts(const KRtiRotationBinStruct& set);

// The age of the oldest waiting object, in days and hours, hours and
// minutes, or minutes.
QString TapeAgeText(uint32_t seconds);
QString TapeActionText(uint32_t queueType);
QString TapeLibraryStatusText(uint32_t status);
// The tape details page: one line per entry, led by its style character
// ('B' bold, 'H' heading, anything else normal).
QStringList TapeDetailsPage(uint32_t status, const std::vector<const CObLibrary*>& libraries,
                            const std::vector<CObTapeDetail>& details, std::time_t now);

}  // namespace wb
