// The one place where part bytes move: the kernel's copies, reads and
// writes of our own, holes and runs of zeros.
#include "copy.hpp"

#include "interrupt.hpp"
#include "progress.hpp"
#include "wait_io.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// One kernel call never moves more than 0x7ffff000 bytes, and some C
// libraries mishandle single copy_file_range requests above 2 GiB. A
// progress line needs steps that a slow card reader makes in well under a
// second.
constexpr uint64_t kernel_chunk = uint64_t(1) << 30, progress_chunk = 8 << 20;
constexpr size_t buf_size = 256 << 10;
constexpr int pipe_size = 1 << 20;

// Every run of zeros that must be written is written from here.
static const unsigned char zeros[64 << 10] = {};

// Errors that say "not this way" rather than "the data could not move".
static bool unsupported(int err)
{
	return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP ||
	       err == EBADF || err == EPERM;
}

// A pipe moves 64 KiB per wakeup by default; a larger one lets each kernel
// call and each reader's read move more. Failure only leaves it as it was.
static void widen_pipe(int fd)
{
	struct stat st;

	if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < pipe_size)
		fcntl(fd, F_SETPIPE_SZ, pipe_size);
}

// Brings the descriptor past the hole it skipped, to where the next byte goes.
static int settle(Sink &s)
{
	if (s.skipped == 0)
		return 0;
	if (lseek(s.fd, off_t(s.pos), SEEK_SET) < 0)
		return errno;
	s.skipped = 0;
	return 0;
}

static int put(Sink &s, const unsigned char *p, size_t n)
{
	if (n == 0)
		return 0;
	if (int err = settle(s))
		return err;
	if (int err = write_all(s.fd, p, n))
		return err;
	s.pos += n;
	if (!s.uncounted)
		progress_add(n);
	return 0;
}

// n bytes of zeros: written up to hole_from, a hole from there on.
static int put_zeros(Sink &s, uint64_t n)
{
	for (uint64_t step = 0; n > 0 && s.pos < s.hole_from; step += sizeof zeros) {
		size_t w = size_t(std::min({n, uint64_t(sizeof zeros), s.hole_from - s.pos}));
		if (step % progress_chunk == 0 && interrupt_pending())
			return EINTR;
		if (int err = put(s, zeros, w))
			return err;
		n -= w;
	}
	s.pos += n;
	s.skipped += n;
	if (!s.uncounted)
		progress_add(n);
	return 0;
}

// A part that ends in a hole still ends at its full size, and the descriptor
// is left just after it. Holes lie past the sink's old end, so this only
// ever extends the file.
static int finish(Sink &s)
{
	if (s.skipped == 0)
		return 0;
	while (ftruncate(s.fd, off_t(s.pos)) != 0)
		if (errno != EINTR)
			return errno;
	return settle(s);
}

static bool all_zero(const unsigned char *p, size_t n)
{
	return p[0] == 0 && memcmp(p, p + 1, n - 1) == 0;
}

// Bytes from a stream: each whole block of zeros, aligned to its place in the
// sink, becomes a hole where the sink allows one, and so do the zeros that
// end the bytes (what follows lands after them, and the end is set anyway).
// The rest is written as it came, in as few writes as the zeros allow.
static int put_scanned(Sink &s, const unsigned char *p, size_t n)
{
	if (s.hole_from == no_holes)
		return put(s, p, n);
	uint64_t base = s.pos, first = std::max(base, s.hole_from);
	uint64_t i = (first + s.block - 1) / s.block * s.block - base;
	size_t from = 0; // p[from..i) is still to be written
	for (; i + s.block <= n; i += s.block) {
		if (!all_zero(p + i, s.block))
			continue;
		if (int err = put(s, p + from, size_t(i) - from))
			return err;
		if (int err = put_zeros(s, s.block))
			return err;
		from = size_t(i) + s.block;
	}
	size_t tail = size_t(std::max<uint64_t>(i, from));
	if (tail >= n || !all_zero(p + tail, n - tail))
		tail = n;
	if (int err = put(s, p + from, tail - from))
		return err;
	return put_zeros(s, n - tail);
}

static std::unique_ptr<unsigned char[]> take_buffer()
{
	return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[buf_size]);
}

static void show(Tap &t, const unsigned char *p, size_t n)
{
	if (t.err)
		return;
	t.take(p, n);
	t.shown += n;
}

