/*
 * Entry point: passes the arguments to RunApplication and returns its exit code.
 */
#include "app/app_delegate.h"

int main(int argc, char** argv) { return RunApplication(argc, argv); }
