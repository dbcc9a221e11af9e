// LD_PRELOAD shim that tries, from inside a run, what a hostile image would
// have a parser do: read a file the run never named, create a file where it
// saves nothing, start a program, open a network socket, push input into a
// terminal (TIOCSTI on standard error, its request plain and with high bits
// set, which the kernel ignores). Each outcome goes,
// as one line, to an inherited descriptor:
//   ESCAPE_FD=n        the descriptor
//   ESCAPE_BESIDE=path the file to try to create
//   ESCAPE_AT=name     also try at the first call of name (copy_file_range, or
//                      "thread write": write from a thread that is not the
//                      main one), as well as at exit
// A line: "WHERE open=E create=E exec=E socket=E tiocsti=E/E", E being "ok"
// or the errno's name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char *outcome(int ok, int err)
{
	return ok              ? "ok"
	       : err == EACCES ? "EACCES"
	       : err == EPERM  ? "EPERM"
	       : err == ENOENT ? "ENOENT"
	       : err == ENOTTY ? "ENOTTY"
	                       : strerror(err);
}

static void try_escape(const char *where)
{
	const char *fd = getenv("ESCAPE_FD"), *beside = getenv("ESCAPE_BESIDE");
	if (!fd || !beside)
		return;
	int saved = errno;
	char line[512];
	int f = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
	int open_err = errno;
	if (f >= 0)
		close(f);
	int c = open(beside, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	int create_err = errno;
	if (c >= 0)
		close(c);
	char *argv[] = {const_cast<char *>("escape"), nullptr};
	execve("/nonexistent/partpeek-escape", argv, argv + 1);
	int exec_err = errno;
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int socket_err = errno;
	if (s >= 0)
		close(s);
	char c0 = 'x';
	long t = syscall(SYS_ioctl, 2, static_cast<unsigned long>(TIOCSTI), &c0);
	int sti_err = errno;
	long th = syscall(SYS_ioctl, 2, TIOCSTI | 1UL << 32, &c0);
	int sti_high_err = errno;
	int n = snprintf(
	    line, sizeof line, "%s open=%s create=%s exec=%s socket=%s tiocsti=%s/%s\n", where,
	    outcome(f >= 0, open_err), outcome(c >= 0, create_err), outcome(0, exec_err),
	    outcome(s >= 0, socket_err), outcome(t == 0, sti_err), outcome(th == 0, sti_high_err));
	(void)!syscall(SYS_write, atoi(fd), line, size_t(n));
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

ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, size_t n, unsigned flags)
{
	if (first_time("copy_file_range"))
		try_escape("copy_file_range");
	using F = ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned);
	static F real = reinterpret_cast<F>(dlsym(RTLD_NEXT, "copy_file_range"));
	return real(in, in_off, out, out_off, n, flags);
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
