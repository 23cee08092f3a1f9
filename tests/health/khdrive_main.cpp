// khdrive: krhealth in this process on the offscreen platform, driven by
// steps run from the event loop (also while a modal dialog or message box
// is open).
//   khdrive [--command-line TEXT] STEP...
// Steps: wait S | until TITLE S | press NAME | set NAME TEXT |
//   check NAME on|off | select NAME INDEX | answer BUTTON | dump |
//   png main|active FILE | quit
// Message boxes print `msgbox ICON "TITLE" TEXT -> BUTTON` on standard
// output and take the button of the last `answer` step, else their default.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "health/khforms.h"
#include "health/khmain.h"
#include "health/khreview.h"

namespace {

// Turns the command line into a list of steps and plays them against a live health window in the
// same process. A repeating timer calls Next, which polls the timed steps without blocking and
// hands the others to Run one at a time; controls are looked up by object name in the window that
// is active at that moment. Boxes that come through the seam are answered from lastAnswer, which
// an `answer` step fills beforehand. A failed step is reported and counted, the script goes on,
// and the count decides the exit status.
struct Step {
    QString verb;
    QStringList args;
};

QString lastAnswer;

class DriverSeam : public KhSeam {
public:
    QMessageBox::StandardButton Box(QWidget*, const KhBox& box) override {
        QMessageBox::StandardButton answer = box.defaultButton;
        const QMessageBox::StandardButton all[] = {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::No,
                                                   QMessageBox::Cancel};
        // An answer counts only if the box offers that button: with `answer yes`, a box of Yes and
        // No gives Yes whatever its default, while a box with OK alone keeps its default.
        for (auto b : all)
            if (!lastAnswer.isEmpty() && khButtonName(b).compare(lastAnswer, Qt::CaseInsensitive) == 0 &&
                (box.buttons & b))
                answer = b;
        // Cleared even when no button matched, so one `answer` serves one box and cannot leak into
        // the next.
        lastAnswer.clear();
        std::printf("%s\n", khBoxLine(box, answer).toUtf8().constData());
        // Standard output is buffered when piped; flushing keeps these lines in order with the
        // messages Fail writes to standard error.
        std::fflush(stdout);
        return answer;
    }
    bool Help(const QString&, int) override { return false; }
    void Beep() override {}
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "khdrive: %s\nusage: khdrive [--command-line TEXT] STEP...\n", why);
    std::exit(64);
}

QWidget* activeWindow() {
    // A modal window takes the input, so it comes first. The visible frmLog serves when the
    // platform reports no active window; null is left for the callers to report as a failed step.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QLatin1String("frmLog")) return w;
    return nullptr;
}

bool windowShown(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title) return true;
    return false;
}

class Driver : public QObject {
public:
    Driver(std::vector<Step> steps, frmLog& main) : steps_(std::move(steps)), main_(main) {
        connect(&timer_, &QTimer::timeout, this, &Driver::Next);
        // The steps begin once the first report is shown.
        connect(&main, &frmLog::ReportShown, this, [this] { timer_.start(20); });
    }
    int failures() const { return failures_; }

private:
    void Fail(const QString& why) {
        std::fprintf(stderr, "khdrive: step %zu (%s): %s\n", current_ + 1, steps_[current_].verb.toUtf8().constData(),
                     why.toUtf8().constData());
        ++failures_;
    }
    template <class T>
    T* Control(const QString& name) {
        QWidget* window = activeWindow();
        T* control = window ? window->findChild<T*>(name) : nullptr;
        if (!control) Fail(QStringLiteral("no control %1 in the active window").arg(name));
        return control;
    }

    // Steps run one at a time; a nested step never starts while one runs
    // (a press may open a modal dialog and run its own event loop).
    void Next() {
        // After the last step the ticks find nothing to do; the program ends when its windows
        // close, so a script ends with `quit`.
        if (busy_ || at_ >= steps_.size()) return;
        const Step& step = steps_[at_];
        if (step.verb == QLatin1String("wait") || step.verb == QLatin1String("until")) {
            const double seconds = step.args.last().toDouble();
            // The clock starts at the first tick that sees the step, and later ticks come back
            // here until it is done. `wait 0.3` ends on the first tick at 300 ms or more;
            // returning in between keeps the event loop running.
            if (!since_.isValid()) since_.start();
            const bool waited = since_.elapsed() >= seconds * 1000;
            if (step.verb == QLatin1String("until") && !windowShown(step.args[0])) {
                if (!waited) return;
                current_ = at_;
                Fail(QStringLiteral("no window \"%1\"").arg(step.args[0]));
            } else if (step.verb == QLatin1String("wait") && !waited) {
                return;
            }
            since_.invalidate();
            ++at_;
            return;
        }
        busy_ = true;
        current_ = at_++;
        Run(steps_[current_]);
        busy_ = false;
    }

