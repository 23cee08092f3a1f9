// Test support of the dataset stream for tests that run the record
// database: dataset files of a test's own put beside the database's, and
// a folder of its own for what a restore brings back (so that a restore
// does not replace the files of the running database).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/krfs.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/pm/dr/pmdrdss.h"
#include "service/ws/wsreg.h"

namespace pmdrtest {

struct DatasetFile {
    std::string Name;
    std::vector<uint8_t> Data;
};

// Writes the files into the protected dataset directory.
inline void datasetsPut(const std::vector<DatasetFile>& files) {
    const std::string dir = kr::fs::toOs(__pmdrDatasetDirectoryGet());
    for (const DatasetFile& f : files)
        std::ofstream(dir + "/" + f.Name, std::ios::binary)
            .write(reinterpret_cast<const char*>(f.Data.data()), std::streamsize(f.Data.size()));
}

// Removes them again.
inline void datasetsRemove(const std::vector<DatasetFile>& files) {
    const std::string dir = kr::fs::toOs(__pmdrDatasetDirectoryGet());
    for (const DatasetFile& f : files) std::filesystem::remove(dir + "/" + f.Name);
}

// Names `folder` (created empty) as the protected dataset directory from
// now on; the running record database keeps the folder it started with.
inline void restoreFolderSet(const std::string& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::u16string value = kr::fs::fromOs(folder);
    const char16_t* text = value.c_str();
    wsRegValueSet(dsdmDefaultRootKey, u"ProtectedDatasetDirectory", TypeString, MultiUnused, &text, 0);
}

// Whether `folder` holds each of the files with its data.
inline bool datasetsIn(const std::string& folder, const std::vector<DatasetFile>& files) {
    for (const DatasetFile& f : files) {
        std::ifstream in(folder + "/" + f.Name, std::ios::binary);
        if (!in) return false;
        const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (got != f.Data) return false;
    }
    return true;
}

}  // namespace pmdrtest
