// zovedazo: the console checker for script files.
#include "checker/checker.h"

int main(int argc, char** argv) { return gloam::runChecker(argc, argv); }
