/*
 * Hands the process arguments to the launcher's Main and returns its result as the exit status.
 */
#include "launcher.h"

int main(int argc, char** argv) { return kalvento::launcher::Main(argc, argv); }
