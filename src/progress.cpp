// The progress line on standard error, and the messages that share it.
#include "progress.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

// Parts worked on at once all add to one line: the counts are shared, and
// one thread at a time draws or tells (line_lock); a worker that finds it
// taken leaves the drawing to the next step.
static bool enabled, saving, passed_on;
static std::atomic<int> shown; // lock-free: the signal handler erases too
static uint64_t total;
static std::atomic<uint64_t> done;
static std::atomic<int> part;
static std::atomic<unsigned> nth_part;
static unsigned parts;
static double started;
static std::atomic<double> drawn;
static std::mutex line_lock;

static double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

static void put_bytes(char *buf, size_t len, double n)
{
	static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
	int u = 0;
	for (; n >= 1024 && u < 4; u++)
		n /= 1024;
	snprintf(buf, len, u ? "%.1f %s" : "%.0f %s", n, units[u]);
}

static void put_time(char *buf, size_t len, double secs)
{
	unsigned long s = secs < 1e8 ? (unsigned long)(secs + 0.5) : 99999999;
	if (s >= 3600)
		snprintf(buf, len, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
	else
		snprintf(buf, len, "%lu:%02lu", s / 60, s % 60);
}

// "\r", the text cut to the terminal's width, and an erase to the end of the
// line: a line that wrapped could not be taken back.
static void draw(double t)
{
	char saved[32], of[32], rate[32], left[32], text[160], line[200];
	uint64_t now_done = done;
	double per_sec = double(now_done) / (t - started);
	uint64_t rest = total > now_done ? total - now_done : 0;

	put_bytes(saved, sizeof saved, double(now_done));
	put_bytes(of, sizeof of, double(total));
	put_bytes(rate, sizeof rate, per_sec);
	put_time(left, sizeof left, per_sec > 0 ? double(rest) / per_sec : 0);
	int pct = total ? int(now_done * 100 / total) : 100;
	int n = parts ? snprintf(text, sizeof text,
	                         "%s part %d (%u of %u): %s of %s (%d%%), %s/s, %s left",
	                         saving ? "saving" : "hashing", part.load(), nth_part.load(), parts,
	                         saved, of, pct, rate, left)
	              : snprintf(text, sizeof text, "indexing: %s of %s (%d%%), %s/s, %s left",
	                         saved, of, pct, rate, left);
	winsize ws;
	if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && n >= ws.ws_col)
		n = ws.ws_col - 1;
	n = snprintf(line, sizeof line, "\r%.*s\033[K", n, text);
	shown = 1;
	(void)!write(STDERR_FILENO, line, size_t(n));
}

void progress_begin(uint64_t bytes, unsigned count, bool saves)
{
	enabled = passed_on || isatty(STDERR_FILENO);
	total = bytes;
	parts = count;
	saving = saves;
	done = 0;
	started = drawn = now();
}

void progress_passed_on(bool terminal) { passed_on = terminal; }

void progress_part(int index, unsigned nth)
{
	part = index;
	nth_part = std::max(nth_part.load(), nth);
}

void progress_add(uint64_t n)
{
	if (!enabled)
		return;
	done += n;
	double t = now();
	if (t - started < 1 || t - drawn < 0.25)
		return;
	std::unique_lock<std::mutex> l(line_lock, std::try_to_lock);
	if (!l.owns_lock())
		return;
	drawn = t;
	draw(t);
}

bool progress_on() { return enabled; }

void progress_erase()
{
	// Cleared after the write: a signal in between erases once more, not never.
	if (!shown)
		return;
	(void)!write(STDERR_FILENO, "\r\033[K", 4);
	shown = 0;
}

// Each thread that works on parts holds its own part's lines.
static thread_local std::string *held_lines;

void hold_messages(std::string *into) { held_lines = into; }

// Telling must not fail where memory has run out: a line that cannot be
// held is told at once.
void say(const char *line)
{
	if (held_lines) {
		try {
			*held_lines += line;
			return;
		} catch (const std::bad_alloc &) {
		}
	}
	std::lock_guard<std::mutex> l(line_lock);
	progress_erase();
	fputs(line, stderr);
}

void say_error(int err)
{
	char line[256];
	snprintf(line, sizeof line, "%s\n", strerror(err));
	say(line);
}

void progress_end()
{
	progress_erase();
	enabled = false;
}
