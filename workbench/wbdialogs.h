// The workbench's small modal dialogs: its settings (130), the choice of
// the server to manage (131, "Target Servers"), the account for a server
// (160) and the library settings (223). Every control's object name is its
// designed identifier; each dialog's "templateId" property its resource.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class CObServer;
class CObServerIterator;
class CWorkbenchApp;

class CDlgSettings : public QDialog {
    Q_OBJECT
public:
    explicit CDlgSettings(QWidget* parent = nullptr);

    QString serverList() const;
    void setServerList(const QString& text);
    bool noDefaultJobEnumeration() const;
    void setNoDefaultJobEnumeration(bool on);

private:
    QLineEdit* servers_;
    QCheckBox* noJobs_;
};

class CDlgServerList : public QDialog {
    Q_OBJECT
public:
    CDlgServerList(CWorkbenchApp* app, CObServerIterator* iterator, QWidget* parent = nullptr);

    // The server chosen by OK (not yet connected).
    CObServer* selectedServer() const { return selected_; }
    // True when filling the list failed (the dialog then cancels itself).
    bool fillFailed() const { return fillFailed_; }

    void FillList();
    void OnSearch();
    void OnSettings();
    void OnOk();

private:
    CWorkbenchApp* app_;
    CObServerIterator* iterator_;
    CObServer* selected_ = nullptr;
    bool fillFailed_ = false;
    QListWidget* list_;
    QLineEdit* timeout_;
    QPushButton* ok_;
};

// "Source Server" (169): for one target server, the source of a pair to
// replicate from (mode set) or to stop replicating (mode clear), connected
// on demand.
class CDlgSourceServer : public QDialog {
    Q_OBJECT
public:
    CDlgSourceServer(CWorkbenchApp* app, CObServer* target, int mode, QWidget* parent = nullptr);

    CObServer* selectedServer() const { return selected_; }
    bool fillFailed() const { return fillFailed_; }

    void UpdateState();
    void OnConnect();
    void OnOk();
    QString stateText() const;

private:
    void FillList();

    CWorkbenchApp* app_;
    CObServer* target_;
    int mode_;
    CObServer* selected_ = nullptr;
    bool fillFailed_ = false;
    QListWidget* list_;
    QLabel* state_;
    QPushButton* connect_;
    QPushButton* ok_;
};

class CDlgCredentials : public QDialog {
    Q_OBJECT
public:
    explicit CDlgCredentials(QWidget* parent = nullptr);

    // The opener fills these before running the dialog and reads them
    // after OK.
    void setServerName(const QString& name);
    void setUserName(const QString& name);
    void setDomain(const QString& domain);
    QString userName() const;
    QString domain() const;
    QString password() const;
    void clearPassword();
    bool saveAsDefault() const;
    bool saveForServer() const;

private:
    QLabel* server_;
    QLineEdit* user_;
    QLineEdit* domain_;
    QLineEdit* password_;
    QCheckBox* saveDefault_;
    QCheckBox* saveServer_;
};

class CDlgLibrarySettings : public QDialog {
    Q_OBJECT
public:
    explicit CDlgLibrarySettings(QWidget* parent = nullptr);

    bool tracing() const;
    void setTracing(bool on);

private:
    QCheckBox* tracing_;
};
