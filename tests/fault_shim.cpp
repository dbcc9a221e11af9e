// LD_PRELOAD shim that makes one call of a chosen I/O function fail.
//   FAULT_CALL=name FAULT_AT=n FAULT_ERRNO=e   the n-th call of name fails with e
//   FAULT_COUNT=path                           at exit, write how many calls of name were made
//   FAULT_OFF=name,name                        every call of these fails with ENOSYS
//   FAULT_ZERO=name,name                       every call of these returns 0, as a
//                                              kernel copy does where it has nothing to say
//   FAULT_SLOW=name,name                       every call of these waits 20 ms first
// Names: open (openat too) read write pread pwrite copy_file_range sendfile close ftruncate fstat
// lseek pthread_create.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long calls;

static bool listed(const char *var, const char *name)
{
	const char *list = getenv(var);
	size_t n = strlen(name);
	for (const char *p = list; p && (p = strstr(p, name)); p += n)
		if ((p == list || p[-1] == ',') && (p[n] == ',' || p[n] == '\0'))
			return true;
	return false;
}

// Decides the fate of one call of name: 0 to go ahead, or the errno to fail with.
static int fault(const char *name)
{
	if (listed("FAULT_SLOW", name)) {
		timespec t = {0, 20000000};
		nanosleep(&t, nullptr);
	}
	if (listed("FAULT_OFF", name))
		return ENOSYS;
	const char *call = getenv("FAULT_CALL");
	if (!call || strcmp(call, name) != 0)
		return 0;
	// Parts worked on at once make calls from several threads.
	long nth = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
	const char *at = getenv("FAULT_AT"), *err = getenv("FAULT_ERRNO");
	return at && err && nth == atol(at) ? atoi(err) : 0;
}

// Opened at load: a confined run may open no file at its end.
static FILE *count_file;

__attribute__((constructor)) static void open_count()
{
	if (const char *path = getenv("FAULT_COUNT"))
		count_file = fopen(path, "w");
}

__attribute__((destructor)) static void report_count()
{
	if (count_file) {
		fprintf(count_file, "%ld\n", calls);
		fclose(count_file);
	}
}

template <typename F> static F real(const char *sym)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, sym));
}

#define FAIL_IF(name)                                                                              \
	if (int e_ = fault(name)) {                                                                \
		errno = e_;                                                                        \
		return -1;                                                                         \
	}

extern "C" {

// Our code calls open64; libraries built otherwise call open. Each is
// defined under its own symbol: with 64-bit offsets on a 32-bit
// architecture, the header names open open64 too.
#define OPEN(name)                                                                                 \
	int shim_##name(const char *path, int flags, ...) __asm__(#name);                          \
	int shim_##name(const char *path, int flags, ...)                                          \
	{                                                                                          \
		mode_t mode = 0;                                                                   \
		if (flags & (O_CREAT | O_TMPFILE)) {                                               \
			va_list ap;                                                                \
			va_start(ap, flags);                                                       \
			mode = va_arg(ap, mode_t);                                                 \
			va_end(ap);                                                                \
		}                                                                                  \
		FAIL_IF("open");                                                                   \
		return real<int (*)(const char *, int, ...)>(#name)(path, flags, mode);            \
	}
OPEN(open64)
OPEN(open)

// Files made where they are to lie are opened in their directory.
#define OPENAT(name)                                                                               \
	int shim_##name(int dir, const char *path, int flags, ...) __asm__(#name);                 \
	int shim_##name(int dir, const char *path, int flags, ...)                                 \
	{                                                                                          \
		mode_t mode = 0;                                                                   \
		if (flags & (O_CREAT | O_TMPFILE)) {                                               \
			va_list ap;                                                                \
			va_start(ap, flags);                                                       \
			mode = va_arg(ap, mode_t);                                                 \
			va_end(ap);                                                                \
		}                                                                                  \
		FAIL_IF("open");                                                                   \
		return real<int (*)(int, const char *, int, ...)>(#name)(dir, path, flags, mode);  \
	}
OPENAT(openat64)
OPENAT(openat)

// A confined run closes what it inherited: the count's file is kept.
int close_range(unsigned first, unsigned last, int flags)
{
	using F = int (*)(unsigned, unsigned, int);
	unsigned keep = count_file ? unsigned(fileno(count_file)) : ~0U;
	if (keep < first || keep > last)
		return real<F>("close_range")(first, last, flags);
	int r = keep > first ? real<F>("close_range")(first, keep - 1, flags) : 0;
	return r == 0 && keep < last ? real<F>("close_range")(keep + 1, last, flags) : r;
}

ssize_t read(int fd, void *buf, size_t n)
{
	FAIL_IF("read");
	return real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
	FAIL_IF("write");
	return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, n);
}

// The 64-bit names, which the tool, built with _FILE_OFFSET_BITS=64, calls
// on every architecture.
ssize_t pread64(int fd, void *buf, size_t n, off64_t off)
{
	FAIL_IF("pread");
	return real<ssize_t (*)(int, void *, size_t, off64_t)>("pread64")(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
	FAIL_IF("pwrite");
	return real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64")(fd, buf, n, off);
}

ssize_t copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n,
                        unsigned flags)
{
	FAIL_IF("copy_file_range");
	if (listed("FAULT_ZERO", "copy_file_range"))
		return 0;
	return real<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned)>(
	    "copy_file_range")(in, in_off, out, out_off, n, flags);
}

ssize_t sendfile64(int out, int in, off64_t *off, size_t n)
{
	FAIL_IF("sendfile");
	if (listed("FAULT_ZERO", "sendfile"))
		return 0;
	return real<ssize_t (*)(int, int, off64_t *, size_t)>("sendfile64")(out, in, off, n);
}

int close(int fd)
{
	FAIL_IF("close");
	return real<int (*)(int)>("close")(fd);
}

int ftruncate64(int fd, off64_t len)
{
	FAIL_IF("ftruncate");
	return real<int (*)(int, off64_t)>("ftruncate64")(fd, len);
}

off64_t lseek64(int fd, off64_t off, int whence)
{
	FAIL_IF("lseek");
	return real<off64_t (*)(int, off64_t, int)>("lseek64")(fd, off, whence);
}

int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
	if (int e = fault("pthread_create"))
		return e;
	return real<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
	    "pthread_create")(t, attr, fn, arg);
}

int fstat64(int fd, struct stat64 *st)
{
	FAIL_IF("fstat");
	return real<int (*)(int, struct stat64 *)>("fstat64")(fd, st);
}
}
