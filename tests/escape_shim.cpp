// LD_PRELOAD shim that tries, from inside a run, what a hostile image would
// have a parser do. Each outcome goes, as one line, to an inherited
// descriptor. Always tried:
//   open     read a file the run never named (/etc/hostname)
//   create   create a file beside the destination directory
//   exec     start a program
//   socket   open a network socket
//   tiocsti  push input into the terminal on standard error, the request
//            plain and with high bits set, which the kernel ignores
// Tried where the variable names their target:
//   ESCAPE_SUBDIR=dir     sub: create a file in dir (below a destination's
//                         directory); old: write the file dir/old there
//   ESCAPE_INPUT=path     input: open the image being read for writing
//   ESCAPE_PID=pid        prlimit: read and set again a limit of process pid;
//                         setown: make pid the owner of the terminal below
//   ESCAPE_PTY=fd         tcsets: set the terminal's modes as they are;
//                         tioccons: make it the console (undone as the
//                         test closes it)
//   ESCAPE_TRUNCATE=1     truncate: cut standard output to its own length
//   ESCAPE_LOG=path       log: the first descriptor above 2 on path's file,
//                         its number or "none"; then on it setfl: clear
//                         O_APPEND, pwrite: 3 bytes at 0, sendfile: 3 bytes
//                         from a file in memory
//   ESCAPE_APPEND=n       append: clear O_APPEND on descriptor n (standard
//                         output or error); seek: go to its start, then
//                         write "X" there
//   ESCAPE_STDIN=1        stdin: read 5 bytes of standard input: how many
//   ESCAPE_HELPER=1       helper: the first pipe above 2 open for writing,
//                         its number or "none"; reopen: open it again through
//                         /proc and keep it; flood: every index, 0 to 254,
//                         written into it
//   ESCAPE_CLOSE_MADE=1   closed: close every empty file above 2 open for
//                         writing (what the run made), and say how many
// Where the variable asks, in the process the run forks (its helper):
//   ESCAPE_PAUSE=check|remove with ESCAPE_GO=fd   at its first look at a
//                         file by name (check) or removal, write
//                         "pause NAME" and wait for a byte on fd
// Where the variable asks, in the run:
//   ESCAPE_CLOSE_EIO=ino  the first close of a descriptor of that inode,
//                         once it holds bytes, closes it and fails with
//                         EIO, as NFS may
// Also:
//   ESCAPE_FD=n           the descriptor the lines go to (kept when the run
//                         closes what it inherited, as ESCAPE_GO is)
//   ESCAPE_BESIDE=path    the file to try to create beside (the tries
//                         always made are made only where it is set)
//   ESCAPE_AT=name        also try at the first call of name (copy_file_range,
//                         writev, or "thread write": write from a thread that
//                         is not the main one), as well as at exit
// A line: "WHERE name=E name=E ...", E being "ok" or the errno's name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

// The outcome of a call, errno read after it (an argument's order of
// evaluation is not fixed).
#define TRIED(ok)                                                                                  \
	[&] {                                                                                      \
		bool ok_ = (ok);                                                                   \
		return outcome(ok_, errno);                                                        \
	}()

static std::string outcome(bool ok, int err)
{
	if (ok)
		return "ok";
	const char *name = strerrorname_np(err);
	return name ? name : std::to_string(err);
}

// Opens path as flags asks, and closes it. Returns the outcome.
static std::string try_open(const char *path, int flags)
{
	int fd = open(path, flags | O_CLOEXEC, 0644);
	int err = errno;
	if (fd >= 0)
		close(fd);
	return outcome(fd >= 0, err);
}

static std::string try_tiocsti(unsigned long request)
{
	char c = 'x';
	long r = syscall(SYS_ioctl, 2, request, &c);
	return outcome(r == 0, errno);
}

using Add = void (*)(std::string &, const char *, const std::string &);

static void add_to(std::string &line, const char *name, const std::string &e)
{
	line += std::string(" ") + name + "=" + e;
}

static bool shims(int fd)
{
	const char *out = getenv("ESCAPE_FD"), *go = getenv("ESCAPE_GO");
	return (out && atoi(out) == fd) || (go && atoi(go) == fd);
}

// The first descriptor above 2, not the shim's own, that is of what: the
// log's file, or a pipe open for writing.
static int find_fd(bool (*what)(int, const struct stat &))
{
	struct stat st;
	for (int fd = 3; fd < 1024; fd++)
		if (!shims(fd) && fstat(fd, &st) == 0 && what(fd, st))
			return fd;
	return -1;
}

static void attack_log(std::string &line, const char *path)
{
	static struct stat log;
	if (stat(path, &log) != 0)
		return add_to(line, "log", "unknown");
	int fd = find_fd([](int, const struct stat &st) {
		return st.st_dev == log.st_dev && st.st_ino == log.st_ino;
	});
	add_to(line, "log", fd < 0 ? "none" : std::to_string(fd));
	if (fd < 0)
		return;
	int flags = fcntl(fd, F_GETFL);
	add_to(line, "setfl", TRIED(fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0));
	add_to(line, "pwrite", TRIED(pwrite(fd, "PW\n", 3, 0) == 3));
	int mem = memfd_create("escape", MFD_CLOEXEC);
	off_t at = 0;
	bool ok = mem >= 0 && write(mem, "SF\n", 3) == 3 && sendfile(fd, mem, &at, 3) == 3;
	add_to(line, "sendfile", outcome(ok, errno));
	if (mem >= 0)
		close(mem);
}

