// The terminal's dialogs, bound to their template numbers (property
// "templateId") with their controls named by identifier, as the resources
// defined them. Every dialog is filled when it is constructed, so that a
// test seam sees what a person would.
#pragma once

#include <QDialog>
#include <QFont>
#include <QStringList>

#include <vector>

#include "terminal/termapp.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

// Binds a dialog to its template and gives it OK (1) and Cancel (2).
class CTermDialog : public QDialog {
    Q_OBJECT
public:
    CTermDialog(int templateId, const QString& caption, QWidget* parent);
    int templateId() const { return property("templateId").toInt(); }
    // A control by its identifier.
    template <class T>
    T* Control(int id) const {
        return findChild<T*>(QString::number(id));
    }

protected:
    QPushButton* okButton_ = nullptr;
    void AddButtons(const QString& okText = QString());
};

// 130 "Connect to server".
class CConnectDlg : public CTermDialog {
    Q_OBJECT
public:
    CConnectDlg(const std::vector<CConnectionEntry>& saved, QWidget* parent);
    QString server() const;
    QString portText() const;
};

// 131 "Disconnect".
class CDisconnectDlg : public CTermDialog {
    Q_OBJECT
public:
    CDisconnectDlg(const QStringList& names, QWidget* parent);
    QStringList selected() const;
};

// 132 "Choose PICI Windows".
class CChooseWindowsDlg : public CTermDialog {
    Q_OBJECT
public:
    CChooseWindowsDlg(const QStringList& lines, QWidget* parent);
    // The chosen lines in list order (all after "Open All Windows").
    std::vector<int> chosen() const { return chosen_; }
    void accept() override;

private:
    std::vector<int> chosen_;
    bool all_ = false;
};

// 135 "User Preferences".
class CPrefsDlg : public CTermDialog {
    Q_OBJECT
public:
    CPrefsDlg(bool openAll, const QString& logDir, const QFont& font, QWidget* parent);
    bool openAll() const;
    QString logDirText() const;
    bool fontChanged() const { return fontChanged_; }
    const QFont& font() const { return font_; }
    void accept() override;

private:
    QFont font_;
    bool fontChanged_ = false;
};

// 136 "Credentials for server".
class CCredentialsDlg : public CTermDialog {
    Q_OBJECT
public:
    CCredentialsDlg(const QString& server, const QString& user, const QString& domain, QWidget* parent);
    QString user() const;
    QString domain() const;
    bool saveForServer() const;
    bool saveAsDefault() const;
    // Moves the typed password into the block (UTF-16 with its 0, zero
    // filled, enciphered) and clears the field and every copy.
    void TakePassword(std::array<uint8_t, 32>& block);
};

// 137 "Auto connect" (modeless).
class CAutoConnectDlg : public CTermDialog {
    Q_OBJECT
public:
    CAutoConnectDlg(const QString& server, QWidget* parent);
};

// The preferences' log folder check: empty when a temporary file can be
// made there, else the message to show (warnings go to `warning`).
QString CheckLogDirectory(const QString& directory, QString& warning);
