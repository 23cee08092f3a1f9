#include "console/frmhelper.h"

#include <QLabel>
#include <QListWidget>
#include <QTreeWidget>

#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "console/holdfast.h"

namespace {

frmHelper* instance = nullptr;

QLabel* fontLabel(QWidget* parent, const char* name, const QString& face, double points) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font(face);
    font.setPointSizeF(points);
    label->setFont(font);
    return label;
}

}  // namespace

frmHelper::frmHelper() {
    setObjectName(QStringLiteral("frmHelper"));
    setAttribute(Qt::WA_DontShowOnScreen);
    KRSys = new CAxSys(this);
    KRSys->setObjectName(QStringLiteral("KRSys"));
    auto list = [this](const char* name) {
        auto* l = new CAxLvw(this);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    KRTS = list("KRTS");
    KRPO = list("KRPO");
    KRPP = list("KRPP");
    KRPath = list("KRPath");
    lvwTrace = new QListWidget(this);
    lvwTrace->setObjectName(QStringLiteral("lvwTrace"));
    lvwTrace->setProperty("Tag", QString());
    lvwMappings = new QTreeWidget(this);
    lvwMappings->setObjectName(QStringLiteral("lvwMappings"));
    lblCourierNew = fontLabel(this, "lblCourierNew", QStringLiteral("Courier New"), 9.75);
    lblWingDings = fontLabel(this, "lblWingDings", QStringLiteral("WingDings"), 9.75);
    lblTahoma = fontLabel(this, "lblTahoma", QStringLiteral("Tahoma"), 8.25);
    lblLucidaSansUnicode = fontLabel(this, "lblLucidaSansUnicode", QStringLiteral("Lucida Sans Unicode"), 8.25);
}

frmHelper& frmHelper::Get() {
    if (!instance) instance = new frmHelper;
    return *instance;
}

frmHelper* frmHelper::Existing() { return instance; }

void frmHelper::Unload() {
    delete instance;
    instance = nullptr;
}

void frmHelper::Tool(const QString& verb) {
    Holdfast::Trapped([&] {
        // The dispatcher that applies verbs to the tree's nodes comes with
        // the tree window; until then a verb is only recorded.
        Holdfast::LogMsg(QStringLiteral("UNHANDLED: ") + verb);
    });
}
