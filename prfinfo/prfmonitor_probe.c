/* A performance monitor in miniature, for the tests: it links nothing of
 * this system and loads the counter provider with dlopen, as a monitor
 * does, then calls Open, Collect ("Global") and Close. It prints
 *   open R collect R bytes N objects N close R
 * and exits 0 when the three returned 0, 1 when one did not, 2 when the
 * library or an entry point cannot be had (with the loader's reason). */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef uint32_t (*OpenProc)(const uint16_t* deviceNames);
typedef uint32_t (*CollectProc)(const uint16_t* valueName, void** data, uint32_t* totalBytes,
                                uint32_t* numObjectTypes);
typedef uint32_t (*CloseProc)(void);

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: prfmonitor_probe LIBRARY\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("cannot load: %s\n", dlerror());
        return 2;
    }
    OpenProc open = (OpenProc)dlsym(library, "PrfData_Open");
    CollectProc collect = (CollectProc)dlsym(library, "PrfData_Collect");
    CloseProc close = (CloseProc)dlsym(library, "PrfData_Close");
    if (!open || !collect || !close) {
        printf("missing entry point\n");
        return 2;
    }
    static const uint16_t global[] = {'G', 'l', 'o', 'b', 'a', 'l', 0};
    const uint32_t size = 1u << 20;
    unsigned char* buffer = malloc(size);
    void* at = buffer;
    uint32_t bytes = size, objects = 0;
    const uint32_t opened = open(NULL);
    const uint32_t collected = opened == 0 ? collect(global, &at, &bytes, &objects) : 1;
    const uint32_t closed = close();
    printf("open %u collect %u bytes %u objects %u close %u\n", opened, collected, bytes, objects, closed);
    free(buffer);
    dlclose(library);
    return opened == 0 && collected == 0 && closed == 0 ? 0 : 1;
}
