#include "interrupt.hpp"

#include "destinations.hpp"
#include "progress.hpp"

#include <csignal>
#include <unistd.h>

static const int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The files being filled, each as its descriptor + 1 (0: a free slot), so
// that one store publishes it whole: the handler sees it or does not. Parts
// that overlap are filled together, a table's worth at most.
static volatile sig_atomic_t guarded[64];

// Only async-signal-safe calls from here on.
static void on_interrupt(int sig)
{
	for (auto &slot : guarded)
		if (slot > 0)
			(void)!ftruncate(slot - 1, 0);
	progress_erase();
	destinations_end();
	signal(sig, SIG_DFL);
	raise(sig); // delivered as the handler returns
}

void catch_interrupts()
{
	struct sigaction sa = {}, old;

	sa.sa_handler = on_interrupt;
	sigemptyset(&sa.sa_mask);
	for (int sig : interrupts)
		sigaddset(&sa.sa_mask, sig);
	sa.sa_flags = SA_RESTART;
	for (int sig : interrupts)
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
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
	for (auto &slot : guarded)
		if (fd >= 0 && slot == 0) {
			slot = fd + 1;
			return;
		}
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
