// The confinement a run enters once its files are open and its libraries
// loaded: Landlock keeps it from opening any file but to write its
// destinations, seccomp from any system call a run does not make.
#pragma once

#include <string>
#include <vector>

// Confines the process, which must not have started a thread yet (Landlock
// confines only the calling thread and those it starts later). No file can
// be opened afterwards but to create, write or empty a destination: each is
// named as it would be opened, "-" being standard output, open already.
// Where the kernel lacks Landlock or seccomp, the run goes on without it.
// Returns 0, or the errno of a step that failed, the process being then
// confined as far as it got.
int sandbox_enter(const std::vector<std::string> &destinations);

// How many system calls the sandbox has refused so far. Each failed with
// EPERM; none may pass for a call that did its work.
unsigned sandbox_refusals();

// One line for each system call refused since the last call, naming it, as
// a user would report it; "" where there is none.
std::string sandbox_news();
