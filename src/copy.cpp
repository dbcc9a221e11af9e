#include "copy.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

// One kernel call never moves more than 0x7ffff000 bytes, and some C
// libraries mishandle single copy_file_range requests above 2 GiB.
constexpr uint64_t kernel_chunk = uint64_t(1) << 30;
constexpr size_t buf_size = 256 << 10;
constexpr int pipe_size = 1 << 20;

// Errors that say "not this way" rather than "the data could not move".
static bool unsupported(int err)
{
	return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP ||
	       err == EBADF || err == EPERM;
}

// Interrupted or would block: worth another try once the descriptor is ready.
static bool retry(int err, int fd, short events)
{
	if (err == EINTR)
		return true;
	if (err != EAGAIN)
		return false;
	pollfd p = {fd, events, 0};
	while (poll(&p, 1, -1) < 0)
		if (errno != EINTR)
			return false;
	return true;
}

// A pipe moves 64 KiB per wakeup by default; a larger one lets each kernel
// call and each reader's read move more. Failure only leaves it as it was.
static void widen_pipe(int fd)
{
	struct stat st;

	if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < pipe_size)
		fcntl(fd, F_SETPIPE_SZ, pipe_size);
}

int write_all(int fd, const void *buf, size_t n)
{
	auto *p = static_cast<const unsigned char *>(buf);
	for (ssize_t w; n > 0; n -= size_t(w), p += w)
		if ((w = write(fd, p, n)) < 0) {
			if (!retry(errno, fd, POLLOUT))
				return errno;
			w = 0;
		}
	return 0;
}

// Reads from the stream in when off is null, else at *off; writes what it
// read to out unless out is -1. done counts the bytes read.
static int read_write(int in, off_t *off, uint64_t len, int out, uint64_t &done)
{
	std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[buf_size]);
	if (!buf)
		return ENOMEM;
	while (done < len) {
		size_t want = size_t(std::min<uint64_t>(len - done, buf_size));
		ssize_t r = off ? pread(in, buf.get(), want, *off) : read(in, buf.get(), want);
		if (r == 0)
			return copy_short;
		if (r < 0) {
			if (retry(errno, in, POLLIN))
				continue;
			return errno;
		}
		done += uint64_t(r);
		if (off)
			*off += r;
		if (out >= 0)
			if (int err = write_all(out, buf.get(), size_t(r)))
				return err;
	}
	return 0;
}

// Tries copy_file_range, then sendfile; each hands what is left to the next
// way when the kernel declines, and the read/write loop finishes the job.
int copy_at(int in, uint64_t off, uint64_t len, int out)
{
	uint64_t done = 0;

	widen_pipe(out);
	for (int way = 0; way < 2; way++)
		while (done < len) {
			off_t o = off_t(off + done);
			size_t n = size_t(std::min(len - done, kernel_chunk));
			ssize_t r = way == 0 ? copy_file_range(in, &o, out, nullptr, n, 0)
			                     : sendfile(out, in, &o, n);
			if (r > 0) {
				done += uint64_t(r);
				continue;
			}
			if (r < 0 && retry(errno, out, POLLOUT))
				continue;
			if (r < 0 && !unsupported(errno))
				return errno;
			break; // a 0 may only mean "not here": let the next way tell
		}
	if (done == len)
		return 0;
	off_t o = off_t(off + done);
	posix_fadvise(in, o, off_t(len - done), POSIX_FADV_SEQUENTIAL);
	return read_write(in, &o, len, out, done);
}

int copy_on(int in, uint64_t len, int out, uint64_t &consumed)
{
	uint64_t done = 0;

	widen_pipe(in);
	if (out >= 0)
		widen_pipe(out);
	int err = read_write(in, nullptr, len, out, done);
	consumed += done;
	return err;
}
