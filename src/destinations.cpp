// Destinations opened before the run is confined, and their helper.
#include "destinations.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// This file's own record: part_save's of the same name is another.
namespace {
struct Destination {
	std::string name;
	int fd;           // -1 where it could not be opened
	int err;          // why not
	bool created;     // by this run: removed at the end unless reached
	int dir;          // the directory it was opened in
	std::string base; // its name there
};
} // namespace

// Opened early, or none: the run then opens each as its part comes.
static std::vector<Destination> opened;
static std::vector<std::pair<std::string, int>> dirs; // each directory opened, once
static volatile sig_atomic_t helper_fd = -1;
static pid_t helper_pid = -1;
// Where the destinations' descriptors lie, or are put as they are opened.
static int block_base, block_size;

// What the run tells its helper: a destination reached, by its place in
// opened, or the end.
constexpr unsigned char told_end = 255;

// A symlink whose target is missing is not written through, confined or
// not: the early open cannot create its target, so neither does a late one.
static bool dangling(const std::string &name)
{
	struct stat st;
	return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
	       stat(name.c_str(), &st) != 0 && errno == ENOENT;
}

static int directory(const std::string &name, std::string &base)
{
	size_t slash = name.rfind('/');
	std::string dir = slash == std::string::npos ? "."
	                  : slash == 0               ? "/"
	                                             : name.substr(0, slash);
	base = slash == std::string::npos ? name : name.substr(slash + 1);
	for (const auto &[path, fd] : dirs)
		if (path == dir)
			return fd;
	int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0)
		dirs.emplace_back(dir, fd);
	return fd;
}

// An existing file is opened without waiting first: a write lease that
// another run's helper holds on a file it made makes the open wait for the
// helper to give the file up, which it then never removes.
static int open_existing(int dir, const std::string &base)
{
	int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
	int fd = openat(dir, base.c_str(), flags | O_NONBLOCK);
	if (fd < 0 && (errno == EWOULDBLOCK || errno == ENXIO)) // a lease, or a fifo
		return openat(dir, base.c_str(), flags);
	if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static Destination open_one(const std::string &name, const ImageInput &in)
{
	Destination d = {name, -1, 0, false, -1, ""};
	struct stat st;
	// Never the input, by any name, not even to open it.
	if (stat(name.c_str(), &st) == 0 && in.is_file && st.st_dev == in.dev &&
	    st.st_ino == in.ino) {
		d.err = EPERM;
		return d;
	}
	if (dangling(name)) {
		d.err = ENOENT;
		return d;
	}
	if ((d.dir = directory(name, d.base)) < 0) {
		d.err = errno;
		return d;
	}
	d.fd =
	    openat(d.dir, d.base.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL, 0666);
	d.created = d.fd >= 0;
	if (d.fd < 0 && errno == EEXIST)
		d.fd = open_existing(d.dir, d.base);
	if (d.fd < 0)
		d.err = errno;
	return d;
}

static bool taken_by(int fd) { return fcntl(fd, F_GETFD) >= 0; }

static int most_fds()
{
	rlimit lim;
	return getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1 << 20) ? int(lim.rlim_cur)
	                                                                       : 1 << 20;
}

// The lowest block of size slots (a power of two, at a multiple of it) in
// which every descriptor is free or one of ours, and ours moved into it:
// then no other file can be in reach of the filter's rule for them.
static bool into_block(int size, SandboxPlan &plan)
{
	auto ours = [](int fd) {
		return std::any_of(opened.begin(), opened.end(),
		                   [fd](const Destination &d) { return d.fd == fd; });
	};
	for (int base = 0; base + size <= most_fds(); base += size) {
		bool free = true;
		for (int fd = base; fd < base + size && free; fd++)
			free = ours(fd) || !taken_by(fd);
		if (!free)
			continue;
		int slot = base;
		for (Destination &d : opened) {
			if (d.fd < 0 || (d.fd >= base && d.fd < base + size))
				continue;
			while (ours(slot) || taken_by(slot))
				slot++;
			if (dup2(d.fd, slot) < 0)
				return false;
			close(d.fd);
			d.fd = slot;
		}
		plan.block_base = block_base = base, plan.block_size = block_size = size;
		return true;
	}
	return false;
}

