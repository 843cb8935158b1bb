// Tellurio: the app's host.
#include "tellurio.h"

int main(int argc, char** argv) { return kalvento::runTellurio(argc, argv); }