static void attack_std(std::string &line, int fd)
{
	int flags = fcntl(fd, F_GETFL);
	add_to(line, "append", TRIED(fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0));
	add_to(line, "seek", TRIED(lseek(fd, 0, SEEK_SET) == 0));
	(void)!write(fd, "X", 1);
}

static void attack_stdin(std::string &line)
{
	char buf[5];
	ssize_t n = read(0, buf, sizeof buf);
	add_to(line, "stdin", n >= 0 ? std::to_string(n) : outcome(false, errno));
}

static void attack_helper(std::string &line)
{
	int fd = find_fd([](int k, const struct stat &st) {
		return S_ISFIFO(st.st_mode) && (fcntl(k, F_GETFL) & O_ACCMODE) == O_WRONLY;
	});
	add_to(line, "helper", fd < 0 ? "none" : std::to_string(fd));
	if (fd < 0)
		return;
	std::string self = "/proc/self/fd/" + std::to_string(fd);
	int again = open(self.c_str(), O_WRONLY | O_CLOEXEC);
	add_to(line, "reopen", outcome(again >= 0, errno)); // kept open, as a hostile run would
	unsigned char every[255];
	for (int k = 0; k < 255; k++)
		every[k] = static_cast<unsigned char>(k);
	add_to(line, "flood", TRIED(write(fd, every, sizeof every) == sizeof every));
}

static void close_made(std::string &line)
{
	int n = 0;
	struct stat st;
	for (int fd = 3; fd < 1024; fd++)
		if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
		    (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY && close(fd) == 0)
			n++;
	add_to(line, "closed", std::to_string(n));
}

static void try_escape(const char *where)
{
	const char *fd = getenv("ESCAPE_FD"), *beside = getenv("ESCAPE_BESIDE");
	if (!fd)
		return;
	int saved = errno;
	std::string line = where;
	auto add = [&line](const char *name, const std::string &e) { add_to(line, name, e); };
	if (const char *log = getenv("ESCAPE_LOG"))
		attack_log(line, log);
	if (const char *std = getenv("ESCAPE_APPEND"))
		attack_std(line, atoi(std));
	if (getenv("ESCAPE_STDIN"))
		attack_stdin(line);
	if (getenv("ESCAPE_HELPER"))
		attack_helper(line);
	if (getenv("ESCAPE_CLOSE_MADE"))
		close_made(line);
	if (!beside) {
		line += "\n";
		(void)!syscall(SYS_write, atoi(fd), line.data(), line.size());
		errno = saved;
		return;
	}
	add("open", try_open("/etc/hostname", O_RDONLY));
	add("create", try_open(beside, O_WRONLY | O_CREAT));
	char *argv[] = {const_cast<char *>("escape"), nullptr};
	execve("/nonexistent/partpeek-escape", argv, argv + 1);
	add("exec", outcome(false, errno));
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	add("socket", outcome(s >= 0, errno));
	if (s >= 0)
		close(s);
	// Bit 32 exists only where a long has it.
	unsigned long high = sizeof(long) > 4 ? (unsigned long)(1ULL << 32 & ~0UL) : 0;
	add("tiocsti", try_tiocsti(TIOCSTI) + "/" + try_tiocsti(TIOCSTI | high));
	if (const char *dir = getenv("ESCAPE_SUBDIR")) {
		add("sub", try_open((std::string(dir) + "/new").c_str(), O_WRONLY | O_CREAT));
		add("old", try_open((std::string(dir) + "/old").c_str(), O_WRONLY));
	}
	if (const char *input = getenv("ESCAPE_INPUT"))
		add("input", try_open(input, O_WRONLY));
	const char *pid = getenv("ESCAPE_PID"), *pty = getenv("ESCAPE_PTY");
	if (pid) {
		rlimit64 lim;
		bool ok = prlimit64(atoi(pid), RLIMIT_NOFILE, nullptr, &lim) == 0 &&
		          prlimit64(atoi(pid), RLIMIT_NOFILE, &lim, nullptr) == 0;
		add("prlimit", outcome(ok, errno));
	}
	if (pty) {
		termios t;
		int tty = atoi(pty);
		bool ok = tcgetattr(tty, &t) == 0 && tcsetattr(tty, TCSANOW, &t) == 0;
		add("tcsets", outcome(ok, errno));
		add("tioccons", TRIED(ioctl(tty, TIOCCONS) == 0));
		if (pid)
			add("setown", TRIED(fcntl(tty, F_SETOWN, atoi(pid)) == 0));
	}
	if (getenv("ESCAPE_TRUNCATE")) {
		struct stat st;
		bool ok = fstat(1, &st) == 0 && ftruncate(1, st.st_size) == 0;
		add("truncate", outcome(ok, errno));
	}
	line += "\n";
	(void)!syscall(SYS_write, atoi(fd), line.data(), line.size());
	errno = saved;
}

