/*
 * Runs the shared setup flow with the POSIX platform and embedded resources.
 */
#include "setup.h"

int main() { return tw::run(tw::system(), tw::embedded()); }
