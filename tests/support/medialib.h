// Test support: the settings of the simulated storage device (DUREDER.INI)
// for a tape library, so that every media test describes its library the
// same way: a changer of N slots and D drives, or a drive with a magazine,
// with tapes at given slot indices. Drives come first in the element
// numbers, so a tape in slot index i has element number D + i.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krtest {

struct MediaLibrary {
    uint32_t slots = 10;
    uint32_t drives = 2;
    std::vector<uint32_t> tapes;  // slot indices that hold a tape
    std::string name = "Library";
    bool magazine = false;  // one drive with a magazine instead of a changer
    uint32_t tapeKB = 0;    // TapeLength of every tape; 0: the device's default
    uint32_t blockSize = 0; // BlkSize of every tape; 0: the device's default
    // Changers in all (not with a magazine): each further one has the same
    // slots and drives, no tapes, and the name followed by its number.
    uint32_t libraries = 1;
    // Keys added to [INIT] and whole sections added at the end (error
    // injection, for instance).
    std::string init;
    std::string extra;
    // The tape images are tape<k>.img under the tape folder, k the tape's
    // place in `tapes`.
    static std::string image(std::size_t k) { return "tape" + std::to_string(k) + ".img"; }

    std::string ini() const {
        std::string ids, sections;
        uint32_t next = 0;
        const auto id = [&](const std::string& section) {
            ids += "ID" + std::to_string(next) + "=" + section + "\n";
            return next++;
        };
        std::string slotLines;
        const auto slotSections = [&](const std::string& base, uint32_t firstTapeId) {
            for (std::size_t k = 0; k < tapes.size(); ++k)
                slotLines += "[" + base + std::to_string(tapes[k]) + "]\nTape=" + std::to_string(k) + "\n";
            for (std::size_t k = 0; k < tapes.size(); ++k)
                sections += "[TAPE" + std::to_string(k) + "]\nType=4\nID=" + std::to_string(firstTapeId + k) +
                            "\nName=Tape " + std::to_string(k) + "\nElementNumber=" +
                            std::to_string((magazine ? 1 : drives) + tapes[k]) + "\nFileName=" + image(k) + "\n" +
                            (tapeKB ? "TapeLength=" + std::to_string(tapeKB) + "\n" : std::string()) +
                            (blockSize ? "BlkSize=" + std::to_string(blockSize) + "\n" : std::string());
        };
        // ID 0 stays unused: a parent of 0 means "everything" to a listing.
        id("NONE");
        if (magazine) {
            const uint32_t drive = id("DRIVE0");
            const uint32_t mag = id("MAG0");
            for (std::size_t k = 0; k < tapes.size(); ++k) id("TAPE" + std::to_string(k));
            sections += "[DRIVE0]\nType=2\nID=" + std::to_string(drive) + "\nName=" + name +
                        "\nElementNumber=0\nRelationship=1\nMagazines=1\nMagazineBase=MAG\n";
            sections += "[MAG0]\nType=3\nID=" + std::to_string(mag) + "\nParentID=" + std::to_string(drive) +
                        "\nName=Magazine\nSlots=" + std::to_string(slots) + "\nSlotBase=MSLOT\n";
            slotSections("MSLOT", mag + 1);
        } else {
            const uint32_t changer = id("CHANGER");
            for (uint32_t d = 0; d < drives; ++d) id("DRIVE" + std::to_string(d));
            for (std::size_t k = 0; k < tapes.size(); ++k) id("TAPE" + std::to_string(k));
            sections += "[CHANGER]\nType=1\nID=" + std::to_string(changer) + "\nName=" + name +
                        "\nDevices=" + std::to_string(drives) + "\nDeviceBase=DRIVE\nSlots=" + std::to_string(slots) +
                        "\nSlotBase=SLOT\n";
            for (uint32_t d = 0; d < drives; ++d)
                sections += "[DRIVE" + std::to_string(d) + "]\nType=2\nID=" + std::to_string(changer + 1 + d) +
                            "\nParentID=" + std::to_string(changer) + "\nName=Drive " + std::to_string(d) +
                            "\nElementNumber=" + std::to_string(d) + "\n";
            slotSections("SLOT", changer + 1 + drives);
            for (uint32_t c = 2; c <= libraries; ++c) {
                const std::string n = std::to_string(c);
                const uint32_t more = id("CHANGER" + n);
                for (uint32_t d = 0; d < drives; ++d) id("DRIVE" + n + "_" + std::to_string(d));
                sections += "[CHANGER" + n + "]\nType=1\nID=" + std::to_string(more) + "\nName=" + name + " " + n +
                            "\nDevices=" + std::to_string(drives) + "\nDeviceBase=DRIVE" + n +
                            "_\nSlots=" + std::to_string(slots) + "\nSlotBase=SLOT" + n + "_\n";
                for (uint32_t d = 0; d < drives; ++d)
                    sections += "[DRIVE" + n + "_" + std::to_string(d) + "]\nType=2\nID=" +
                                std::to_string(more + 1 + d) + "\nParentID=" + std::to_string(more) + "\nName=Drive " +
                                n + "." + std::to_string(d) + "\nElementNumber=" + std::to_string(d) + "\n";
            }
        }
        ids += "ID" + std::to_string(next) + "=LAST ID\n";
        return "[INIT]\n" + init + "\n[IDS]\n" + ids + sections + slotLines + extra;
    }
};

}  // namespace krtest
