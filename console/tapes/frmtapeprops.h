// frmTapeProps, "Tape Properties": the details of Holdfast::CurrentTape,
// read-only. frmChangeTape, the tape library manager's "Tell Me More"
// window: where tape settings are changed, and a server whose Tape
// Inventory the console is to show (handed back through ShowServer).
#pragma once

#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

class frmTapeProps : public QDialog {
    Q_OBJECT
public:
    explicit frmTapeProps(QWidget* owner = nullptr);
    static void Show(QWidget* owner);
    void Form_Load();
    void ShowTape();

    QTabWidget* TabStrip1 = nullptr;
    QFrame* fraArray = nullptr;
    std::array<QLabel*, 10> lblDetails{};
    std::array<QLineEdit*, 10> txtDetails{};
    QPushButton* cmdOk = nullptr;

protected:
    void done(int result) override;
};

class frmChangeTape : public QDialog {
    Q_OBJECT
public:
    explicit frmChangeTape(QWidget* owner = nullptr);
    static void Show(QWidget* owner);
    void Form_Load();

    std::array<QLabel*, 6> Label1{};
    QLabel* Picture1 = nullptr;
    QFrame* frame1 = nullptr;
    QLabel* Label2 = nullptr;
    QComboBox* cboServers = nullptr;
    QCheckBox* chkShowMe = nullptr;
    QPushButton* cmdOk = nullptr;

protected:
    void done(int result) override;
};
