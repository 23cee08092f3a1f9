// Row "ecjc": job control. Until it makes active job records itself, the
// row offers the commands that start job halves by hand.
#include "service/ec/jc/ectest.h"

void ecjcInitialize() { ectestCommandsRegister(); }
void ecjcDeinitialize() { ectestHalvesEnd(); }