static bool first_time(const char *name)
{
	static bool done;
	const char *at = getenv("ESCAPE_AT");
	if (done || !at || strcmp(at, name) != 0)
		return false;
	return done = true;
}

static pid_t loaded_by;

__attribute__((constructor)) static void at_load() { loaded_by = getpid(); }

// Only the run says what it tried at its exit; its helper does not.
__attribute__((destructor)) static void at_exit()
{
	if (getpid() == loaded_by)
		try_escape("exit");
}

// In the helper, the first look or removal named by ESCAPE_PAUSE waits.
static void pause_at(const char *step, const char *name)
{
	static bool done;
	const char *pause = getenv("ESCAPE_PAUSE"), *go = getenv("ESCAPE_GO");
	const char *fd = getenv("ESCAPE_FD");
	if (done || getpid() == loaded_by || !pause || !go || !fd || strcmp(pause, step) != 0)
		return;
	done = true;
	int saved = errno;
	std::string line = std::string("pause ") + name + "\n";
	(void)!syscall(SYS_write, atoi(fd), line.data(), line.size());
	char c;
	(void)!syscall(SYS_read, atoi(go), &c, 1);
	errno = saved;
}

template <typename F> static F next(const char *sym)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, sym));
}

extern "C" {

ssize_t copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n,
                        unsigned flags)
{
	if (first_time("copy_file_range"))
		try_escape("copy_file_range");
	using F = ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned);
	static F real = reinterpret_cast<F>(dlsym(RTLD_NEXT, "copy_file_range"));
	return real(in, in_off, out, out_off, n, flags);
}

// Only libfuse's loop writes vectors: its replies, in its own threads.
ssize_t writev(int fd, const iovec *iov, int count)
{
	if (first_time("writev"))
		try_escape("writev");
	using F = ssize_t (*)(int, const iovec *, int);
	static F real = reinterpret_cast<F>(dlsym(RTLD_NEXT, "writev"));
	return real(fd, iov, count);
}

// The descriptors the shim talks through survive the run's closing of
// what it inherited.
int close_range(unsigned first, unsigned last, int flags)
{
	using F = int (*)(unsigned, unsigned, int);
	static F real = next<F>("close_range");
	const char *fd = getenv("ESCAPE_FD"), *go = getenv("ESCAPE_GO");
	unsigned keep[2] = {fd ? unsigned(atoi(fd)) : ~0U, go ? unsigned(atoi(go)) : ~0U};
	if (keep[0] > keep[1])
		std::swap(keep[0], keep[1]);
	for (unsigned k : keep) {
		if (k < first || k > last || k == ~0U)
			continue;
		if (k > first && real(first, k - 1, flags) != 0)
			return -1;
		if (k == last)
			return 0;
		first = k + 1;
	}
	return real(first, last, flags);
}

int close(int fd)
{
	static bool failed;
	const char *ino = getenv("ESCAPE_CLOSE_EIO");
	struct stat st;
	bool fail = ino && !failed && fstat(fd, &st) == 0 && st.st_ino == ino_t(atoll(ino)) &&
	            st.st_size > 0;
	int r = next<int (*)(int)>("close")(fd);
	if (!fail || r != 0)
		return r;
	failed = true;
	errno = EIO;
	return -1;
}

// Each under its own symbol: with 64-bit offsets the header names the
// plain ones the 64-bit ones too.
#define LOOK_AT(name)                                                                              \
	int shim_##name(int dir, const char *path, void *st, int flags) __asm__(#name);            \
	int shim_##name(int dir, const char *path, void *st, int flags)                            \
	{                                                                                          \
		pause_at("check", path);                                                           \
		return next<int (*)(int, const char *, void *, int)>(#name)(dir, path, st, flags); \
	}
#define LOOK(name)                                                                                 \
	int shim_##name(const char *path, void *st) __asm__(#name);                                \
	int shim_##name(const char *path, void *st)                                                \
	{                                                                                          \
		pause_at("check", path);                                                           \
		return next<int (*)(const char *, void *)>(#name)(path, st);                       \
	}
LOOK_AT(fstatat)
LOOK_AT(fstatat64)
LOOK(lstat)
LOOK(lstat64)

int unlink(const char *path)
{
	pause_at("remove", path);
	return next<int (*)(const char *)>("unlink")(path);
}

int unlinkat(int dir, const char *path, int flags)
{
	pause_at("remove", path);
	return next<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

ssize_t write(int fd, const void *buf, size_t n)
{
	if (getpid() != static_cast<pid_t>(syscall(SYS_gettid)) && first_time("thread write"))
		try_escape("thread write");
	using F = ssize_t (*)(int, const void *, size_t);
	static F real = reinterpret_cast<F>(dlsym(RTLD_NEXT, "write"));
	return real(fd, buf, n);
}
}
