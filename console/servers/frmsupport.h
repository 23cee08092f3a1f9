// frmTechSupportInfo, "Please Provide Some Information": who sends a
// technical report to support and what the problem is. OK leaves the
// answers as one text in DialogText (with DialogOK set) and keeps the
// contact fields for the next time in the console setting "ConctactInfo".
#pragma once

#include <QDialog>

#include <array>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class frmTechSupportInfo : public QDialog {
    Q_OBJECT
public:
    explicit frmTechSupportInfo(QWidget* owner = nullptr);
    // The opener's protocol: DialogOK cleared and DialogText emptied
    // before, read after.
    static void Show(QWidget* owner);

    void Form_Load();
    void GetInformation();
    void Putinformation();
    void cmdOk_Click();
    // The text without the one character where `search` first occurs.
    static QString DeCaption(const QString& text, const QString& search);

    static constexpr int kContactFields = 6;
    QLabel* Label2 = nullptr;
    std::array<QGroupBox*, 2> fraInfo{};
    std::array<QLabel*, kContactFields> lblLine{};
    std::array<QLineEdit*, kContactFields> txtLine{};
    QPlainTextEdit* txtDescription = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};
