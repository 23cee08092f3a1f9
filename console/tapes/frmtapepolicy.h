// frmTapePolicy, "Tape Inventory Properties": how the storage server in
// CurrentServer generates and rotates its onsite historic (legacy) and
// offsite tapes, and which foreign tapes it may overwrite. The settings
// are read once into Holdfast::RotationSettings at load and sent back
// whole on Apply; "Ad&vanced..." edits the month and quarter ends of the
// same object.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;

class frmTapePolicy : public QDialog {
    Q_OBJECT
public:
    // Bins, expiration types and overwrite bits of the control library.
    static constexpr int krLegacy = 1, krOffsite = 2;
    static constexpr int krUseGFS = 0, krExpireWhenNeeded = 1, krRetainNone = 2;
    static constexpr int krUnknownTapes = 1, krVendorTapes = 2;

    explicit frmTapePolicy(QWidget* owner = nullptr);
    static void Show(QWidget* owner);
    // False when the server gave no settings: the window is not shown.
    bool Form_Load();

    void cmdApply_Click();
    void cmdOk_Click();
    void cmdCancel_Click();
    void chkCreate_Click(int bin);
    // Answers whether the change of page is refused.
    bool TabStrip1_BeforeClick();
    void TabStrip1_Click(int page);

    void ShowBin(int bin, int type, int32_t days, int32_t months, int32_t quarters);
    int BinExpireType(int bin, int fallback) const;
    void ShowSummary();
    static int32_t ConvertPeriod(int32_t number, int from, int to);
    // True when a number of the page is refused.
    bool ValidateTab(int page);
    bool EntryInvalid(QLineEdit* box);

    QTabBar* TabStrip1 = nullptr;
    std::array<QFrame*, 2> fraArray{};
    QLabel* Label1 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* lblSummary = nullptr;
    QFrame* fraOpts = nullptr;
    QFrame* fraBins = nullptr;
    // Indexed by bin (1, 2); element 0 unused.
    std::array<QCheckBox*, 3> chkCreate{};
    std::array<QRadioButton*, 2> optExpireType{};
    std::array<QLineEdit*, 3> txtDays{}, txtMonths{}, txtQuarters{};
    std::array<QComboBox*, 3> cboDays{}, cboMonths{}, cboQuarters{};
    QCheckBox* chkUnknownHX = nullptr;
    QCheckBox* chkOtherVendors = nullptr;
    QPushButton* cmdAdvanced = nullptr;
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdApply = nullptr;

    int16_t CurPage = 0;
    std::array<int32_t, 3> LoadedDays{}, LoadedMonths{}, LoadedQuarters{};
    std::array<int32_t, 3> LastExpireType{};
    bool Filling = false;
    bool ApplyOK = true;
    bool Cancelling = false;

protected:
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void buildPage0(QFrame* page);
    void ShowOverwriteOptions();
    void ShowBinValues(int bin, int type, int32_t days, int32_t months, int32_t quarters);
    // False when the server reported a failed write.
    bool SaveSettings();
    void boxChanged(QLineEdit* box);
    void optionClicked(int index);
    std::array<QLineEdit*, 3> boxesOf(int bin) const { return {txtDays[bin], txtMonths[bin], txtQuarters[bin]}; }
};
