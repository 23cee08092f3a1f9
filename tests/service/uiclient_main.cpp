// csuiclient's entry: the modes and the steps are in uiclient.cpp and the
// files beside it.
#include "tests/service/uiclient.h"

int main(int argc, char** argv) { return uiclient::run(argc, argv); }
