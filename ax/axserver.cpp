#include "axserver.h"

CAxServer::CAxServer(CObServer* server, const QString& name) : name_(name), server_(server) {}

CAxServer::~CAxServer() = default;
