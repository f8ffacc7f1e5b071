/*
 * Hands the arguments to vir::run and exits with its result.
 */
#include "lib/run.h"

int main(int argc, char** argv) { return vir::run(argc, argv); }
