// Dataset stream, seam: until the dataset manager packs the server's
// datasets, one small fixed set of named files stands for them, so that
// dataset sessions are written to tape and read back for real. Tests set
// the set and look at what a read gave back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pmdrSeamFile {
    std::u16string Name;
    std::vector<uint8_t> Data;
};

void pmdrSeamDatasetsSet(std::vector<pmdrSeamFile> files);
// The files of the last stream read back whole.
std::vector<pmdrSeamFile> pmdrSeamDatasetsRestored();