// A hole is shown as its zeros, which a digest takes as long as bytes read:
// an interrupt is looked for as often as reads look for it.
static int show_zeros(Tap &t, uint64_t n)
{
	for (uint64_t step = 0; n > 0;) {
		if (step % progress_chunk == 0 && interrupt_pending())
			return EINTR;
		size_t k = size_t(std::min<uint64_t>(n, sizeof zeros));
		show(t, zeros, k);
		n -= k, step += k;
	}
	return 0;
}

// Reads the file in from off + done to off + len into buf, a buffer at a
// time, and hands each piece to use, which returns 0 or an errno; done
// grows by what was read.
template <typename Use>
static int read_file(int in, uint64_t off, uint64_t len, uint64_t &done, unsigned char *buf,
                     Use use)
{
	while (done < len) {
		if (interrupt_pending())
			return EINTR;
		ssize_t r = pread(in, buf, size_t(std::min<uint64_t>(len - done, buf_size)),
		                  off_t(off + done));
		if (r == 0)
			return copy_short;
		if (r < 0) {
			if (io_retry(errno, in, POLLIN))
				continue;
			return errno;
		}
		done += uint64_t(r);
		if (int err = use(buf, size_t(r)))
			return err;
	}
	return 0;
}

// Reads len bytes at off of the file in and shows them.
static int show_file(int in, uint64_t off, uint64_t len, Tap &t, unsigned char *buf)
{
	uint64_t done = 0;
	return read_file(in, off, len, done, buf, [&](const unsigned char *p, size_t n) {
		show(t, p, n);
		return 0;
	});
}

// Shows a tap what the kernel copies, read back from the page cache that
// the copy has just filled, in a thread of its own: copying and hashing
// then share the machine's cores. Ranges wait their turn, a few at most.
namespace {
struct Follower {
	static constexpr uint64_t zero_run = UINT64_MAX; // an offset that marks a hole
	int fd;
	Tap &tap;
	std::mutex lock;
	std::condition_variable changed;
	std::deque<std::pair<uint64_t, uint64_t>> ranges; // offset and length, in order
	bool ending = false;
	std::thread thread;

	Follower(int in, Tap &t) : fd(in), tap(t), thread(quiet_thread([this] { run(); })) {}
	~Follower()
	{
		std::unique_lock<std::mutex> l(lock);
		ending = true;
		changed.notify_all();
		l.unlock();
		thread.join();
	}
	void run()
	{
		auto buf = take_buffer();
		std::unique_lock<std::mutex> l(lock);
		for (;;) {
			changed.wait(l, [this] { return !ranges.empty() || ending; });
			if (ranges.empty())
				return;
			auto [off, len] = ranges.front();
			l.unlock();
			pass_on_interrupts();
			int err = !buf ? ENOMEM : 0;
			if (!err && off == zero_run)
				err = show_zeros(tap, len);
			else if (!err)
				err = show_file(fd, off, len, tap, buf.get());
			l.lock();
			if (err && !tap.err)
				tap.err = err == copy_short ? EIO : err;
			ranges.pop_front();
			changed.notify_all();
		}
	}
	// Queues a range, waiting while the thread is far behind.
	void follow(uint64_t off, uint64_t len)
	{
		std::unique_lock<std::mutex> l(lock);
		changed.wait(l, [this] { return ranges.size() < 4; });
		ranges.push_back({off, len});
		changed.notify_all();
	}
	// Waits until all that was queued is shown, so that the tap may be
	// shown bytes from here.
	void drain()
	{
		std::unique_lock<std::mutex> l(lock);
		changed.wait(l, [this] { return ranges.empty(); });
	}
};
} // namespace

// A follower for tap, where there is a tap and a thread can be had for it;
// else the tap is shown the bytes in this thread.
static std::unique_ptr<Follower> follower(int in, Tap *tap)
{
	try {
		return std::unique_ptr<Follower>(tap ? new Follower(in, *tap) : nullptr);
	} catch (const std::system_error &) {
		return nullptr;
	}
}

// The last way for bytes of a file: read at their offset, then written and
// shown to tap (where there is one) from the same buffer.
static int pread_copy(int in, uint64_t off, uint64_t len, Sink &out, uint64_t &done, Tap *tap,
                      Follower *f)
{
	auto buf = take_buffer();
	if (!buf)
		return ENOMEM;
	if (f)
		f->drain();
	posix_fadvise(in, off_t(off + done), off_t(len - done), POSIX_FADV_SEQUENTIAL);
	return read_file(in, off, len, done, buf.get(), [&](const unsigned char *p, size_t n) {
		int err = put(out, p, n);
		if (!err && tap)
			show(*tap, p, n);
		return err;
	});
}

