// Disk monitor internals shared by its sources and its tests: the source
// of free-space figures and the scan thread's clock, both replaceable so
// that tests drive scans without waiting and without filling disks.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/gs/gsdm.h"

// One measurement of a volume.
struct gsdmSpace {
    uint32_t BytesPerCluster;
    uint64_t TotalClusters;
    uint64_t FreeClusters;
};

// Measures the volume with the root `root` ("X:\"): 0 and `space`
// filled, or an errno value.
using gsdmSpaceSource = std::function<int(std::u16string_view root, gsdmSpace& space)>;

// Replaces the measurement (an empty function restores statvfs). Set it
// while the monitor is stopped.
void _gsdmSpaceSourceSet(gsdmSpaceSource source);

// Switches the scan thread to a manual clock that stands still (at 0)
// until _gsdmClockAdvance moves it, or back to the machine's monotonic
// clock. Set it while the monitor is stopped.
void _gsdmClockManualSet(bool manual);
void _gsdmClockAdvance(uint32_t seconds);

// Scan passes completed since gsdmInitialize. A pass is counted after its
// callbacks have returned and its registration changes are applied, and
// after the next cycle's deadline is set, so that a test may advance the
// clock as soon as it sees the count.
uint64_t _gsdmScanPassCount();
// Waits (at most `timeoutMs`) until `count` passes have completed.
bool _gsdmScanPassWait(uint64_t count, uint32_t timeoutMs);

// The monitor's state (for the console command).
__gsdmGlobalStruct& _gsdmGlobal();
// The volume root of a path, "X:\"; throws gsdmErrorPathName.
void _gsdmVolumeOf(const char16_t* path, char16_t (&root)[4]);
// Measures a volume through the current source: 0 or an errno value.
int _gsdmSpaceGet(std::u16string_view root, gsdmSpace& space);

// The scan thread's body (gsdm_scan.cpp) and the console command.
void _gsdmScanThread(void* argument);
void _gsdmCommandRegister();

// Clock for the scan thread: waits until the deadline or a stop; false on
// a stop. Marks the end of a pass (next deadline, count) and the end of
// the thread.
bool _gsdmCycleSleep();
void _gsdmPassDone();
void _gsdmThreadEnded();
