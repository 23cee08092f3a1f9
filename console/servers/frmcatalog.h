// frmCatalog, "Manage Catalog": deletes from the current server's catalog
// everything it keeps of one protected system, or of one volume of it.
// The dialog hands nothing back.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

class frmCatalog : public QDialog {
    Q_OBJECT
public:
    explicit frmCatalog(QWidget* owner = nullptr);
    // Loads, shows modally and unloads the dialog.
    static void Show(QWidget* owner);

    void Form_Load();
    void EnableDeleteOptions(bool SystemChosen, int16_t VolumeCount);
    // A click on the list: on a system's entry, or on none (null).
    void lvwSystem_Click(QTreeWidgetItem* entry);
    void cmdOk_Click();
    void cmdCancel_Click();

    // The full name of the system last clicked; empty when none is.
    QString SelectedSystem;

    QLabel* lblSystem = nullptr;
    QTreeWidget* lvwSystem = nullptr;
    QGroupBox* fraDelete = nullptr;
    std::array<QRadioButton*, 2> optDelete{};
    QComboBox* cboVolume = nullptr;
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void done(int result) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};