    void Run(const Step& step) {
        const QString& verb = step.verb;
        if (verb == QLatin1String("press")) {
            if (auto* b = Control<QAbstractButton>(step.args[0])) {
                // The click runs after this step, so a modal dialog it opens
                // does not hold the driver.
                QTimer::singleShot(0, b, [b] { QTest::mouseClick(b, Qt::LeftButton); });
            }
        } else if (verb == QLatin1String("set")) {
            if (auto* e = Control<QLineEdit>(step.args[0])) {
                e->setFocus();
                e->setText(step.args[1]);
            }
        } else if (verb == QLatin1String("check")) {
            // Looked up as QAbstractButton so that radio buttons work too. A word other than `on`
            // means off.
            if (auto* c = Control<QAbstractButton>(step.args[0])) c->setChecked(step.args[1] == QLatin1String("on"));
        } else if (verb == QLatin1String("select")) {
            if (auto* c = Control<QComboBox>(step.args[0])) {
                c->setCurrentIndex(step.args[1].toInt());
                // setCurrentIndex does not emit activated, which Qt keeps for a choice by the
                // user, so handlers connected to it would not run without this line.
                emit c->activated(c->currentIndex());
            }
        } else if (verb == QLatin1String("answer")) {
            lastAnswer = step.args[0];
        } else if (verb == QLatin1String("dump")) {
            for (const QString& line : khDumpShown()) std::printf("%s\n", line.toUtf8().constData());
            std::fflush(stdout);
        } else if (verb == QLatin1String("png")) {
            QWidget* w = step.args[0] == QLatin1String("main") ? &main_ : activeWindow();
            if (!w || !w->grab().save(step.args[1], "PNG")) Fail(QStringLiteral("cannot write %1").arg(step.args[1]));
        } else if (verb == QLatin1String("quit")) {
            // Deferred like the click, so that busy_ is already cleared should closing run an
            // event loop of its own.
            QTimer::singleShot(0, &main_, [this] { main_.close(); });
        }
    }

    std::vector<Step> steps_;
    frmLog& main_;
    QTimer timer_;
    QElapsedTimer since_;
    std::size_t at_ = 0, current_ = 0;
    bool busy_ = false;
    int failures_ = 0;
};

std::vector<Step> parse(int argc, char** argv, QString& commandLine) {
    struct Verb {
        const char* name;
        int argc;
    } const verbs[] = {{"wait", 1},   {"until", 2},  {"press", 1}, {"set", 2}, {"check", 2},
                       {"select", 2}, {"answer", 1}, {"dump", 0},  {"png", 2}, {"quit", 0}};
    std::vector<Step> steps;
    for (int i = 1; i < argc;) {
        const QString word = QString::fromLocal8Bit(argv[i++]);
        if (word == QLatin1String("--command-line")) {
            if (i >= argc) usage("--command-line needs a text");
            commandLine = QString::fromLocal8Bit(argv[i++]);
            continue;
        }
        const Verb* verb = nullptr;
        for (const Verb& v : verbs)
            if (word == QLatin1String(v.name)) verb = &v;
        if (!verb) usage("unknown step");
        // i already stands past the verb. For `khdrive until Title`, argc is 3 and i is 2, so 2 +
        // 2 > 3 ends the run with the usage.
        if (i + verb->argc > argc) usage("a step lacks its arguments");
        Step step{word, {}};
        for (int k = 0; k < verb->argc; ++k) step.args << QString::fromLocal8Bit(argv[i++]);
        steps.push_back(step);
    }
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    QString commandLine;
    // Parsed before QApplication exists, since its constructor takes Qt's own options out of argc
    // and argv. The platform must be in the environment by then too; a value set by the caller is
    // kept.
    std::vector<Step> steps = parse(argc, argv, commandLine);
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("krhealth"));
    DriverSeam seam;
    khSeamSet(&seam);
    khProgram().advanced = khAdvancedMode(commandLine);
    int failures = 0;
    {
        // The seam and the advanced flag are in place before the window is built. The driver
        // connects before show, so it cannot miss the first ReportShown, and being declared later
        // it is destroyed before the window it refers to.
        frmLog window;
        Driver driver(std::move(steps), window);
        QObject::connect(&qt, &QApplication::lastWindowClosed, &qt, &QApplication::quit);
        window.show();
        QApplication::exec();
        failures = driver.failures();
    }
    khSeamSet(nullptr);
    return failures ? 1 : 0;
}
