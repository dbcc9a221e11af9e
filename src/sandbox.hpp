// The confinement a run enters once its files are open and its libraries
// loaded: Landlock keeps it from opening any file, seccomp from any system
// call, or argument, a run does not make.
#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <vector>

// How far a run is confined: Landlock's ABI (0: none), seccomp's filter,
// and which files it may still open: "opened-early" (none: its
// destinations were opened before), "directories" (files in its
// destinations' directories) or "anywhere" (no Landlock).
struct SandboxState {
	int landlock = 0;
	bool seccomp = false;
	const char *files = "anywhere";
};

// What the kernel offers. Where the sandbox is left out of the build,
// nothing.
SandboxState sandbox_offered();

// What the confined run still holds and does, which the filter is made to
// know as it is loaded.
struct SandboxPlan {
	int stdout_part = -1; // standard output, where a part goes to it
	int stdout_fd = -1;   // the same, where it may also be positioned and cut to length
	// The destinations' descriptors: [block_base, block_base + block_size),
	// the size a power of two and the base a multiple of it; 0: none.
	int block_base = 0, block_size = 0;
	pid_t helper = -1; // the process the run waits for at its end, if any
	// Destinations opened only as their parts come: the run may then create
	// and write files in their directories.
	std::vector<std::string> opened_later;
};

// Confines the process, which must not have started a thread yet (Landlock
// confines only the calling thread and those it starts later), as far as
// the kernel allows: entered says how far. No file can be opened afterwards
// but those of plan.opened_later. Returns 0, or the errno of a step that
// failed, the process being then confined as far as it got.
int sandbox_enter(const SandboxPlan &plan, SandboxState &entered);

// Confines the helper that removes files a run made: it may remove files
// beneath the directories dirs (descriptors) and make only its own calls.
// Returns 0 or the errno of the step that failed.
int sandbox_enter_helper(const std::vector<int> &dirs);

// The descriptors above standard error that the process holds: at its
// start, those it inherited.
std::vector<int> sandbox_held_fds();

// How many system calls the sandbox has refused so far. Each failed with
// EPERM; none may pass for a call that did its work. In a thread charged
// with a count of its own, that count.
unsigned sandbox_refusals();

// Refusals in this thread, and in the threads it starts (quiet_thread
// charges them to the same count), are counted in count as well: a part
// worked on beside others fails for its own calls alone. Null: none.
void sandbox_charge(std::atomic<unsigned> *count);
std::atomic<unsigned> *sandbox_charged();

// One line for each system call refused since the last call, naming it, as
// a user would report it; "" where there is none.
std::string sandbox_news();

// Closes every descriptor but those in keep (a negative one is none): a
// process of the run's own holds nothing it does not need.
void close_all_but(std::vector<int> keep);
