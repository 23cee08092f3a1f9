// A server's tape-rotation settings: the sheet that holds the legacy
// (on-site) and off-site bins and the overwrite options and stores them,
// its "Tape generaion && rotation" and "Overwrite" pages, and the month-
// and quarter-end schedule both bins share.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

#include "ob/obtape.h"
#include "workbench/wbpropsheet.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QLabel;
class CObServer;

namespace wb {
inline constexpr uint16_t kLastDay = 0xFFFF;
// "1st day" ... "28th day".
QString DayName(int day);
QString MonthName(int month);  // 0 January
// A schedule row: the (normalised) day, " of\t", the month, "\tQuarter".
QString ScheduleRowText(uint16_t day, int month, bool quarterEnd);
// The day a typed text means, or nothing when it means none.
std::optional<uint16_t> ParseDayText(const QString& text);
}  // namespace wb

class CPropsheetRotation : public CPropertySheet {
    Q_OBJECT
public:
    explicit CPropsheetRotation(const QString& caption, QWidget* parent = nullptr);
    // Stores the settings when `page` is the active one; false (after the
    // library's message) when the server refused them.
    bool Save(CPropertyPage* page);
    // The remote store itself (tests put their own in its place).
    virtual void Store();

    CObServer* server = nullptr;
    CObRotationInfo legacy;
    CObRotationInfo offsite;
    unsigned long overwrite = 0;
};

class CDlgPropRotation : public CPropertyPage {
    Q_OBJECT
public:
    static constexpr int kTemplate = 106;
    explicit CDlgPropRotation(CPropsheetRotation* sheet);
    void OnInitDialog() override;
    bool OnKillActive() override;
    bool OnApply() override;
    void OnAdvanced();

private:
    void UpdateEnabling();
    CPropsheetRotation* sheet_;
    QCheckBox* legacyBox_;
    QRadioButton* rotate_;
    QRadioButton* keepAll_;
    QCheckBox* offsiteBox_;
    QLineEdit* numbers_[6];
    QLabel* summary_;
};

class CDlgPropOverwrite : public CPropertyPage {
    Q_OBJECT
public:
    static constexpr int kTemplate = 107;
    explicit CDlgPropOverwrite(CPropsheetRotation* sheet);
    void OnInitDialog() override;
    bool OnKillActive() override;
    bool OnApply() override;

private:
    CPropsheetRotation* sheet_;
    QCheckBox* unknown_;
    QCheckBox* otherProducts_;
};

class CDlgRotationSchedule : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 174;
    CDlgRotationSchedule(KRpmmsRotationInfoStruct& legacy, KRpmmsRotationInfoStruct& offsite, QWidget* parent = nullptr);
    void OnSelect(int month);
    void OnEndOfQuarter();
    void OnEditChanged(const QString& text);
    void OnOk();
    bool changed() const { return changed_; }

private:
    void RebuildRow(int month);
    KRpmmsRotationInfoStruct& legacy_;
    KRpmmsRotationInfoStruct& offsite_;
    std::array<uint16_t, 12> days_{};
    std::array<bool, 12> quarterEnd_{};
    int month_ = 0;
    bool changed_ = false;
    bool filling_ = false;
    QListWidget* list_;
    QLineEdit* edit_;
    QCheckBox* endOfQuarter_;
    QPushButton* ok_;
};
