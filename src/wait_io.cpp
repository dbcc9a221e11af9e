// Reads and writes that wait out interruptions and descriptors that would
// block.
#include "wait_io.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

// The descriptor whose writer runs in the reader's thread, and that writer.
static int pumped_fd = -1;
static std::function<void()> pump;

void set_pump(int fd, std::function<void()> f)
{
	// An empty f also clears pumped_fd, so io_retry never calls an empty pump.
	pumped_fd = f ? fd : -1;
	pump = std::move(f);
}

bool io_retry(int err, int fd, short events)
{
	if (err == EINTR)
		return true;
	if (err != EAGAIN)
		return false;
	// Only a read that would block runs the pump; a write to that descriptor waits in poll like
	// any other.
	if (fd == pumped_fd && events == POLLIN) {
		pump();
		return true;
	}
	pollfd p = {fd, events, 0};
	// A timeout of -1 waits without limit; an interrupted poll is tried again, and any other
	// failure ends the retries.
	while (poll(&p, 1, -1) < 0)
		if (errno != EINTR)
			return false;
	return true;
}

ssize_t read_some(int fd, void *p, size_t n)
{
	for (;;) {
		ssize_t r = read(fd, p, n);
		if (r >= 0 || !io_retry(errno, fd, POLLIN))
			return r;
	}
}

int pread_all(int fd, void *buf, size_t n, uint64_t at)
{
	auto *p = static_cast<unsigned char *>(buf);
	for (ssize_t r; n > 0; n -= size_t(r), p += r, at += uint64_t(r))
		if ((r = pread(fd, p, n, off_t(at))) <= 0) {
			// A read of 0 bytes means the file ended before n bytes came; -1 keeps that apart from
			// errno values, which are positive.
			if (r == 0)
				return -1;
			if (errno != EINTR)
				return errno;
			// With r at 0 the loop's step leaves n, p and at as they were, so the same pread is
			// tried again.
			r = 0;
		}
	return 0;
}

int pwrite_all(int fd, const void *buf, size_t n, uint64_t at)
{
	auto *p = static_cast<const unsigned char *>(buf);
	for (ssize_t w; n > 0; n -= size_t(w), p += w, at += uint64_t(w))
		if ((w = pwrite(fd, p, n, off_t(at))) < 0) {
			if (errno != EINTR)
				return errno;
			w = 0;
		}
	return 0;
}

int write_all(int fd, const void *buf, size_t n)
{
	auto *p = static_cast<const unsigned char *>(buf);
	for (ssize_t w; n > 0; n -= size_t(w), p += w)
		if ((w = write(fd, p, n)) < 0) {
			if (!io_retry(errno, fd, POLLOUT))
				return errno;
			w = 0;
		}
	return 0;
}
