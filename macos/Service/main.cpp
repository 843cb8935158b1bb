/*
 * Hands the process straight to the daemon's Main, returning its status.
 */
#include "network_service.h"

int main(int argc, char** argv) { return kalvento::service::Main(argc, argv); }
