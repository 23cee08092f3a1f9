// The workbench's wizard: a modal sheet of pages shown one at a time, each
// page known by its dialog id. A page decides where Next leads (another
// page's id, or -1 to stay) and where Back leads (the page it was first
// reached from), and sets which of Back, Next and Finish are enabled.
// Every wizard of the workbench builds on these two classes.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWizard>
#include <QWizardPage>

class CWizardSheet;

class CWizardPage : public QWizardPage {
    Q_OBJECT
public:
    // The wizard-buttons values.
    enum Buttons : int { kNone = 0, kBack = 1, kNext = 2, kBackNext = 3, kFinish = 4, kBackFinish = 5 };

    CWizardPage(int id, const QString& caption, const QPixmap& picture);

    int id() const { return id_; }
    QString caption() const { return caption_; }
    // The area right of the picture where the page lays out its controls.
    QWidget* body() const { return body_; }

    // Called each time the page becomes current.
    virtual void OnSetActive() {}
    // The id to go to, or -1 to stay.
    virtual int OnWizardNext() { return -1; }
    // The id to go back to, or -1 to stay: the back target, and the page
    // takes a new one when it is next reached.
    virtual int OnWizardBack();
    // Finish: true ends the wizard.
    virtual bool OnWizardFinish() { return true; }

    // Takes the sheet's previous-page id as the back target on the first
    // activation since construction or the last Back.
    void TakeBackTarget();
    bool firstActivation() const { return !activated_; }
    void SetActivated() { activated_ = true; }
    int backTarget() const { return backTarget_; }

    bool isComplete() const override;
    CWizardSheet* sheet() const;

protected:
    // Presses Next as the sheet's button does.
    void PressNext();

private:
    int id_;
    QString caption_;
    QWidget* body_;
    bool activated_ = false;
    int backTarget_ = -1;
};

class CWizardSheet : public QWizard {
    Q_OBJECT
public:
    explicit CWizardSheet(QWidget* parent = nullptr);

    void AddPage(CWizardPage* page);
    CWizardPage* Page(int id) const;
    CWizardPage* CurrentPage() const;

    // Enables the buttons of a wizard-buttons value for the current page.
    void SetWizardButtons(int value);
    int wizardButtons() const { return buttons_; }
    // Presses a button: 0 Back, 1 Next, 2 Finish, when it is enabled.
    void PressButton(int which);

    // The id of the page the last move forward came from.
    int previousPageId = -1;

    bool validateCurrentPage() override;
    int nextId() const override;
    void done(int result) override;

private:
    void OnBack();
    void OnPageChanged(int id);
    void ApplyButtons();

    int buttons_ = 0;
    int pending_ = -1;
};
