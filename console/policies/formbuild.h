// What the policy windows' builders share: a control given its object
// name (the name the shared procedures find it by), and a wrapped label
// placed at its spot.
#pragma once

#include <QLabel>
#include <QRect>
#include <QString>
#include <QWidget>

namespace FormBuild {

template <class T>
T* named(T* control, const QString& name) {
    control->setObjectName(name);
    return control;
}

inline QLabel* label(QWidget* parent, const QString& name, const QString& text, const QRect& at) {
    auto* l = named(new QLabel(text, parent), name);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setGeometry(at);
    return l;
}

}  // namespace FormBuild