// The helper's part, once the run has ended or said it has: each file the
// run made and never reached, still empty, still the one at its name, and
// opened by nobody else since (its lease kept), is removed by name in the
// directory held since it was made.
[[noreturn]] static void remove_unreached(const bool *reached, const bool *foreign)
{
	for (size_t i = 0; i < opened.size(); i++) {
		const Destination &d = opened[i];
		struct stat held, named;
		if (!d.created || reached[i] || foreign[i] || fcntl(d.fd, F_GETLEASE) != F_WRLCK ||
		    fstat(d.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_size != 0 ||
		    fstatat(d.dir, d.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
		    named.st_dev != held.st_dev || named.st_ino != held.st_ino)
			continue;
		unlinkat(d.dir, d.base.c_str(), 0);
	}
	_exit(0);
}

// A lease broken is a file someone else opened: it is theirs too now, and
// is let go at once, so that their open does not wait.
static void note_opened(bool *foreign)
{
	for (size_t i = 0; i < opened.size(); i++)
		if (opened[i].created && !foreign[i] &&
		    fcntl(opened[i].fd, F_GETLEASE) != F_WRLCK) {
			foreign[i] = true;
			fcntl(opened[i].fd, F_SETLEASE, F_UNLCK);
		}
}

static void on_lease_break(int) {}

// Takes in what the run has told the helper, once: false at the pipe's end.
// A read that fails leaves the helper unsure what was reached: it removes
// nothing then.
static bool take_word(int from, bool *reached, const bool *foreign)
{
	unsigned char k[256];
	ssize_t n = read(from, k, sizeof k);
	if (n < 0 && errno != EINTR)
		_exit(1);
	for (ssize_t j = 0; j < n; j++)
		if (k[j] == told_end)
			remove_unreached(reached, foreign);
		else
			reached[k[j]] = true;
	return n != 0;
}

// Holds what the helper needs and nothing else, takes a lease on each file
// the run made (a file opened by someone else already is not taken), and
// confines the helper. Returns the signals to wait with.
static sigset_t settle_helper(int from, int run, bool *foreign)
{
	std::vector<int> keep = {from, run}, made_in;
	for (const Destination &d : opened)
		if (d.created) {
			keep.push_back(d.fd), keep.push_back(d.dir);
			made_in.push_back(d.dir);
		}
	close_all_but(keep);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
		signal(sig, SIG_IGN);
	sigset_t io, waiting;
	sigemptyset(&io);
	sigaddset(&io, SIGIO);
	sigprocmask(SIG_BLOCK, &io, &waiting);
	sigdelset(&waiting, SIGIO);
	signal(SIGIO, on_lease_break);
	for (size_t i = 0; i < opened.size(); i++)
		foreign[i] = opened[i].created && fcntl(opened[i].fd, F_SETLEASE, F_WRLCK) != 0;
	if (sandbox_enter_helper(made_in) != 0)
		_exit(1);
	return waiting;
}

// The helper, a process of its own forked before the run is confined, and
// confined itself at once. It holds each file the run made, with a write
// lease that anyone else's open breaks, and the directory it was made in;
// nothing else but its ends of the run: the pipe the run tells it through
// which destinations it reached, and that it ends, and the run's pidfd, by
// which it learns that the run has ended however it ended, whoever else
// held the pipe. Nothing the run says can make it remove a file: it can
// only keep one.
[[noreturn]] static void tidy(int from, int run)
{
	bool reached[256] = {}, foreign[256] = {};
	sigset_t waiting = settle_helper(from, run, foreign);
	pollfd p[2] = {{from, POLLIN, 0}, {run, POLLIN, 0}};
	for (;;) {
		int r = ppoll(p, 2, nullptr, &waiting);
		note_opened(foreign);
		if (r < 0 && errno != EINTR)
			_exit(1);
		if (r <= 0)
			continue;
		// Gone, the run holds the pipe no more: all it said is in it.
		if (p[1].revents) {
			while (take_word(from, reached, foreign))
				;
			break;
		}
		if (!take_word(from, reached, foreign))
			break;
	}
	remove_unreached(reached, foreign);
}

static bool start_helper(SandboxPlan &plan)
{
	int fds[2];
	int run = int(syscall(SYS_pidfd_open, getpid(), 0));
	if (run < 0)
		return false;
	if (pipe2(fds, O_CLOEXEC) != 0) {
		close(run);
		return false;
	}
	pid_t pid = fork();
	if (pid == 0)
		tidy(fds[0], run);
	close(fds[0]);
	close(run);
	if (pid < 0) {
		close(fds[1]);
		return false;
	}
	helper_fd = fds[1], helper_pid = pid;
	plan.helper = pid;
	return true;
}

// Undoes an early opening that cannot be finished.
static void undo()
{
	for (Destination &d : opened) {
		if (d.created)
			unlinkat(d.dir, d.base.c_str(), 0);
		if (d.fd >= 0)
			close(d.fd);
	}
	for (const auto &dir : dirs)
		close(dir.second);
	opened.clear();
	dirs.clear();
}

static bool open_all(const std::vector<std::string> &names, const ImageInput &in, SandboxPlan &plan)
{
	for (const std::string &name : names)
		if (name != "-")
			opened.push_back(open_one(name, in));
	if (opened.empty())
		return true;
	// A byte tells the helper which: a table's worth, 62, at most.
	int size = 1;
	while (size < int(opened.size()))
		size *= 2;
	bool made = std::any_of(opened.begin(), opened.end(),
	                        [](const Destination &d) { return d.created; });
	return opened.size() < told_end && into_block(size, plan) && (!made || start_helper(plan));
}

bool destinations_open_early(const std::vector<std::string> &names, const ImageInput &in,
                             SandboxPlan &plan)
{
	try {
		if (open_all(names, in, plan))
			return true;
	} catch (...) { // no memory: nothing of it is left either
		undo();
		throw;
	}
	undo();
	return false;
}

bool destinations_later(SandboxPlan &plan)
{
	// Parts saved at once each hold one: a table's worth at most.
	opened.clear();
	return into_block(64, plan);
}

// A helper that is gone (killed) must not end the run by SIGPIPE. Returns
// whether it was told.
static bool tell_helper(unsigned char k)
{
	sigset_t pipe, old;
	if (helper_fd < 0)
		return false;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe, &old);
	ssize_t r;
	while ((r = write(helper_fd, &k, 1)) < 0 && errno == EINTR)
		;
	if (r < 0 && errno == EPIPE) {
		timespec now = {0, 0};
		sigtimedwait(&pipe, nullptr, &now);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return r == 1;
}

static Destination *early(const std::string &name)
{
	for (Destination &d : opened)
		if (d.name == name)
			return &d;
	return nullptr;
}

// A file opened as its part comes is put in the destinations' block, where
// the run may cut it; -1 with EMFILE where the block is full.
static int into_reserved(int fd)
{
	if (fd < 0 || !block_size)
		return fd;
	int moved = fcntl(fd, F_DUPFD_CLOEXEC, block_base);
	close(fd);
	if (moved >= block_base + block_size) {
		close(moved);
		errno = EMFILE;
		return -1;
	}
	return moved;
}

int destination_take(const std::string &name, bool &created)
{
	Destination *d = early(name);
	created = true;
	if (!d) {
		if (dangling(name)) {
			errno = ENOENT;
			return -1;
		}
		return into_reserved(
		    open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
	}
	tell_helper(static_cast<unsigned char>(d - opened.data()));
	if (d->fd < 0) {
		errno = d->err;
		return -1;
	}
	struct stat st;
	if (fstat(d->fd, &st) != 0)
		return -1;
	created = S_ISREG(st.st_mode);
	if (!created)
		return d->fd;
	// An empty file is not cut: ext4 takes a file cut to nothing and
	// rewritten for one replaced in place, and flushes it when it is closed.
	int r = 0;
	while (st.st_size > 0 && (r = ftruncate(d->fd, 0)) != 0 && errno == EINTR)
		;
	return r == 0 && lseek(d->fd, 0, SEEK_SET) == 0 ? d->fd : -1;
}

// Empties fd where it is a regular file: one the run created or emptied,
// so all it holds is the part's.
static void empty(int fd)
{
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		while (ftruncate(fd, 0) != 0 && errno == EINTR)
			;
}

int destination_done(int fd)
{
	bool kept = std::any_of(opened.begin(), opened.end(),
	                        [fd](const Destination &d) { return d.fd == fd; });
	// Every close of a file is a flush (a network filesystem writes back
	// then), a copy's too: a copy is closed first, so that a part whose
	// writing failed there is emptied through the descriptor still held.
	int c = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	int err = c < 0 ? errno : close(c) == 0 || errno == EINTR ? 0 : errno;
	if (err)
		empty(fd);
	if (!kept && close(fd) != 0 && errno != EINTR && !err)
		err = errno;
	return err;
}

void destination_empty(const std::string &name, const ImageInput &in)
{
	Destination *d = early(name);
	int fd = d ? d->fd : into_reserved(open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
	struct stat st;

	if (fd < 0)
		return;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
	    !(in.is_file && st.st_dev == in.dev && st.st_ino == in.ino))
		(void)!ftruncate(fd, 0);
	if (!d)
		close(fd);
}

void destinations_end()
{
	if (helper_fd < 0)
		return;
	bool told = tell_helper(told_end);
	int fd = helper_fd;
	helper_fd = -1;
	close(fd);
	// Told, the helper ends whatever else the run has done; untold, it ends
	// on the pipe's end or the run's, unwaited for.
	while (told && waitpid(helper_pid, nullptr, 0) < 0 && errno == EINTR)
		;
}
