// Global run state and the one way a run ends.
#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>

const char* fileName = nullptr;
int g_Verbose = 0;
int g_Color = 0;
int g_impersonatingLZ4 = 0;
int g_endRunThrows = 0;

void resetRunState() {
    fileName = nullptr;
    g_Verbose = 0;
    g_Color = 0;
    g_impersonatingLZ4 = 0;
    setInputSpan(nullptr, 0);
}

void endRun(int status) {
    fflush(stdout);
    fflush(stderr);
    if (g_endRunThrows) throw RunEnded{status};
    exit(status);
}
