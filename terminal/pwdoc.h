// One screen window: the document bound to a screen of a connection
// (CPWDoc), its MDI child frame (CPWFrame) and the view that holds the
// terminal control (CPWView). Opening attaches the terminal to the screen,
// closing detaches; the screen's text can go to one log file per window.
#pragma once

#include <QMdiSubWindow>
#include <QString>
#include <QWidget>

#include <memory>

#include "terminal/picisocket.h"

class CPiciWnd;
class CPWFrame;
class CTerminalApp;

// A file or folder name from a name the service or a person gave: no
// "/", no control character, never "." or ".." or empty.
QString SafeFileName(const QString& name);

class CPWDoc {
public:
    explicit CPWDoc(CTerminalApp* app);
    ~CPWDoc();
    CPWDoc(const CPWDoc&) = delete;
    CPWDoc& operator=(const CPWDoc&) = delete;

    // Binds the document to the request's screen and opens its log; false
    // when the connection or the screen is gone.
    bool OnOpenDocument(const CScreenOpenRequest& request);
    void SetPathName(const CScreenOpenRequest& request);
    // Detaches from the screen (the frame closes itself).
    void OnCloseDocument();
    // The connection went away; with `closing` (the user disconnected) the
    // window closes, otherwise it stays as a disconnected window.
    void ConnectionGone(bool closing);
    // Closes the window (the service destroyed the screen).
    void Close();

    CScreenRecord* screen() const { return screen_; }
    const QString& title() const { return title_; }
    bool logOpen() const { return logFd_ >= 0; }
    int logFd() const { return logFd_; }
    const QString& logName() const { return logName_; }
    void SetFrame(CPWFrame* frame) { frame_ = frame; }

private:
    CTerminalApp* app_;
    CScreenRecord* screen_ = nullptr;
    int logFd_ = -1;
    QString logName_;
    QString title_;
    CPWFrame* frame_ = nullptr;
};

class CPWView : public QWidget {
    Q_OBJECT
public:
    CPWView(CPWDoc* doc, QWidget* parent);
    // Creates and places the control and attaches the screen; false after
    // "Failed to create PICI control".
    bool OnInitialUpdate();
    CPiciWnd* control() const { return control_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void OnKey(int controlId, uint8_t code);

    CPWDoc* doc_;
    CPiciWnd* control_ = nullptr;
    QSize size_;
};

class CPWFrame : public QMdiSubWindow {
    Q_OBJECT
public:
    CPWFrame(std::unique_ptr<CPWDoc> doc, QWidget* parent = nullptr);
    ~CPWFrame() override;
    CPWDoc* document() const { return doc_.get(); }
    CPWView* view() const { return view_; }
    void UpdateTitle();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<CPWDoc> doc_;
    CPWView* view_;
};
