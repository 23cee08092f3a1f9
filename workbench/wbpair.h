// The relation between a protected (source) server and its targets: the
// pair record (153) that opens the pair's drive mappings, the list of a
// protected server's target servers (156), and the wait (170) until a
// pair has registered with or unregistered from its target.
#pragma once

#include <QDialog>
#include <QString>

#include <ctime>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class CObPlatformPair;
class CObServer;
class CWorkbenchApp;

class CDlgPairRecord : public QDialog {
    Q_OBJECT
public:
    // The pair stays the opener's.
    CDlgPairRecord(CWorkbenchApp* app, CObPlatformPair* pair, QWidget* parent = nullptr);
    void OnDriveMappings();
    // The last-update time as the record shows it ("%c").
    static QString ChangedText(std::time_t t);

private:
    CWorkbenchApp* app_;
    CObPlatformPair* pair_;
};

class CDlgTargetServers : public QDialog {
    Q_OBJECT
public:
    CDlgTargetServers(CWorkbenchApp* app, CObServer* protectedServer, QWidget* parent = nullptr);

    void FillList();
    void OnAdd();
    void OnRemove();
    // The confirmation of removing `target` when `count` targets are listed.
    static QString RemoveQuestion(const QString& protectedServer, const QString& target, int count);

private:
    CWorkbenchApp* app_;
    CObServer* server_;
    QListWidget* list_;
    QLineEdit* name_;
    QPushButton* add_;
    QPushButton* remove_;
};

class CDlgWaitRegister : public QDialog {
    Q_OBJECT
public:
    // Waits for `pair` to register (`registering` set) or unregister.
    CDlgWaitRegister(CObPlatformPair* pair, bool registering, QWidget* parent = nullptr);
    // A state notice of the pair, forwarded by the opener: ends the wait
    // with OK once the pair is in the wanted state.
    void OnPairNotice();
    // True when a pair in `state` ends the wait.
    static bool Reached(bool registering, uint32_t state);

private:
    CObPlatformPair* pair_;
    bool registering_;
};
