// frmWait: the splash shown while the servers are discovered, and, with
// an empty caption, the About box. It shows the splash picture, the
// version and release texts and, on the Z key, the scrolling credits.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QTimer;

class frmWait : public QDialog {
    Q_OBJECT
public:
    frmWait();

    // Closes the window in its About role; nothing in the splash role.
    void Leave();
    // Builds, shuffles and starts the credits.
    void Credits();

    // The comment text of the program's version record ("" when none).
    static QString ProgramComment();
    // The release text of a comment (or the root control's version) and
    // the short version text made from it.
    static QString ReleaseText(const QString& comment, const QString& fallback);
    static QString VersionText(const QString& release);
    // Where "splash.bmp" is looked for: the program's folder unless set.
    static void SetPictureFolder(const QString& folder);
    // The built-in picture.
    static QPixmap BuiltInPicture();

    QLabel* imgBrushed = nullptr;
    QLabel* lblVersion[2] = {};
    QLabel* lblRelease = nullptr;
    QWidget* picViewPort = nullptr;
    QPlainTextEdit* txtCredits = nullptr;
    QListWidget* lstCredits = nullptr;
    QTimer* tmrTimer = nullptr;

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

private:
    void Step();
    // Places the viewport and the labels for the window's inner size.
    void Layout();
};
