/*
 * Passes the command line to lib::run, whose answer becomes the exit status.
 */
#include "lib/startup.h"

int main(int argc, char** argv) { return lib::run(argc, argv); }
