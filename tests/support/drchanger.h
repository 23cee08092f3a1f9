// Test support: a server on a changer in a test host (HostChanger) whose
// own databases a test loses and gets back: its recovery-mode switch, the
// dataset folder with a marker file of a copy's own, and that copy written
// to the tape of slot 1.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/krregistry.h"
#include "tests/support/hostchanger.h"
#include "tests/support/svc.h"

namespace krtest {

class DatasetsChanger : public HostChanger {
protected:
    DatasetsChanger(std::string host, std::vector<uint32_t> tapes) : HostChanger(std::move(host), std::move(tapes)) {}
    void SetUp() override {
        HostChanger::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        datasets_ = svc_.root_ + "/data/protected";
    }

    uint32_t runMode() {
        kr::reg::Value v;
        if (kr::reg::Hive(svc_.root_ + "/registry").getValue(kRunModeKey, u"RunMode", v) != kr::reg::Status::Ok) return 0;
        return uint32_t(v.number);
    }
    void runModeSet(uint32_t mode) {
        ASSERT_EQ(kr::reg::Hive(svc_.root_ + "/registry")
                      .setValue(kRunModeKey, u"RunMode", kr::reg::Value::dword(mode), true),
                  kr::reg::Status::Ok);
    }
    void marker(const std::string& text) { std::ofstream(datasets_ + "/MARKER.DAT") << text; }
    std::string markerRead() { return readAll(datasets_ + "/MARKER.DAT"); }
    // The plain files of the dataset folder.
    std::vector<std::string> datasetFiles() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(datasets_))
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A first start in the normal mode writes a copy of the datasets
    // (with a marker file of the copy's own) to the tape of slot 1.
    void copyOnTape() {
        ASSERT_NO_FATAL_FAILURE(start());
        marker("the copy");
        const std::string written = console_->ok("djtest\\DatasetsToTape 1", 120000);
        ASSERT_TRUE(has(written, "tape 10000")) << written;
        stop();
    }

    static constexpr char16_t kRunModeKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";
    std::string datasets_;
};

}  // namespace krtest