// Bytes of a file that are all data: copy_file_range, then sendfile, each
// handing what is left to the next way when the kernel declines, and reads
// and writes of our own finish the job. A tap without a follower sees only
// the bytes that pass through this thread: those go the last way.
static int copy_data(int in, uint64_t off, uint64_t len, Sink &out, Tap *tap, Follower *f)
{
	// A follower needs steps small enough to keep pace, as a progress line
	// does, and a run whose interrupts wait for its copies to stop.
	uint64_t done = 0;
	uint64_t chunk =
	    progress_on() || f || interrupts_deferred() ? progress_chunk : kernel_chunk;

	if (int err = settle(out))
		return err;
	for (int way = tap && !f ? 2 : 0; way < 2; way++)
		while (done < len) {
			if (interrupt_pending())
				return EINTR;
			off_t o = off_t(off + done);
			size_t n = size_t(std::min(len - done, chunk));
			ssize_t r = way == 0 ? copy_file_range(in, &o, out.fd, nullptr, n, 0)
			                     : sendfile(out.fd, in, &o, n);
			if (r > 0) {
				if (f)
					f->follow(off + done, uint64_t(r));
				done += uint64_t(r);
				out.pos += uint64_t(r);
				progress_add(uint64_t(r));
				continue;
			}
			if (r < 0 && io_retry(errno, out.fd, POLLOUT))
				continue;
			if (r < 0 && !unsupported(errno))
				return errno;
			break; // a 0 may only mean "not here": let the next way tell
		}
	return done == len ? 0 : pread_copy(in, off, len, out, done, tap, f);
}

// Holes are looked for only where the file may have some, as cp does, so a
// dense image keeps its one kernel copy per part.
static bool may_have_holes(int fd)
{
	struct stat st;

	return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
	       uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size);
}

// The first run of data of the file at or after at, as [data, hole), cut at
// end; data is end when there is none. Where holes cannot be asked about,
// everything is data.
static int next_data(int fd, uint64_t at, uint64_t end, uint64_t &data, uint64_t &hole)
{
	off_t d = lseek(fd, off_t(at), SEEK_DATA);
	if (d < 0 && (errno == ENXIO || errno == EINVAL)) {
		data = errno == ENXIO ? end : at;
		hole = end;
		return 0;
	}
	off_t h = d < 0 ? -1 : lseek(fd, d, SEEK_HOLE);
	if (h < 0)
		return errno;
	data = std::min(uint64_t(d), end);
	hole = h > d ? std::min(uint64_t(h), end) : end;
	return 0;
}

int copy_at(int in, uint64_t off, uint64_t len, Sink &out, Tap *tap)
{
	uint64_t end = off + len, data = off, hole = end;
	bool sparse = may_have_holes(in);
	std::unique_ptr<Follower> f = follower(in, tap);

	widen_pipe(out.fd);
	for (uint64_t at = off; at < end; at = hole) {
		if (sparse)
			if (int err = next_data(in, at, end, data, hole))
				return err;
		if (int err = put_zeros(out, data - at))
			return err;
		if (f && data > at)
			f->follow(Follower::zero_run, data - at);
		else if (tap)
			if (int err = show_zeros(*tap, data - at))
				return err;
		if (data < hole)
			if (int err = copy_data(in, data, hole - data, out, tap, f.get()))
				return err;
	}
	return finish(out);
}

int show_at(int in, uint64_t off, uint64_t len, Tap &tap)
{
	uint64_t end = off + len, data = off, hole = end;
	bool sparse = may_have_holes(in);
	auto buf = take_buffer();

	if (!buf)
		return ENOMEM;
	posix_fadvise(in, off_t(off), off_t(len), POSIX_FADV_SEQUENTIAL);
	for (uint64_t at = off; at < end; at = hole) {
		if (sparse)
			if (int err = next_data(in, at, end, data, hole))
				return err;
		if (int err = show_zeros(tap, data - at))
			return err;
		progress_add(data - at);
		// In steps a progress line can follow.
		for (uint64_t n; data < hole; data += n) {
			n = std::min(hole - data, progress_chunk);
			if (int err = show_file(in, data, n, tap, buf.get()))
				return err;
			progress_add(n);
		}
	}
	return 0;
}

