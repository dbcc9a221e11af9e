// Signals that end a run. A part cut short must not look saved, so the file
// being filled is emptied before the signal takes its course.
#pragma once

#include "sandbox.hpp"

#include <csignal>
#include <thread>
#include <utility>

// Catches SIGINT, SIGTERM and SIGHUP, but leaves ignored those that were
// ignored when the run started (a background job of a shell that runs no
// job control starts with SIGINT ignored, and must not begin to catch it).
// A file-size limit becomes a write that fails with EFBIG, as any failed
// write, instead of a death by SIGXFSZ with a part half written.
// before_end, safe in a signal handler, tidies up before a signal ends the run.
void catch_interrupts(void (*before_end)());

// The signals that only the main thread may take: the interrupts, and
// SIGPIPE, which a thread's write then turns into EPIPE.
sigset_t main_thread_signals();

// In a thread of quiet_thread's: an interrupt sent to this thread alone,
// which it never takes, is passed on to the process, where the main thread
// takes it. Called between steps of the thread's work.
void pass_on_interrupts();

// Starts a thread that never takes an interrupt: the handler must run where
// no copy into the file it empties goes on. Its refused calls are charged
// where the caller's are. Throws std::system_error where no thread can be
// had.
template <typename F> std::thread quiet_thread(F &&f)
{
	sigset_t set = main_thread_signals(), old;
	pthread_sigmask(SIG_BLOCK, &set, &old); // inherited by the thread
	try {
		std::thread t([owner = sandbox_charged(), f = std::forward<F>(f)]() mutable {
			sandbox_charge(owner);
			f();
		});
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
		return t;
	} catch (...) {
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
		throw;
	}
}

// fd is the file being filled, one that this run created or emptied; -1 when
// none is. A signal empties it, erases the progress line and then ends the
// run by its default action, so the shell sees 128 + the signal.
void guard_file(int fd);

// fd is filled too, with the files guarded already; guard_drop ends its
// guard, guard_none all.
void guard_also(int fd);
void guard_drop(int fd);
void guard_none();

// While on, an interrupt is only noted, for interrupt_pending to tell: the
// threads that fill files stop at their next step (an interrupt sent to one
// of them alone is passed on there), and the run ends as the interrupt asks
// once it is turned off.
void interrupts_defer(bool on);
bool interrupts_deferred();
int interrupt_pending();
