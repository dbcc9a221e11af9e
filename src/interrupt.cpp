// Signals that end a run, and the files they empty first.
#include "interrupt.hpp"

#include "progress.hpp"

#include <atomic>
#include <csignal>
#include <unistd.h>

static const int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The files being filled, each as its descriptor + 1 (0: a free slot), so
// that one store publishes it whole: the handler sees it or does not. Parts
// that overlap, or are worked on at once, are filled together, a table's
// worth at most.
static std::atomic<int> guarded[64];

// While parts are filled by threads that go on writing, an interrupt is
// only noted: the main thread stops them, then ends the run.
static std::atomic<int> deferring, pending;

// What the run must tidy before a signal ends it, set from above.
static void (*tidy)();
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe calls from here on.
static void on_interrupt(int sig)
{
	if (deferring) {
		pending = sig;
		return;
	}
	for (auto &slot : guarded)
		if (slot > 0)
			(void)!ftruncate(slot - 1, 0);
	progress_erase();
	if (tidy)
		tidy();
	signal(sig, SIG_DFL);
	raise(sig); // delivered as the handler returns
}

// Catches sig, unless it was ignored when the run started.
static bool catch_one(int sig)
{
	struct sigaction sa = {}, old;

	sa.sa_handler = on_interrupt;
	sigemptyset(&sa.sa_mask);
	for (int s : interrupts)
		sigaddset(&sa.sa_mask, s);
	sigaddset(&sa.sa_mask, SIGPIPE);
	sa.sa_flags = SA_RESTART;
	return sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN &&
	       sigaction(sig, &sa, nullptr) == 0;
}

void catch_interrupts(void (*before_end)())
{
	tidy = before_end;
	for (int sig : interrupts)
		catch_one(sig);
	signal(SIGXFSZ, SIG_IGN);
}

static sigset_t interrupt_set()
{
	sigset_t set;

	sigemptyset(&set);
	for (int sig : interrupts)
		sigaddset(&set, sig);
	return set;
}

sigset_t main_thread_signals()
{
	sigset_t set = interrupt_set();
	sigaddset(&set, SIGPIPE);
	return set;
}

void guard_file(int fd)
{
	guard_none();
	guard_also(fd);
}

void guard_also(int fd)
{
	for (auto &slot : guarded) {
		int free_slot = 0;
		if (fd >= 0 && slot.compare_exchange_strong(free_slot, fd + 1))
			return;
	}
}

void guard_drop(int fd)
{
	for (auto &slot : guarded) {
		int mine = fd + 1;
		if (fd >= 0 && slot.compare_exchange_strong(mine, 0))
			return;
	}
}

// A report whose reader is gone ends the run by SIGPIPE, as it does cat:
// while workers fill files, not before they have stopped and emptied them.
static bool pipe_caught;

void interrupts_defer(bool on)
{
	deferring = on;
	if (on)
		pipe_caught = catch_one(SIGPIPE);
	if (!on && pending)
		on_interrupt(pending);
	if (!on && pipe_caught)
		signal(SIGPIPE, SIG_DFL);
}

bool interrupts_deferred() { return deferring; }

int interrupt_pending()
{
	// A worker is told at its next step of an interrupt sent to it alone.
	if (deferring)
		pass_on_interrupts();
	return pending;
}

void guard_none()
{
	for (auto &slot : guarded)
		slot = 0;
}

void pass_on_interrupts()
{
	sigset_t set = interrupt_set();
	siginfo_t info;
	timespec now = {0, 0};

	for (int sig; (sig = sigtimedwait(&set, &info, &now)) > 0;)
		kill(getpid(), sig);
}
