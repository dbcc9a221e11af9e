// Random access into an image, plain or decoded on demand into a scratch file.
#include "seek_index.hpp"

#include "decode.hpp"
#include "gzip_index.hpp"
#include "progress.hpp"
#include "wait_io.hpp"
#include "xz_decode.hpp"
#include "zstd_frames.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Block = std::shared_ptr<const std::vector<unsigned char>>;

struct SeekIndex {
	ImageInput *in = nullptr;
	int fd = -1;           // what reads are served from: the image, or the scratch file
	uint64_t base = 0;     // where the image starts in it: a stored entry's offset
	bool decoding = false; // fd is the scratch file, filled as reads ask
	bool checked = false;  // the format checks every byte: only checked bytes are served
	std::mutex fill;
	// Bytes at the scratch file's start that may be served, and the image's
	// length once known; read without the lock by every request.
	std::atomic<uint64_t> ready{0}, length{UINT64_MAX};
	uint64_t filled = 0; // bytes of the decoded image written (or left as holes)
	uint64_t dirty = 0;  // the end of what an index wrote in the scratch file
	bool ended = false;  // the decoded image has ended, whole or not
	bool told = false;   // its damage has been told
	std::string failure;
	std::vector<char> buf;
	// A file whose format can be entered at places it knows (an xz file of
	// several blocks, gzip by checkpoints, zstd by frames) is read by spans
	// instead: a span is decoded whole, and checked, before any byte of it
	// is served, and the spans read last are kept, up to cache_limit bytes.
	std::vector<SeekSpan> blocks;
	std::function<std::string(size_t, std::vector<unsigned char> &)> decode_span;
	std::vector<XzBlock> xz;
	int xz_fd = -1;
	GzipIndexPtr gz;
	uint64_t cache_limit = 0;
	std::mutex cache_lock;
	std::list<std::pair<size_t, Block>> cache; // the last read first
	uint64_t cached = 0;
	std::vector<bool> failed; // blocks whose check failed, told once
	std::set<size_t> decoding_now;
	std::condition_variable settled; // a block decoded, or failed
};

void SeekIndexDeleter::operator()(SeekIndex *x) const { delete x; }

int seek_scratch_open()
{
	const char *dir = getenv("TMPDIR");
	if (!dir || !*dir)
		dir = "/tmp";
	return open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
}

// Reads an xz file by its index where it has several blocks (one block
// would be decoded whole at the first read, as a stream is).
static bool by_blocks(SeekIndex &x, const ImageInput &in, uint64_t most)
{
	struct stat st;
	x.xz_fd = decode_xz_file(in);
	if (x.xz_fd < 0 || fstat(x.xz_fd, &st) != 0)
		return false;
	x.xz = xz_blocks(x.xz_fd, uint64_t(st.st_size));
	// A block is read whole before it is decoded: no more of it than of
	// what it decodes to, and a little more, as xz never grows data more.
	if (x.xz.size() < 2 || std::any_of(x.xz.begin(), x.xz.end(), [&](const XzBlock &b) {
		    return b.file_size > most + most / 16 + 4096;
	    }))
		return false;
	for (const XzBlock &b : x.xz)
		x.blocks.push_back({b.at, b.size});
	x.decode_span = [&x](size_t k, std::vector<unsigned char> &out) {
		return xz_block_decode(x.xz_fd, x.xz[k], out);
	};
	return true;
}

// Reads deflate data from from in the file on fd, gzip members or raw, by
// checkpoints found in one pass over it; their windows are kept in scratch.
static bool by_deflate(SeekIndex &x, int fd, uint64_t from, bool raw, int scratch)
{
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || uint64_t(st.st_size) < from)
		return false;
	progress_begin(uint64_t(st.st_size) - from, 0, false);
	x.gz =
	    gzip_index_build(fd, from, raw, scratch, x.dirty, [](uint64_t n) { progress_add(n); });
	progress_end();
	if (!x.gz)
		return false;
	for (const GzipSpan &s : gzip_spans(*x.gz))
		x.blocks.push_back({s.at, s.size});
	x.decode_span = [&x](size_t k, std::vector<unsigned char> &out) {
		return gzip_span_decode(*x.gz, k, out);
	};
	return true;
}

// Reads a zstd file by its frames where it has several, each of a size its
// header gives.
static bool by_frames(SeekIndex &x, const ImageInput &in, uint64_t most)
{
	struct stat st;
	int fd = decode_zstd_file(in);
	if (fd < 0 || fstat(fd, &st) != 0)
		return false;
	std::vector<ZstdFrame> frames = zstd_frames(fd, uint64_t(st.st_size), most);
	if (frames.empty())
		return false;
	for (const ZstdFrame &f : frames)
		x.blocks.push_back({f.at, f.size});
	x.decode_span = [fd, frames = std::move(frames)](size_t k,
	                                                 std::vector<unsigned char> &out) {
		return zstd_frame_decode(fd, frames[k], out);
	};
	return true;
}

