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
// Also:
//   ESCAPE_FD=n           the descriptor the lines go to
//   ESCAPE_BESIDE=path    the file to try to create beside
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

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

static void try_escape(const char *where)
{
	const char *fd = getenv("ESCAPE_FD"), *beside = getenv("ESCAPE_BESIDE");
	if (!fd || !beside)
		return;
	int saved = errno;
	std::string line = where;
	auto add = [&line](const char *name, const std::string &e) {
		line += std::string(" ") + name + "=" + e;
	};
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
		add("tioccons", outcome(ioctl(tty, TIOCCONS) == 0, errno));
		if (pid)
			add("setown", outcome(fcntl(tty, F_SETOWN, atoi(pid)) == 0, errno));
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

__attribute__((destructor)) static void at_exit() { try_escape("exit"); }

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

ssize_t write(int fd, const void *buf, size_t n)
{
	if (getpid() != static_cast<pid_t>(syscall(SYS_gettid)) && first_time("thread write"))
		try_escape("thread write");
	using F = ssize_t (*)(int, const void *, size_t);
	static F real = reinterpret_cast<F>(dlsym(RTLD_NEXT, "write"));
	return real(fd, buf, n);
}
}
