// The wait protocol of the retry loops: how a loop of this layer or of the
// data set above it sets the calling thread's context and tells the wait
// observer (zarn/waits.h) about its pauses. For the layers of this tree
// only; it is not installed, and a board tool installs an observer instead.
#pragma once

#include "zarn/waits.h"

namespace zarn {

// Makes `context` the calling thread's wait context (null: none) and
// returns the one it replaces, which the caller puts back when its
// operation ends.
WaitContext* setWaitContext(WaitContext* context);

// Passes `event` to the observer, if any, with the calling thread's context
// filled in, and marks that context as having waited. For retry loops of the
// layers above; shareio's own loops call it themselves.
void notifyWait(WaitEvent event);

// Ends a wait: a retry loop that paused, once its operation completed, calls
// this with the outcome. With a context current, the context's owner ends
// the wait instead (the loop only marks the context), so an operation that
// waits in several loops ends its wait once.
void notifyWaitFinished(const char* path, bool succeeded);

}  // namespace zarn
