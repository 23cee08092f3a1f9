// The terminal control: one console screen painted with QPainter from its
// screen model, a vertical scroll bar over the history, a caret, and the
// keys a person types turned into key codes for the parent view.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "terminal/piciscreen.h"

class QScrollBar;

class CPiciWnd : public QWidget {
    Q_OBJECT
public:
    CPiciWnd(QWidget* parent, int controlId);
    ~CPiciWnd() override;

    // Applies a screen record; false when the screen log could not be
    // written (errorText() then says why).
    bool ApplyRecord(const pici::Record& record);
    // The size the control wants: 90 characters and a scroll bar by 25 lines.
    QSize SizeQuery() const;
    // Takes a font and measures its character cell.
    void SetTerminalFont(const QFont& font);
    // The screen log (a descriptor owned by the document), -1 for none.
    void SetLog(int fd, const QString& name);
    QString errorText() const { return QString::fromStdString(model_.error()); }

    // The key code of a key, 0 when the key sends none.
    static uint8_t KeyCode(int key, Qt::KeyboardModifiers modifiers);

    pici::Screen& model() { return model_; }
    int controlId() const { return controlId_; }
    const QFont& terminalFont() const { return font_; }
    int charWidth() const { return charWidth_; }
    int charHeight() const { return charHeight_; }
    QScrollBar* scrollBar() const { return scrollBar_; }
    // Records applied since the control was made.
    uint64_t recordsApplied() const { return recordsApplied_; }

signals:
    // A key code for the parent; delivered at once.
    void KeyNotify(int controlId, uint8_t code);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void Repaint(const pici::Damage& damage);
    void SyncScrollBar();
    void OnScrollAction(int action);
    QRect CaretRect() const;

    pici::Screen model_;
    int controlId_;
    QFont font_;
    int charWidth_ = 8;
    int charHeight_ = 16;
    int ascent_ = 12;
    QScrollBar* scrollBar_ = nullptr;
    QRect caretShown_;
    uint64_t recordsApplied_ = 0;
};
