// The console's report settings of a storage server: the flags, the
// largest report file, the report path, the daily run time and the mail
// recipients, over a configuration the server object read. Made by
// dynamic creation it has none: every get is empty and every put ignored.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class CObReportConfig;

class CAxReportConfig : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxReportConfig")
    Q_PROPERTY(int Flags READ Flags WRITE setFlags)
    Q_PROPERTY(int MaxFileSize READ MaxFileSize WRITE setMaxFileSize)
    Q_PROPERTY(QString Pathname READ Pathname WRITE setPathname)
    Q_PROPERTY(int RunTime READ RunTime WRITE setRunTime)
    Q_PROPERTY(QString ToList READ ToList WRITE setToList)
public:
    CAxReportConfig();
    explicit CAxReportConfig(std::unique_ptr<CObReportConfig> config);
    ~CAxReportConfig() override;

    // What the server object writes back; null without a configuration.
    CObReportConfig* config() const { return config_.get(); }

    int Flags() const;
    void setFlags(int flags);
    int MaxFileSize() const;
    void setMaxFileSize(int kilobytes);
    QString Pathname() const;
    void setPathname(const QString& path);
    int RunTime() const;
    void setRunTime(int minute);
    QString ToList() const;
    void setToList(const QString& names);

private:
    std::unique_ptr<CObReportConfig> config_;
};
