// What the restore windows share: the date texts they keep in Tags, the
// automation dates those stand for, and their entries in the console's
// forms registry.
#pragma once

#include <QDateTime>
#include <QString>

namespace RestoreForms {

// A date and time as the Tags keep it (the date picker's form).
inline const QString kStamp = QStringLiteral("yyyy-MM-dd hh:mm:ss");

// The date and time of a Tag text (also in ISO form); invalid for other
// texts.
QDateTime FromTag(const QString& tag);
// An automation date (days since 30 December 1899, local time) and back.
double ToDate(const QDateTime& when);
QDateTime FromDate(double date);
// "ddd", the short date and the medium time, blank-separated.
QString ShowDate(const QDateTime& when);

// frmRestWiz and frmRestoreOpt in the forms registry.
void RegisterForms();

// The forwarded version-scan events of the root control.
void ForwardScanEvents(QObject* root);

}  // namespace RestoreForms
