/*
 * Hands the command line to Main and exits with its result.
 */
#include "server.h"

int main(int argc, char** argv) { return kalvento::core::Main(argc, argv); }
