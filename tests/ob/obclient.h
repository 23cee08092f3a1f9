// What obclient's step tables share: the output and the failure lines,
// and the step record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/driverout.h"

class CObServer;
class CObServerIterator;

namespace obclient {

using krdriver::hex;
using krdriver::line;
// Runs a step's library calls; a failure's line ("NAME 0x... TEXT")
// instead of the step's.
bool attempt(const std::string& name, const std::function<void()>& call);

struct Step {
    const char* name;
    const char* args;
    const char* says;
    int arguments;
    void (*run)(CObServerIterator& it, CObServer* server, const std::vector<std::string>& args);
};

// The steps over the server's records (obclient_records.cpp).
extern const std::vector<Step> kRecordSteps;

}  // namespace obclient