// Whether every span can be held in memory, decoded: each within limit, but
// for one that stands for all that follows damage, which is never decoded.
static bool spans_fit(const SeekIndex &x, uint64_t limit)
{
	return std::all_of(x.blocks.begin(), x.blocks.end(), [&](const SeekSpan &b) {
		return b.size <= limit || b.size == UINT64_MAX - b.at;
	});
}

// Whether the first span decodes to the image's first bytes as the
// archive gave them.
static bool starts_as(SeekIndex &x, const ImageInput &in)
{
	std::string first = decode_first(in);
	std::vector<unsigned char> out;
	if (x.decode_span(0, out) != "" || first.empty())
		return false;
	size_t n = std::min(first.size(), out.size());
	return n > 0 && memcmp(first.data(), out.data(), n) == 0;
}

SeekIndexPtr seek_index_open(ImageInput &in, int scratch, uint64_t cache)
{
	SeekIndexPtr x(new SeekIndex);
	x->cache_limit = cache;
	// The most a block, frame or span may hold: what is kept, at least.
	uint64_t most = std::min<uint64_t>(std::max<uint64_t>(cache, 64 << 20), SIZE_MAX / 4);
	if ((by_blocks(*x, in, most) || by_frames(*x, in, most) ||
	     by_deflate(*x, decode_gzip_file(in), 0, false, scratch)) &&
	    spans_fit(*x, most)) {
		x->failed.resize(x->blocks.size());
		x->ready = x->length = x->blocks.back().at + x->blocks.back().size;
		return x;
	}
	x->blocks.clear();
	x->in = &in;
	uint64_t size;
	bool deflated = false;
	std::string why;
	int fd = -1;
	int64_t stored = decode_stored_at(in, fd, size, deflated, why);
	if (stored >= 0 && deflated) {
		// A zip entry's deflate data, read by checkpoints once it is known
		// to decode to the image's first bytes and to as many as the entry
		// holds, and the library has checked it whole.
		if (by_deflate(*x, fd, uint64_t(stored), true, scratch) && spans_fit(*x, most) &&
		    x->blocks.back().at + x->blocks.back().size == size && starts_as(*x, in)) {
			if ((why = decode_check(in)).empty()) {
				x->failed.resize(x->blocks.size());
				x->ready = x->length = size;
				return x;
			}
		} else {
			stored = -1; // decoded forward
		}
		x->blocks.clear();
	}
	if (stored >= 0 && !why.empty()) { // a damaged entry: none of it is served
		x->blocks.push_back({0, UINT64_MAX});
		x->decode_span = [why](size_t, std::vector<unsigned char> &) { return why; };
		x->failed.resize(1);
		return x;
	}
	if (stored >= 0) { // an archive's entry, read where it lies
		x->fd = fd, x->base = uint64_t(stored);
		x->ready = x->length = size;
		return x;
	}
	// A plain image in a pipe is kept as a decoded one is, with no check.
	x->decoding = in.reach != Reach::by_offset;
	x->fd = x->decoding ? scratch : fileno(in.stream);
	x->checked = in.decoder && decode_checked(in);
	if (!x->decoding)
		x->ready = x->length = input_size(in);
	else
		x->buf.resize(1 << 20);
	return x;
}

static bool all_zero(const char *p, size_t n)
{
	return n == 0 || (!p[0] && !memcmp(p, p + 1, n - 1));
}

// The next decoded bytes into the buffer: the header's, kept by the read of
// it, first. Returns their count, 0 at the end, or -errno.
static ssize_t next_bytes(SeekIndex &x)
{
	const std::string &head = x.in->head;
	if (x.filled < head.size()) {
		size_t n = std::min(head.size() - size_t(x.filled), x.buf.size());
		memcpy(x.buf.data(), head.data() + x.filled, n);
		return ssize_t(n);
	}
	ssize_t r = read_some(fileno(x.in->stream), x.buf.data(), x.buf.size());
	return r < 0 ? -errno : r;
}

// Writes n decoded bytes at the scratch file's end: runs of zeros stay
// holes, but for the last byte, which keeps the file as long as what is
// decoded, so that reads from it never come up short.
static int keep(SeekIndex &x, size_t n)
{
	const char *p = x.buf.data();
	// Where an index left windows, zeros are written, not left as holes.
	if (x.filled >= x.dirty && all_zero(p, n))
		p += n - 1, x.filled += n - 1, n = 1;
	int err = pwrite_all(x.fd, p, n, x.filled);
	x.filled += n;
	return err;
}

