// Test support of the cluster and buffer managers: real dataset files in a
// fresh folder with the file layer up and a transaction open, the record
// database's settings as its start-up would set them, and raw access to
// the bytes of a dataset file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/krtext.h"
#include "service/ds/dm/dsbm_private.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

// Little-endian numbers inside the bytes of a file.
inline uint32_t u32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
inline void u32Put(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
// Offset of cluster n in a file of cluster size c.
inline size_t at(uint32_t n, uint32_t c) { return dsrmHeaderBytes + size_t(n - 1) * c; }

class DsStoreTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        data_ = root() + "/data";
        std::filesystem::create_directories(data_);
        dsfjInitializeAt({kr::fromOs(root() + "/journal"), {kr::fromOs(data_)}});
        _dsdmGlobalStruct& g = _dsdmGlobal;
        g.FailureEncountered = FALSE;
        g.FailureIgnored = FALSE;
        g.MaximumBuffersPerDataset = 50;
        g.MaximumDirtyBuffersPerDataset = 45;
        g.DatasetTimeout = 5000;
        g.BufferTimeout = 5000;
        g.LRUTimeout = 10;
        g.MinimumAgeBeforePurge = 1000;
        g.TransactionTimeout = 200;
        g.CommitLock = pismLockOpen(nullptr);
        g.TActionInProgress = FALSE;
        _dsrmTransactionBegin();
    }
    void TearDown() override {
        for (auto& shared : open_)
            if (shared->DatasetFileHandle) thrownBy([&] { _dsrmDatasetClose(shared.get()); });
        open_.clear();
        pismLockClose(_dsdmGlobal.CommitLock);
        _dsdmGlobal.CommitLock = nullptr;
        _dsdmGlobal.TActionInProgress = FALSE;
        dsfjDeinitialize();
        _dsdmGlobal.FailureEncountered = FALSE;
        KrBaseTest::TearDown();
    }

    std::string os(const std::string& name) const { return data_ + "/" + name + ".DSS"; }
    std::u16string path(const std::string& name) const { return kr::fromOs(os(name)); }

    // A number key and a string key of up to 31 characters by default.
    uint32_t create(const std::string& name, uint32_t cluster, std::vector<_dsrmKeyInfo> keys = {{1, 0, 0}, {0, 64, 0}}) {
        const uint32_t count = static_cast<uint32_t>(keys.size());
        keys.resize(std::max<size_t>(keys.size(), dsdmMaxKeys));
        return thrownBy([&] { _dsrmDatasetCreate(path(name).c_str(), 512, cluster, count, keys.data()); });
    }
    _dsdmDatasetSharedObject* open(const std::string& name, uint32_t* code = nullptr) {
        open_.push_back(std::make_unique<_dsdmDatasetSharedObject>());
        _dsdmDatasetSharedObject* shared = open_.back().get();
        const uint32_t c = thrownBy([&] { _dsrmDatasetOpen(path(name).c_str(), 512, shared); });
        if (code) *code = c;
        else EXPECT_EQ(0u, c);
        return c ? nullptr : shared;
    }
    void close(_dsdmDatasetSharedObject* shared) { EXPECT_EQ(0u, thrownBy([&] { _dsrmDatasetClose(shared); })); }
    // Writes everything and commits, as a pass of the flush thread does.
    void flush(_dsdmDatasetSharedObject* shared) {
        EXPECT_EQ(0u, thrownBy([&] {
            pismLockSet(-1, pismLockWriteLock, 1, shared->DatasetLock);
            const auto status = _dsbmDatasetFlush(shared, TRUE, FALSE);
            pismLockRelease(1, shared->DatasetLock);
            EXPECT_NE(DatasetDirty, status);
            _dsrmTransactionEnd();
            _dsrmTransactionBegin();
        }));
    }
    // Deletes the records with number keys step, 2 x step, ... up to n.
    void recordsDelete(_dsdmDatasetSharedObject* shared, uint32_t step, uint32_t n) {
        for (uint32_t i = step; i <= n; i += step) {
            _dsbmBufferInfo* b = nullptr;
            ASSERT_EQ(0u, thrownBy([&] {
                b = _dsbmRecordLocateByKey(shared, 0, &i);
                _dsbmTransactionBegin(TRUE, 1, &b, FALSE);
                _dsbmRecordDelete(shared, b);
            })) << i;
        }
    }
    // A new record with number key `n` and string key "Key-n", released.
    uint32_t recordNew(_dsdmDatasetSharedObject* shared, uint32_t n) {
        const std::u16string text = u"Key-" + kr::fromOs(std::to_string(n));
        const void* keys[] = {&n, text.c_str(), nullptr};
        _dsbmBufferInfo* b = nullptr;
        EXPECT_EQ(0u, thrownBy([&] { b = _dsbmRecordNew(shared, keys); }));
        if (!b) return 0;
        const uint32_t number = _dsbmRecordNumber(b);
        _dsbmRecordRelease(b);
        return number;
    }

    std::string bytes(const std::string& name) const {
        std::ifstream in(os(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void bytesPut(const std::string& name, const std::string& content) const {
        std::ofstream out(os(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string data_;
    std::vector<std::unique_ptr<_dsdmDatasetSharedObject>> open_;
};
