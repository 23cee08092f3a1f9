// axcall: the automation controls driven late-bound, the way the console
// calls them, and a review renderer. `axcall [--batch] STEP...` runs the
// steps from the event loop, one line per result:
//   new PROGID            makes a control; it becomes the current object
//   new AxServer          a server object with no server and no name (the
//                         class's dynamic creation), to call
//                         GetServerByName on
//   get DISPID [ARG...]   "get D = VALUE"
//   put DISPID VALUE      "put D"
//   call DISPID [ARG...]  "call D = VALUE" ("call D" without a result)
//   obj [@N]              the last returned object (or the Nth) becomes
//                         the current one
//   wait SECONDS          runs the events for that long
//   until EVENT SECONDS   runs the events until EVENT fires, at most
//                         that long ("until EVENT" or "until EVENT timeout")
//   untilarg EVENT ARG SECONDS
//                         the same, until EVENT fires with ARG as its
//                         first argument ("untilarg EVENT ARG [timeout]")
//   png FILE [WxH]        renders the current control as a PNG, at that
//                         size when given
// A member takes as many arguments as its table row has parameters; "@"
// is the last object returned, "@N" the Nth, "null" no object. A failed call prints
// "STEP D error 0x...". Events print as "event NAME(DISPID) ARGS...",
// message boxes as "msgbox TEXT", beeps as "beep"; --batch answers every
// message box with its default button.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ax/axapp.h"
#include "ax/axdispatch.h"
#include "ax/axserver.h"
#include "terminal/uiseam.h"
#include "tests/support/driverout.h"

namespace {

using krdriver::line;
using namespace ax;

// How often each event has fired, by name, and by name and first
// argument as printed.
std::map<std::string, int>& firedCount() {
    static std::map<std::string, int> fired;
    return fired;
}

struct PrintingSeam : CUiSeam {
    bool batch = false;
    QMessageBox::StandardButton MessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) override {
        line("msgbox " + krdriver::oneLine(text.toStdString()));
        return batch ? defaultButton : CUiSeam::MessageBox(parent, text, icon, buttons, defaultButton);
    }
    void Beep(int hertz, int milliseconds) override {
        line("beep");
        if (!batch)
            CUiSeam::Beep(hertz, milliseconds);
    }
};

class Driver {
public:
    explicit Driver(std::vector<std::string> steps) : steps_(std::move(steps)) {}
    // 0 when every step could be read; a failed call is a result, not an
    // error.
    int run();

private:
    std::string text(const QVariant& v) const;
    bool arguments(const char* name, size_t count, QVariantList& out);
    bool member(const char* step, int32_t& dispid, const AxMember*& m);
    void result(const std::string& step, int32_t dispid, const AxResult& r);

    std::vector<std::string> steps_;
    size_t at_ = 0;
    QObject* current_ = nullptr;
    std::vector<std::unique_ptr<QObject>> owned_;
    std::vector<QObject*> returned_;
};

std::string Driver::text(const QVariant& v) const {
    if (v.metaType() == QMetaType::fromType<QObject*>()) {
        QObject* o = v.value<QObject*>();
        if (!o)
            return "[null]";
        const AxInterface* itf = axInterfaceOf(o);
        std::string s = std::string("[") + (itf ? itf->name : o->metaObject()->className());
        const QVariant name = o->property("Name");
        if (name.isValid())
            s += " " + name.toString().toStdString();
        return s + "]";
    }
    if (v.metaType() == QMetaType::fromType<bool>())
        return v.toBool() ? "true" : "false";
    return krdriver::oneLine(v.toString().toStdString());
}