// Decodes on until the first want bytes may be served or the image ends.
// Bytes are served once the checks that cover them have passed: a gzip
// member or a zstd frame is decoded whole before any of it is served.
static void fill_to(SeekIndex &x, uint64_t want)
{
	std::lock_guard<std::mutex> l(x.fill);
	while (x.ready < want && !x.ended) {
		ssize_t n = next_bytes(x);
		int err = n < 0 ? int(-n) : n > 0 ? keep(x, size_t(n)) : 0;
		if (n <= 0 || err) {
			x.ended = true;
			x.failure = err ? strerror(err) : decode_failure(*x.in);
			if (x.failure.empty())
				x.length = x.filled;
		}
		uint64_t sound = x.checked ? decode_verified(*x.in) : x.filled;
		x.ready = std::min(x.filled, x.ended && x.failure.empty() ? x.filled : sound);
	}
}

// Block k, decoded and checked, from the cache or decoded now; null where
// its check failed (told the first time).
static Block block(SeekIndex &x, size_t k)
{
	{
		std::unique_lock<std::mutex> l(x.cache_lock);
		// Readahead asks for one block from several threads at once: one
		// decodes it, the others wait for it.
		x.settled.wait(l, [&] { return !x.decoding_now.count(k); });
		for (auto it = x.cache.begin(); it != x.cache.end(); ++it)
			if (it->first == k) {
				x.cache.splice(x.cache.begin(), x.cache, it);
				return it->second;
			}
		if (x.failed[k])
			return nullptr;
		x.decoding_now.insert(k);
	}
	std::string why;
	std::shared_ptr<std::vector<unsigned char>> out;
	try {
		out = std::make_shared<std::vector<unsigned char>>();
		why = x.decode_span(k, *out);
	} catch (const std::bad_alloc &) {
		why = strerror(ENOMEM);
	} catch (...) { // nothing may leave the block marked as being decoded
		why = "cannot decode";
	}
	std::lock_guard<std::mutex> l(x.cache_lock);
	x.decoding_now.erase(k);
	x.settled.notify_all();
	if (!why.empty()) {
		if (!x.failed[k])
			fprintf(stderr, "%s\n", printable(why).c_str());
		x.failed[k] = true;
		return nullptr;
	}
	x.cache.emplace_front(k, out);
	x.cached += out->size();
	while (x.cached > x.cache_limit && x.cache.size() > 1) {
		x.cached -= x.cache.back().second->size();
		x.cache.pop_back();
	}
	return out;
}

// The n bytes at at from the blocks that hold them, into bytes; where one
// fails, those before it.
static int from_blocks(SeekIndex &x, uint64_t at, size_t &n, std::vector<unsigned char> &bytes)
{
	auto it = std::upper_bound(x.blocks.begin(), x.blocks.end(), at,
	                           [](uint64_t v, const SeekSpan &b) { return v < b.at; });
	bytes.clear();
	for (uint64_t pos = at, end = at + n; pos < end; ++it) {
		Block b = block(x, size_t(it - x.blocks.begin()) - 1);
		if (!b) {
			n = bytes.size();
			return EIO;
		}
		const SeekSpan &k = *(it - 1);
		size_t from = size_t(pos - k.at), take = size_t(std::min(end, k.at + k.size) - pos);
		bytes.insert(bytes.end(), b->begin() + ptrdiff_t(from),
		             b->begin() + ptrdiff_t(from + take));
		pos += take;
	}
	return 0;
}

int seek_place(SeekIndex &x, uint64_t at, size_t &n, int &fd, off_t &off,
               std::vector<unsigned char> &bytes)
{
	uint64_t end = std::min<uint64_t>(x.length, at + n);
	n = end > at ? size_t(end - at) : 0;
	fd = x.fd, off = off_t(x.base + at);
	if (n > 0 && !x.blocks.empty()) {
		fd = -1;
		return from_blocks(x, at, n, bytes);
	}
	if (n == 0 || !x.decoding)
		return 0;
	if (x.ready < end) {
		fill_to(x, end); // which may find the image's end first
		end = std::min<uint64_t>(x.length, end);
		n = end > at ? size_t(end - at) : 0;
	}
	if (x.ready >= end)
		return 0;
	std::lock_guard<std::mutex> l(x.fill);
	if (!x.failure.empty() && !x.told) {
		fprintf(stderr, "%s\n", printable(x.failure).c_str());
		x.told = true;
	}
	n = x.ready > at ? size_t(x.ready - at) : 0;
	return EIO;
}

uint64_t seek_length(const SeekIndex &x) { return x.length; }

int seek_in_place(const SeekIndex &x)
{
	return x.decoding || !x.blocks.empty() || x.base ? -1 : x.fd;
}
