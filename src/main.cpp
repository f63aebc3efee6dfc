/*
 * Program entry: passes the arguments unchanged to tarvokMain and returns its result as the exit
 * status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return tarvokMain(argc, argv); }