bool Driver::member(const char* step, int32_t& dispid, const AxMember*& m) {
    if (at_ >= steps_.size()) {
        std::fprintf(stderr, "axcall: %s needs a DISPID\n", step);
        return false;
    }
    bool ok = false;
    dispid = QString::fromStdString(steps_[at_++]).toInt(&ok, 0);
    if (!ok) {
        std::fprintf(stderr, "axcall: %s: \"%s\" is no DISPID\n", step, steps_[at_ - 1].c_str());
        return false;
    }
    const AxInterface* itf = axInterfaceOf(current_);
    m = itf ? itf->find(dispid) : nullptr;
    return true;
}

bool Driver::arguments(const char* name, size_t count, QVariantList& out) {
    for (size_t i = 0; i < count; ++i) {
        if (at_ >= steps_.size()) {
            std::fprintf(stderr, "axcall: %s takes %zu arguments\n", name, count);
            return false;
        }
        const QString a = QString::fromStdString(steps_[at_++]);
        if (a.startsWith(u'@')) {
            bool ok = true;
            const int n = a.size() == 1 ? int(returned_.size()) : a.mid(1).toInt(&ok);
            if (!ok || n < 1 || n > int(returned_.size())) {
                std::fprintf(stderr, "axcall: no object %s\n", a.toLocal8Bit().constData());
                return false;
            }
            out << QVariant::fromValue<QObject*>(returned_[size_t(n - 1)]);
        } else if (a == "null") {
            out << QVariant::fromValue<QObject*>(nullptr);
        } else {
            out << a;
        }
    }
    return true;
}

void Driver::result(const std::string& step, int32_t dispid, const AxResult& r) {
    const std::string head = step + " " + std::to_string(dispid);
    if (r.hr != kAxOk) {
        line(head + " error " + krdriver::hex(uint32_t(r.hr)));
        return;
    }
    if (r.value.metaType() == QMetaType::fromType<QObject*>()) {
        if (QObject* o = r.value.value<QObject*>()) {
            owned_.emplace_back(o);
            returned_.push_back(o);
        }
    }
    line(r.value.isValid() ? head + " = " + text(r.value) : head);
}

