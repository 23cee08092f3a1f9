// frmSizer: the selection window that stands in for a wizard's file page.
// It takes the wizard's caption, place and size while the wizard steps
// out of sight, shows the folder tree and the file list of the bound
// system with the include, exclude and rules buttons and the legend of
// the marks, and hands its Cancel, Back and Next to the wizard it serves
// (its Next only once the selection passes the size check). One instance,
// made by the wizard that needs it and unloaded with that wizard. The
// selection itself is the rule set of frmRules' rules list.
#pragma once

#include <QDialog>
#include <QPointer>

#include <array>

class CAxLvw;
class CAxTvw;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class frmSizer : public QDialog {
    Q_OBJECT
public:
    explicit frmSizer(QWidget* owner = nullptr);
    ~frmSizer() override;
    // The instance, made (owned by `owner`) on first use.
    static frmSizer* Get(QWidget* owner = nullptr);
    static frmSizer* Instance();

    // "backup" (a protected server's files) or "restore" (the files the
    // Holdfast store keeps); the owner receives the navigation clicks.
    void SetMode(QWidget* owner, const QString& mode);
    void Form_Resize();
    void picNav_Resize();
    void cmdNav_Click(int index);
    void cmdEditRules_Click();
    void chkRestoreDateTime_Click();
    void cmdRestoreDateTime_Click();
    void chkShowDeleted_Click();

    QPointer<QWidget> Owner;
    QString Mode;

    std::array<QLabel*, 2> lblSelectFiles{};
    QCheckBox* chkRestoreDateTime = nullptr;
    QLineEdit* txtRestoreDateTime = nullptr;
    QPushButton* cmdRestoreDateTime = nullptr;
    QCheckBox* chkShowDeleted = nullptr;
    QFrame* picTree = nullptr;
    CAxTvw* KRTree = nullptr;
    QFrame* picFiles = nullptr;
    CAxLvw* KRFiles = nullptr;
    QLabel* imgSplitter = nullptr;
    QFrame* picSplitter = nullptr;
    std::array<QFrame*, 3> picRules{};
    QPushButton* cmdExclude = nullptr;
    QPushButton* cmdInclude = nullptr;
    QPushButton* cmdEditRules = nullptr;
    QFrame* picNav = nullptr;
    std::array<QFrame*, 2> Line1{};
    std::array<QPushButton*, 3> cmdNav{};
    QPushButton* cmdCancel = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void wire();
    QWidget* rulesForm() const;
};

namespace Holdfast {
// The wizard the selection window stands in for now, or none.
inline QPointer<QWidget> SizerOwner;
// Show: the selection window takes the wizard's place and is shown
// modally until it is taken away again; closed in any other way, it takes
// the wizard with it. Hide: the wizard comes back where the window stood.
void PlaceSizer(QWidget* wizard, bool show);
}  // namespace Holdfast
