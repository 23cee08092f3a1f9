// For the workbench's tests: every session open of the library runs
// `during` on the opening thread, then fails as a lost connection; null
// lets the library open again. Apart from the GUI toolkit's headers (the
// session layer's names clash with its keyword macros).
#pragma once

void WbTestHoldSessionOpens(void (*during)());
