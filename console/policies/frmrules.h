// frmRules: "Editing Selection Rules", the dialog in which the rules of
// a selection are seen as a list and typed, changed, reordered and
// removed. One instance, hidden rather than closed by OK and Cancel, so
// its rules list keeps the set between uses; Cancel puts back the rules
// it held when Setup ran.
#pragma once

#include <QDialog>

class CAxLvw;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class frmRules : public QDialog {
    Q_OBJECT
public:
    explicit frmRules(QWidget* owner = nullptr);
    ~frmRules() override;
    // The instance, made (owned by `owner`) on first use.
    static frmRules* Get(QWidget* owner = nullptr);
    static frmRules* Instance();

    void Setup();
    // Clears the destination, then adds the source's rules in order.
    static void CopyRuleset(QObject* source, QObject* destination);
    void cmdOK_Click();
    void cmdCancel_Click();

    CAxLvw* KRRules = nullptr;
    QLineEdit* txtFile = nullptr;
    QRadioButton* optInclude = nullptr;
    QRadioButton* optExclude = nullptr;
    QCheckBox* chkSubs = nullptr;
    QPushButton* cmdAdd = nullptr;
    QPushButton* cmdChange = nullptr;
    QPushButton* cmdRemove = nullptr;
    QPushButton* cmdClear = nullptr;
    QPushButton* cmdUp = nullptr;
    QPushButton* cmdDown = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void reject() override;

private:
    void build();
    void edited(bool changed);
};
