// Test support for the half of an automation host test that runs inside
// the service's host (started by AxServiceHost::runSelfInHost): the
// application the controls need and the server found by its host name.
// The seam that keeps the message boxes is axtest::Seam (axcalls.h).
#pragma once

#include <QApplication>

#include <string>
#include <string_view>

#include "ob/obiter.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "tests/support/axcalls.h"

namespace axtest {

// The application of a test program inside a host, named `name`, with
// `seam` (if any) answering for the user while it lives, so that no
// early return leaves the objects a seam that is gone. Qt keeps argc and
// argv for the application's whole life, so they live as long as the
// program; one application a program.
class InHostApp : public QApplication {
public:
    explicit InHostApp(const char* name, CUiSeam* seam = nullptr)
        : QApplication(argc_, argvOf(name)), seam_(seam) {
        if (seam_)
            SetUiSeam(seam_);
    }
    ~InHostApp() override {
        if (seam_)
            SetUiSeam(nullptr);
    }
    InHostApp(const InHostApp&) = delete;
    InHostApp& operator=(const InHostApp&) = delete;

private:
    static char** argvOf(const char* name) {
        static std::string program;
        static char* argv[2]{};
        program = name;
        argv[0] = program.data();
        return argv;
    }
    static inline int argc_ = 1;
    CUiSeam* seam_;
};

// The server `it` lists under `name`, or null.
inline CObServer* findServer(CObServerIterator& it, std::u16string_view name) {
    CObServer* found = nullptr;
    void* find = it.SVFindOpen(0);
    while (CObServer* s = it.SVFindNext(find))
        if (!found && s->m_DisplayName == name)
            found = s;
    it.SVFindClose(find);
    return found;
}

// `it` listing just `host`, and that host's server (null if it has none).
inline CObServer* listServer(CObServerIterator& it, const std::u16string& host) {
    it.Initialize({host});
    return findServer(it, host);
}

} // namespace axtest
