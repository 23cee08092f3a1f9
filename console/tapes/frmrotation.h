// frmRotation, "Tape Rotation Schedule": on which day each month ends and
// which four months end a quarter, for tape rotation. Opened from the tape
// policy dialog; it edits Holdfast::RotationSettings (the offsite bin's
// ends are shown) and on OK writes the same ends into both bins and sends
// the whole object to CurrentServer at once.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;

class frmRotation : public QDialog {
    Q_OBJECT
public:
    static constexpr int krLegacy = 1, krOffsite = 2;
    static constexpr int krRotationLastDay = 65535;

    explicit frmRotation(QWidget* owner = nullptr);
    static void Show(QWidget* owner);
    void Form_Load();
    // Runs once, when the dialog first becomes active.
    void Form_Activate();

    void FillDates();
    QString DayText(const QString& day, int month) const;
    void lvwDates_ItemClick(int month);
    void cboMonths_Click();
    void txtDay_Change();
    void chkQuarter_Click();
    bool QuartersValid();
    // False when the server reported a failed write.
    bool SaveDates();
    void cmdOk_Click();

    QLabel* Label1 = nullptr;
    QTreeWidget* lvwDates = nullptr;
    QComboBox* cboMonths = nullptr;
    QLineEdit* txtDay = nullptr;
    QSpinBox* updDay = nullptr;
    QCheckBox* chkQuarter = nullptr;
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;

    std::array<QString, 13> MonthNames;     // 1 to 12
    std::array<int16_t, 13> MonthDays{};
    std::array<int16_t, 13> MonthEnd{};
    int16_t CurMonth = 1;
    bool Filling = false;

protected:
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool activated_ = false;
};
