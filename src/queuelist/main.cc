// The zarn program: the Queue List run lives in the queuelist library.
#include "run.h"

int main(int argc, char** argv) { return zarn::queueListMain(argc, argv); }
