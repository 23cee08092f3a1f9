// Test support for the automation controls: late-bound calls made the way
// the console makes them (each expected to succeed), and a seam that keeps
// the message boxes the objects show.
#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>
#include <QVariant>

#include <memory>

#include "ax/axdispatch.h"
#include "terminal/uiseam.h"

namespace axtest {

inline QVariant get(QObject* o, int dispid, QVariantList args = {}) {
    const ax::AxResult r = ax::axDispatch(o, dispid, ax::AxGet, args);
    EXPECT_EQ(r.hr, ax::kAxOk) << dispid << " " << r.value.toString().toStdString();
    return r.value;
}
inline void put(QObject* o, int dispid, QVariant v) {
    EXPECT_EQ(ax::axDispatch(o, dispid, ax::AxPut, {v}).hr, ax::kAxOk) << dispid;
}
inline QVariant call(QObject* o, int dispid, QVariantList args = {}) {
    const ax::AxResult r = ax::axDispatch(o, dispid, ax::AxMethod, args);
    EXPECT_EQ(r.hr, ax::kAxOk) << dispid << " " << r.value.toString().toStdString();
    return r.value;
}
// An object a member handed out; the caller owns it.
inline std::unique_ptr<QObject> object(const QVariant& v) { return std::unique_ptr<QObject>(v.value<QObject*>()); }
inline QVariant arg(QObject* o) { return QVariant::fromValue(o); }

// Message boxes become lines; each answers with its default button.
class Seam : public CUiSeam {
public:
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                           QMessageBox::StandardButtons,
                                           QMessageBox::StandardButton defaultButton) override {
        shown << text;
        return defaultButton;
    }
    void Beep(int, int) override { ++beeps; }
    QStringList shown;
    int beeps = 0;
};

} // namespace axtest