int Driver::run() {
    while (at_ < steps_.size()) {
        const std::string step = steps_[at_++];
        if (step == "new") {
            if (at_ >= steps_.size()) {
                std::fprintf(stderr, "axcall: new needs a ProgID\n");
                return 2;
            }
            const std::string progId = steps_[at_++];
            QObject* made = progId == "AxServer" ? new CAxServer : createControl(QString::fromStdString(progId));
            if (!made) {
                line("new " + progId + " error unknown ProgID");
                return 1;
            }
            owned_.emplace_back(made);
            current_ = made;
            line("new " + progId);
        } else if (step == "get" || step == "call" || step == "put") {
            int32_t dispid = 0;
            const AxMember* m = nullptr;
            if (!current_) {
                std::fprintf(stderr, "axcall: %s without an object\n", step.c_str());
                return 2;
            }
            if (!member(step.c_str(), dispid, m))
                return 2;
            QVariantList args;
            // An unknown member still takes a put's value: the call's error
            // is the result.
            const size_t count = (m ? m->params.size() : 0) + (step == "put" ? 1 : 0);
            if (!arguments(m ? m->name : step.c_str(), count, args))
                return 2;
            const unsigned kind = step == "get" ? AxGet : step == "put" ? AxPut : AxMethod;
            result(step, dispid, axDispatch(current_, dispid, kind, args));
        } else if (step == "obj") {
            QVariantList which;
            if (at_ < steps_.size() && steps_[at_].starts_with('@')) {
                if (!arguments("obj", 1, which))
                    return 2;
            } else if (!returned_.empty()) {
                which << QVariant::fromValue<QObject*>(returned_.back());
            }
            if (which.isEmpty()) {
                line("obj none");
            } else {
                current_ = which.front().value<QObject*>();
                line("obj " + text(which.front()));
            }
        } else if (step == "wait") {
            const double seconds = at_ < steps_.size() ? std::stod(steps_[at_++]) : 0;
            QEventLoop loop;
            QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
            loop.exec();
            line("wait");
        } else if (step == "until" || step == "untilarg") {
            const size_t needs = step == "until" ? 2 : 3;
            if (at_ + needs > steps_.size()) {
                std::fprintf(stderr, "axcall: %s needs an EVENT%s and SECONDS\n", step.c_str(),
                             needs == 3 ? ", an ARG" : "");
                return 2;
            }
            std::string event = steps_[at_++];
            if (needs == 3)
                event += " " + steps_[at_++];
            const double seconds = std::stod(steps_[at_++]);
            const int before = firedCount()[event];
            QElapsedTimer clock;
            clock.start();
            QEventLoop loop;
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
                if (firedCount()[event] != before || clock.elapsed() >= qint64(seconds * 1000))
                    loop.quit();
            });
            tick.start(20);
            loop.exec();
            line(step + " " + event + (firedCount()[event] == before ? " timeout" : ""));
        } else if (step == "png") {
            if (at_ >= steps_.size()) {
                std::fprintf(stderr, "axcall: png needs a FILE\n");
                return 2;
            }
            const std::string file = steps_[at_++];
            QSize size;
            if (at_ < steps_.size()) {
                const QStringList wh = QString::fromStdString(steps_[at_]).split(u'x');
                bool w = false, h = false;
                if (wh.size() == 2)
                    size = QSize(wh[0].toInt(&w), wh[1].toInt(&h));
                if (w && h && size.width() > 0 && size.height() > 0 && size.width() <= 4096 && size.height() <= 4096)
                    ++at_;
                else
                    size = QSize();
            }
            auto* widget = qobject_cast<QWidget*>(current_);
            if (!widget) {
                line("png " + file + " error no control");
                continue;
            }
            if (size.isValid())
                widget->resize(size);
            else if (widget->width() < 50 || widget->height() < 50)
                widget->resize(640, 400);
            widget->show();
            QCoreApplication::processEvents();
            line("png " + file + (widget->grab().save(QString::fromStdString(file), "PNG") ? "" : " error"));
        } else {
            std::fprintf(stderr, "axcall: unknown step \"%s\"\n", step.c_str());
            return 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    PrintingSeam seam;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--batch" && steps.empty())
            seam.batch = true;
        else
            steps.emplace_back(argv[i]);
    }
    if (steps.empty()) {
        std::fprintf(stderr, "usage: axcall [--batch] STEP...\n");
        return 2;
    }
    SetUiSeam(&seam);
    QThread* gui = QThread::currentThread();
    const int sink = axAddEventSink([gui](QObject*, const AxMember& ev, const QVariantList& args) {
        ++firedCount()[ev.name];
        std::string s = "event " + std::string(ev.name) + "(" + std::to_string(ev.dispid) + ")";
        for (const QVariant& a : args) {
            if (&a == &args.front() && a.metaType() != QMetaType::fromType<QObject*>())
                ++firedCount()[std::string(ev.name) + " " + krdriver::oneLine(a.toString().toStdString())];
            if (a.metaType() == QMetaType::fromType<QObject*>()) {
                QObject* o = a.value<QObject*>();
                const QVariant name = o ? o->property("Name") : QVariant();
                const AxInterface* itf = axInterfaceOf(o);
                s += std::string(" [") + (itf ? itf->name : "null") +
                     (name.isValid() ? " " + name.toString().toStdString() : std::string()) + "]";
            } else {
                s += " " + krdriver::oneLine(a.toString().toStdString());
            }
        }
        if (QThread::currentThread() != gui)
            s += " (off the GUI thread)";
        line(s);
    });
    int status = 0;
    {
        Driver driver(std::move(steps));
        QTimer::singleShot(0, [&] {
            status = driver.run();
            QCoreApplication::exit(0);
        });
        QApplication::exec();
    }
    axRemoveEventSink(sink);
    axApp().ExitInstance();
    SetUiSeam(nullptr);
    line("end");
    return status;
}
