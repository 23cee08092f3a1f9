// frmPolicy, "Browse file selections for NAME": changes an existing
// policy's selection by browsing its source server. The window keeps no
// selection of its own: its file list adds rules to the rule set of the
// rules form given to Setup (any form carrying a rules list named
// KRRules). OK leaves the added rules there and sets Holdfast::DialogOK
// when there were any; Cancel, Escape and the close box give the rules
// form the policy's stored rules again. One instance, made on first use
// and unloaded (deleted) each time it closes.
#pragma once

#include <QDialog>
#include <QPointer>

#include <array>

class CAxLvw;
class CAxTvw;
class QFrame;
class QLabel;
class QPushButton;

class frmPolicy : public QDialog {
    Q_OBJECT
public:
    explicit frmPolicy(QWidget* owner = nullptr);
    ~frmPolicy() override;
    // The instance, made and loaded on first use.
    static frmPolicy* Get(QWidget* owner = nullptr);
    static frmPolicy* Instance();
    // Shows the instance modally, then unloads it.
    static void Show(QWidget* owner);

    void Setup(QWidget* rulesForm);
    void Form_Load();
    void Form_Activate();
    void Form_Resize();
    void cmdOk_Click();
    void cmdCancel_Click();

    QLabel* lblSelect = nullptr;
    std::array<QLabel*, 4> Image{};
    std::array<QLabel*, 4> Label4{};
    QFrame* picTree = nullptr;
    CAxTvw* KRTree = nullptr;
    QFrame* picFiles = nullptr;
    CAxLvw* KRFiles = nullptr;
    QLabel* imgSplitter = nullptr;
    QFrame* picSplitter = nullptr;
    QPushButton* cmdExclude = nullptr;
    QPushButton* cmdInclude = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void wire();
    void restoreRules();

    QPointer<QWidget> rulesForm_;
    // Set by OK and Cancel before they close the window: any other close
    // (the close box, a close replayed after a listing) cancels.
    bool answered_ = false;
};
