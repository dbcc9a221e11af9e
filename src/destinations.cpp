// Destinations opened before the run is confined, and their helper.
#include "destinations.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

struct Destination {
	std::string name;
	int fd;       // -1 where it could not be opened
	int err;      // why not
	bool created; // by this run: removed at the end unless reached
	dev_t dev;
	ino_t ino;
};

// Opened early, or none: the run then opens each as its part comes.
static std::vector<Destination> opened;
static volatile sig_atomic_t helper_fd = -1;
static pid_t helper_pid = -1;

static Destination open_one(const std::string &name, const ImageInput &in)
{
	Destination d = {name, -1, 0, false, 0, 0};
	struct stat st;
	// Never the input, by any name, not even to open it.
	if (stat(name.c_str(), &st) == 0 && in.is_file && st.st_dev == in.dev &&
	    st.st_ino == in.ino) {
		d.err = EPERM;
		return d;
	}
	int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
	d.fd = open(name.c_str(), flags | O_CREAT | O_EXCL, 0666);
	d.created = d.fd >= 0;
	if (d.fd < 0 && errno == EEXIST)
		d.fd = open(name.c_str(), flags);
	if (d.fd < 0 || fstat(d.fd, &st) != 0) {
		d.err = errno;
		if (d.fd >= 0)
			close(d.fd), d.fd = -1;
		return d;
	}
	d.dev = st.st_dev, d.ino = st.st_ino;
	return d;
}

static bool taken_by(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// The lowest block of size slots (a power of two, at a multiple of it) in
// which every descriptor is free or one of ours, and ours moved into it:
// then no other file can be in reach of the filter's rule for them.
static bool into_block(int size, SandboxPlan &plan)
{
	rlimit lim;
	int most = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1 << 20)
	               ? int(lim.rlim_cur)
	               : 1 << 20;
	auto ours = [](int fd) {
		return std::any_of(opened.begin(), opened.end(),
		                   [fd](const Destination &d) { return d.fd == fd; });
	};
	for (int base = 0; base + size <= most; base += size) {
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
		plan.block_base = base, plan.block_size = size;
		return true;
	}
	return false;
}

// The helper: told each destination the run reached, a byte each, it removes
// at the run's end (the other end closed, however the run ended) each file
// the run made and never reached, if it is still that file and empty. It
// holds no descriptor but its end of the pipe, so that it keeps no stream of
// the run's open, and takes no interrupt: the run's end is its cue. A read
// that fails leaves it unsure what was reached: it removes nothing then.
[[noreturn]] static void tidy(int from)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
		signal(sig, SIG_IGN);
	if ((from > 0 && close_range(0, unsigned(from) - 1, 0) != 0) ||
	    close_range(unsigned(from) + 1, ~0U, 0) != 0)
		_exit(1);
	bool reached[256] = {};
	unsigned char k;
	for (ssize_t r; (r = read(from, &k, 1)) != 0;)
		if (r == 1)
			reached[k] = true;
		else if (r < 0 && errno != EINTR)
			_exit(1);
	for (size_t i = 0; i < opened.size(); i++) {
		struct stat st;
		const Destination &d = opened[i];
		if (d.created && !reached[i] && lstat(d.name.c_str(), &st) == 0 &&
		    S_ISREG(st.st_mode) && st.st_dev == d.dev && st.st_ino == d.ino &&
		    st.st_size == 0)
			unlink(d.name.c_str());
	}
	_exit(0);
}

static bool start_helper(SandboxPlan &plan)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return false;
	pid_t pid = fork();
	if (pid == 0)
		tidy(fds[0]);
	close(fds[0]);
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
		if (d.fd >= 0)
			close(d.fd);
		if (d.created)
			unlink(d.name.c_str());
	}
	opened.clear();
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
	return opened.size() <= 255 && into_block(size, plan) && (!made || start_helper(plan));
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

// A helper that is gone (killed) must not end the run by SIGPIPE.
static void tell_helper(unsigned char k)
{
	sigset_t pipe, old;
	if (helper_fd < 0)
		return;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe, &old);
	if (write(helper_fd, &k, 1) < 0 && errno == EPIPE) {
		timespec now = {0, 0};
		sigtimedwait(&pipe, nullptr, &now);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

static Destination *early(const std::string &name)
{
	for (Destination &d : opened)
		if (d.name == name)
			return &d;
	return nullptr;
}

int destination_take(const std::string &name, bool &created)
{
	Destination *d = early(name);
	created = true;
	if (!d)
		return open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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

int destination_done(int fd)
{
	bool kept = std::any_of(opened.begin(), opened.end(),
	                        [fd](const Destination &d) { return d.fd == fd; });
	// Every close of a file is a flush (a network filesystem writes back
	// then), a copy's too.
	int c = kept ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
	if (c < 0)
		return errno;
	return close(c) == 0 || errno == EINTR ? 0 : errno;
}

void destination_empty(const std::string &name, const ImageInput &in)
{
	Destination *d = early(name);
	int fd = d ? d->fd : open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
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
	int fd = helper_fd;
	if (fd < 0)
		return;
	helper_fd = -1;
	// A close that failed and left the pipe open (none does on Linux)
	// leaves the helper to end with the run, unwaited for.
	if (close(fd) != 0 && fcntl(fd, F_GETFD) >= 0)
		return;
	while (waitpid(helper_pid, nullptr, 0) < 0 && errno == EINTR)
		;
}
