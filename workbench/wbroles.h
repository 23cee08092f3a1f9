// Which known servers keep a Holdfast store. A server counts once the
// workbench has connected to it in this run and read its description, and
// it answers the storage role's free-cache query; a server of another
// role answers that query with 0x9021100D. The answer is kept per server
// for the run.
#pragma once

class CObServer;

namespace wb {

// Throws CObException when the server cannot be asked.
bool IsHoldfastServer(CObServer* server);

}  // namespace wb
