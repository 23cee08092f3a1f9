#include "service/cs/csffxget.h"

#include "base/pi/pie.h"
#include "base/pi/pit.h"

csFFXGetPipe::csFFXGetPipe() {
    for (csFFXRun& r : runs_) r.data.resize(csFFXXmtBufferSize);
    pitThreadBegin(threadMain, 0, this, u"CS FFX Get Thread");
}

csFFXGetPipe::~csFFXGetPipe() {
    stop();
    quit_.store(true);
    watch_.wake();
    watch_.endWait();
}

void csFFXGetPipe::threadMain(void* pipe) { static_cast<csFFXGetPipe*>(pipe)->run(); }

void csFFXGetPipe::start(Fill fill) {
    // The pipe's thread reads fill_ only after it has seen the object
    // active, and only while it is.
    fill_ = std::move(fill);
    released_.store(filled_.load());
    active_.store(true);
    watch_.wake();
}

const csFFXRun& csFFXGetPipe::next() {
    watch_.await([this] { return filled_.load() != released_.load(); });
    return runs_[released_.load() % kRuns];
}

void csFFXGetPipe::release() {
    released_.fetch_add(1);
    watch_.wake();
}

void csFFXGetPipe::stop() {
    // The pipe's thread marks itself filling before its last look at the
    // object: either it sees the object stopped, or this sees it filling
    // and waits for the fill to end.
    active_.store(false);
    watch_.await([this] { return !filling_.load(); });
    released_.store(filled_.load());
}

void csFFXGetPipe::run() {
    for (;;) {
        watch_.await([this] {
            return quit_.load() || (active_.load() && filled_.load() - released_.load() < kRuns);
        });
        if (quit_.load()) break;
        filling_.store(true);
        if (active_.load()) {
            csFFXRun& r = runs_[filled_.load() % kRuns];
            fill_(r);
            if (r.last) active_.store(false);
            filled_.fetch_add(1);
        }
        filling_.store(false);
        watch_.wake();
    }
    watch_.endTell();
}
