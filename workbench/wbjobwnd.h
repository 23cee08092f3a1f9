// A job status window: its document (`CJDoc`), which owns a copy of the
// job, and its view (`CJView`, form 142) with the job's identity, type,
// servers and start, and the running-status messages the server sends.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

class QLabel;
class CObJob;
class CWorkbenchApp;

class CJDoc : public QObject {
    Q_OBJECT
public:
    explicit CJDoc(CWorkbenchApp* app);
    ~CJDoc() override;

    // Takes the job copy; registers with the application.
    bool OnOpenDocument(std::unique_ptr<CObJob> job);
    CObJob* job() const { return job_.get(); }
    // "Job: " and the name, or "Job(x): " once the job ended.
    QString title() const { return title_; }
    void MarkEnded();

signals:
    void titleChanged(const QString& title);

private:
    CWorkbenchApp* app_;
    std::unique_ptr<CObJob> job_;
    QString title_;
};

class CJView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kForm = 142;

    CJView(CWorkbenchApp* app, CJDoc* doc, QWidget* parent = nullptr);
    ~CJView() override;

    void OnInitialUpdate();
    // The running status changed: the messages are read again.
    void OnStatusChanged();

    CJDoc* document() const { return doc_; }
    // "Scan Replication (obsolete)" … "Active Dir Restore", else
    // "?Unknown type".
    static QString JobTypeName(uint32_t type);

private:
    CWorkbenchApp* app_;
    CJDoc* doc_;
    // What the library's notices are addressed to.
    uintptr_t handle_;
    QLabel* id_;
    QLabel* type_;
    QLabel* started_;
    QLabel* source_;
    QLabel* dest_;
    QLabel* status_;
    bool registered_ = false;
};
