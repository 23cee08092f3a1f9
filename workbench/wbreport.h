// A server's report: the dialog that runs it and waits for the server
// without blocking the window, and the read-only window that shows its
// text, with "&Refresh" and "&Properties...".
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <QString>

#include <cstdint>

#include "workbench/wbchild.h"
#include "workbench/wbhandles.h"

class QLabel;
class CObServer;
class CWorkbenchApp;

class CDlgRunningReport : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplate = 185;
    CDlgRunningReport(CObServer* server, uint32_t flags, QWidget* parent = nullptr, CWorkbenchApp* app = nullptr);
    ~CDlgRunningReport() override;

    // The opening step: asks the server for the report (the dialog does it
    // itself once shown).
    void Begin();
    // The server's completion notice, on the window thread.
    void OnCompletion(int result);
    void OnCancel();

    QString requestText;
    const QString& reportText() const { return report_; }
    wb::WindowHandle handle() const { return handle_; }
    // The completion callback the library is given.
    static void Completion(uintptr_t context, CObServer* server, int result);
    QString statusText() const;
    bool sawWaiting() const { return sawWaiting_; }

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;
    // The server's report requests (tests put their own in their place).
    virtual void RunRequest();
    virtual std::u16string ReadRequest();
    virtual void CancelRequest();

private:
    void Finish(int result);

    CObServer* server_;
    uint32_t flags_;
    CWorkbenchApp* app_;
    wb::WindowHandle handle_;
    QLabel* status_;
    QString report_;
    bool begun_ = false;
    bool inside_ = false;
    bool early_ = false;
    bool finished_ = false;
    bool sawWaiting_ = false;
    int result_ = 0;
};

class CReportDoc : public QObject {
    Q_OBJECT
public:
    CReportDoc(CObServer* server, const QString& text);
    CObServer* server() const { return server_; }
    QString title() const;
    const QString& text() const { return text_; }
    void SetReport(const QString& text);

signals:
    void changed();

private:
    CObServer* server_;
    QString text_;
};

class CReportView : public QPlainTextEdit, public CChildCommands {
    Q_OBJECT
public:
    static constexpr int ID_REFRESH = 32818;
    static constexpr int ID_PROPERTIES = 32819;
    CReportView(CWorkbenchApp* app, CReportDoc* doc, QWidget* parent = nullptr);
    CReportDoc* document() const { return doc_; }

    bool Handles(int id) const override { return id == ID_REFRESH || id == ID_PROPERTIES; }
    void OnCommand(int id) override;
    bool IsCommandEnabled(int id) const override { return Handles(id); }
    void OnRefresh();
    void OnProperties();
    // The running-report dialog for the server; the text on OK.
    static bool RunReport(CWorkbenchApp* app, CObServer* server, uint32_t flags, const QString& request,
                          QWidget* parent, QString& text);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnUpdate();
    CWorkbenchApp* app_;
    CReportDoc* doc_;
};
