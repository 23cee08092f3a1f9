// What the console's page wizards share: the pages stacked in one window
// above the strip along its bottom (an etched rule, then Cancel, Back and
// Next laid out from the right), Esc pressing Cancel, and a close that the
// wizard may refuse while it is busy.
#pragma once

#include <QDialog>

#include <array>
#include <span>

class QCloseEvent;
class QFrame;
class QGroupBox;
class QPushButton;
class QResizeEvent;

class CWizardFrame : public QDialog {
public:
    void picNav_Resize();

    QFrame* picNav = nullptr;
    // The rule: Line1(0) in the highlight colour under Line1(1) in grey.
    std::array<QFrame*, 2> Line1{};
    // Cancel, Back, Next.
    std::array<QPushButton*, 3> cmdNav{};

protected:
    using QDialog::QDialog;
    // The strip across the window's bottom `height` pixels, with the
    // wizard's own tool tip for Cancel.
    void BuildNav(int height, const QString& cancelTip);
    virtual std::span<QGroupBox* const> Pages() const = 0;
    virtual bool Form_QueryUnload() = 0;
    virtual void Form_Unload() = 0;

    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void resizeEvent(QResizeEvent* event) override;

    bool unloaded_ = false;
};