// Reads on through the stream and puts what it reads to out, or drops it
// when out is null. A block cut by the end of a read waits for the rest of
// it, so that every block of zeros is seen whole.
static int stream_copy(int in, uint64_t len, Sink *out, uint64_t &done, Tap *tap)
{
	auto buf = take_buffer();
	size_t kept = 0;

	if (!buf)
		return ENOMEM;
	while (done < len) {
		size_t want = size_t(std::min<uint64_t>(len - done, buf_size - kept));
		ssize_t r = read(in, buf.get() + kept, want);
		if (r == 0) {
			// What came is passed on, as it would have been without the wait.
			int err = out ? put(*out, buf.get(), kept) : 0;
			return err ? err : copy_short;
		}
		if (r < 0) {
			if (io_retry(errno, in, POLLIN))
				continue;
			return errno;
		}
		done += uint64_t(r);
		if (tap)
			show(*tap, buf.get() + kept, size_t(r));
		if (!out) {
			if (tap)
				progress_add(uint64_t(r));
			continue;
		}
		size_t have = kept + size_t(r), tail = size_t((out->pos + have) % out->block);
		size_t cut = have > tail ? have - tail : 0;
		if (done == len || out->hole_from == no_holes)
			cut = have;
		if (int err = put_scanned(*out, buf.get(), cut))
			return err;
		kept = have - cut;
		memmove(buf.get(), buf.get() + cut, kept);
	}
	return 0;
}

// Bytes of a share for its sink. A block that the end of a slice cuts waits
// in s.cut for the rest of it, as in stream_copy, so that every block of
// zeros is seen whole; the share's last bytes go at once.
static int put_share(Share &s, const unsigned char *p, size_t n, bool last)
{
	Sink &k = *s.sink;
	if (k.hole_from == no_holes)
		return put(k, p, n);
	if (!s.cut.empty()) {
		uint64_t boundary = (k.pos / k.block + 1) * k.block;
		size_t take = size_t(std::min<uint64_t>(n, boundary - k.pos - s.cut.size()));
		s.cut.insert(s.cut.end(), p, p + take);
		p += take, n -= take;
		if (k.pos + s.cut.size() < boundary && !last)
			return 0;
		if (int err = put_scanned(k, s.cut.data(), s.cut.size()))
			return err;
		s.cut.clear();
	}
	size_t tail = last ? 0 : size_t((k.pos + n) % k.block);
	size_t body = n > tail ? n - tail : 0;
	if (int err = put_scanned(k, p, body))
		return err;
	s.cut.assign(p + body, p + n);
	return 0;
}

void give_shares(std::vector<Share *> &shares, const unsigned char *p, uint64_t at, size_t n)
{
	for (Share *s : shares) {
		uint64_t a = std::max(s->from, at), b = std::min(s->to, at + n);
		if (s->err || a >= b)
			continue;
		if (s->tap)
			show(*s->tap, p + (a - at), size_t(b - a));
		if (s->sink)
			s->err = put_share(*s, p + (a - at), size_t(b - a), b == s->to);
	}
}

int copy_shared(int in, uint64_t at, uint64_t len, std::vector<Share *> &shares, uint64_t &consumed)
{
	auto buf = take_buffer();
	uint64_t done = 0;

	if (!buf)
		return ENOMEM;
	// A byte two parts share is one byte of the pass.
	widen_pipe(in);
	for (Share *s : shares)
		if (s->sink)
			widen_pipe(s->sink->fd), s->sink->uncounted = true;
	// Each read asks for bytes up to an image offset that is a multiple of
	// 64 KiB: where the stream has them, the slices of parts whose blocks
	// lie on such offsets end on a block, and none waits in its share.
	while (done < len) {
		size_t want =
		    size_t(std::min<uint64_t>(len - done, buf_size - (at + done) % (64 << 10)));
		ssize_t r = read(in, buf.get(), want);
		if (r < 0 && io_retry(errno, in, POLLIN))
			continue;
		if (r <= 0)
			return r == 0 ? copy_short : errno;
		give_shares(shares, buf.get(), at + done, size_t(r));
		done += uint64_t(r);
		consumed += uint64_t(r);
		progress_add(uint64_t(r));
	}
	return 0;
}

int share_done(Share &s)
{
	if (!s.sink || s.err)
		return s.err;
	if (!s.cut.empty())
		s.err = put_scanned(*s.sink, s.cut.data(), s.cut.size());
	s.cut.clear();
	return s.err ? s.err : (s.err = finish(*s.sink));
}

int copy_on(int in, uint64_t len, Sink *out, uint64_t &consumed, Tap *tap)
{
	uint64_t done = 0;

	widen_pipe(in);
	if (out)
		widen_pipe(out->fd);
	int err = stream_copy(in, len, out, done, tap);
	consumed += done;
	return err ? err : out ? finish(*out) : 0;
}
