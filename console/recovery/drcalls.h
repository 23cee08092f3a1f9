// The recovery members of a server object, called late bound as the
// console calls every automation object.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

namespace DRCalls {

inline QString Name(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

inline bool GetDataset(QObject* server, int index, int& tape, double& time) {
    bool found = false;
    if (server)
        QMetaObject::invokeMethod(server, "GetDataset", Q_RETURN_ARG(bool, found), Q_ARG(int, index), Q_ARG(int*, &tape),
                                  Q_ARG(double*, &time));
    return found;
}

// True when the server says the scan has ended.
inline bool GetScanProgress(QObject* server, int& scanned, int& total) {
    bool ended = false;
    if (server)
        QMetaObject::invokeMethod(server, "GetScanProgress", Q_RETURN_ARG(bool, ended), Q_ARG(int*, &scanned),
                                  Q_ARG(int*, &total));
    return ended;
}

inline void GetRestoreProgress(QObject* server, int& tape, short& stage) {
    if (server)
        QMetaObject::invokeMethod(server, "GetRestoreProgress", Q_ARG(int*, &tape), Q_ARG(short*, &stage));
}

inline void Call(QObject* server, const char* member) {
    if (server) QMetaObject::invokeMethod(server, member);
}

}  // namespace DRCalls
