// The zarn program: the Queue List run lives in the queuelist library.
#include <new>

#include "run.h"

int main(int argc, char** argv) {
  try {
    zarn::queueListMain(argc, argv);
  } catch (const std::bad_alloc&) {
    // An array too large to be asked for at all (std::bad_array_new_length)
    // never reaches the new handler.
    zarn::endOutOfMemory();
  }
}
