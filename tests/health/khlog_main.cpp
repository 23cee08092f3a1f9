// khlog: writes the health report of the installation root (KR_ROOT) into
// a file with krHealthLog, then says on standard output that it still
// works. Used by the health check's test-host test.
#include <cstdio>
#include <string>

#include "health/krhlth.h"
#include "platform/text/krtext.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: khlog FILE\n");
        return 64;
    }
    const std::u16string file = kr::fromOs(argv[1]);
    const int result = krHealthLog(file.c_str());
    std::printf("report result %d\n", result);
    return std::fflush(stdout) == 0 ? 0 : 3;
}
