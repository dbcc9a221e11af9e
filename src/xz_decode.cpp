// xz decoded with liblzma, block by block, on the machine's cores.
#include "xz_decode.hpp"

#include "interrupt.hpp"
#include "lazy.hpp"
#include "wait_io.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

// clang-format off
#define LIBLZMA(F) \
	F(lzma_stream_decoder_mt) F(lzma_file_info_decoder) F(lzma_code) F(lzma_end) \
	F(lzma_physmem) F(lzma_cputhreads) F(lzma_index_iter_init) F(lzma_index_iter_next) \
	F(lzma_index_end) F(lzma_block_header_decode) F(lzma_block_unpadded_size) \
	F(lzma_block_decoder)
// clang-format on
LAZY_TABLE(Liblzma, liblzma, "liblzma.so.5", LIBLZMA)

static const Liblzma &lz() { return *liblzma(); }

bool xz_load() { return liblzma() != nullptr; }

struct StreamEnd {
	void operator()(lzma_stream *s) const { lz().lzma_end(s); }
};
using StreamGuard = std::unique_ptr<lzma_stream, StreamEnd>;

// Whether the header of the block an index record describes gives the same
// sizes. The index is checked against the blocks only at the stream's end;
// a block is held to its header's sizes as it is decoded, so an index that
// agrees with the headers says where blocks end as decoded. A header
// without sizes (one thread wrote it) proves nothing.
static bool header_agrees(int fd, const lzma_index_iter &it)
{
	uint8_t head[LZMA_BLOCK_HEADER_SIZE_MAX];
	off_t at = off_t(it.block.compressed_file_offset);
	if (pread(fd, head, 1, at) != 1 || head[0] == 0)
		return false;
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block b{};
	b.version = 1;
	b.header_size = lzma_block_header_size_decode(head[0]);
	b.check = it.stream.flags->check;
	b.filters = filters;
	if (pread(fd, head, b.header_size, at) != ssize_t(b.header_size) ||
	    lz().lzma_block_header_decode(&b, nullptr, head) != LZMA_OK)
		return false;
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; i++)
		free(filters[i].options);
	return b.uncompressed_size == it.block.uncompressed_size &&
	       b.compressed_size != LZMA_VLI_UNKNOWN &&
	       lz().lzma_block_unpadded_size(&b) == it.block.unpadded_size;
}

// The indexes of every stream of the xz file on fd, or null.
static lzma_index *read_index(int fd, uint64_t file_size)
{
	lzma_stream s = LZMA_STREAM_INIT;
	lzma_index *index = nullptr;
	// An index of more blocks than fit in 64 MiB tells nothing, rather than
	// take memory without bound.
	if (!xz_load() || lz().lzma_file_info_decoder(&s, &index, 64 << 20, file_size) != LZMA_OK)
		return nullptr;
	StreamGuard guard(&s);
	std::vector<uint8_t> buf(64 << 10);
	uint64_t at = 0;
	lzma_ret r = LZMA_OK;
	while (r == LZMA_OK || r == LZMA_SEEK_NEEDED) {
		if (s.avail_in == 0) {
			ssize_t n = pread(fd, buf.data(), buf.size(), off_t(at));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return nullptr;
			s.next_in = buf.data(), s.avail_in = size_t(n), at += uint64_t(n);
		}
		r = lz().lzma_code(&s, LZMA_RUN);
		if (r == LZMA_SEEK_NEEDED)
			at = s.seek_pos, s.avail_in = 0;
	}
	return r == LZMA_STREAM_END ? index : nullptr;
}

std::vector<uint64_t> xz_block_ends(int fd, uint64_t file_size)
{
	std::vector<uint64_t> ends;
	lzma_index *index = read_index(fd, file_size);
	if (!index)
		return ends;
	lzma_index_iter it;
	lz().lzma_index_iter_init(&it, index);
	while (!lz().lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK) &&
	       header_agrees(fd, it))
		ends.push_back(it.block.uncompressed_file_offset + it.block.uncompressed_size);
	lz().lzma_index_end(index, nullptr);
	return ends;
}

std::vector<XzBlock> xz_blocks(int fd, uint64_t file_size)
{
	std::vector<XzBlock> blocks;
	lzma_index *index = read_index(fd, file_size);
	if (!index)
		return blocks;
	lzma_index_iter it;
	lz().lzma_index_iter_init(&it, index);
	while (!lz().lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
		// Bytes no check covers are left to the stream, which says so.
		if (!header_agrees(fd, it) || it.stream.flags->check == LZMA_CHECK_NONE) {
			blocks.clear();
			break;
		}
		blocks.push_back({it.block.compressed_file_offset, it.block.total_size,
		                  it.block.uncompressed_file_offset, it.block.uncompressed_size,
		                  int(it.stream.flags->check)});
	}
	lz().lzma_index_end(index, nullptr);
	return blocks;
}

// The words for what liblzma answers.
static std::string failure_text(lzma_ret r)
{
	switch (r) {
	case LZMA_MEM_ERROR:
	case LZMA_MEMLIMIT_ERROR:
		return strerror(ENOMEM);
	case LZMA_FORMAT_ERROR:
		return "xz: not an xz stream";
	case LZMA_OPTIONS_ERROR:
		return "xz: unsupported options";
	case LZMA_BUF_ERROR:
		return "xz: unexpected end of input";
	default:
		return "xz: compressed data is corrupt";
	}
}

std::string xz_block_decode(int fd, const XzBlock &b, std::vector<unsigned char> &out)
{
	std::vector<uint8_t> in(size_t(b.file_size));
	if (int err = pread_all(fd, in.data(), in.size(), b.file_at))
		return err < 0 ? "xz: unexpected end of input" : strerror(err);
	lzma_filter filters[LZMA_FILTERS_MAX + 1];
	lzma_block block{};
	block.version = 1;
	block.check = lzma_check(b.check);
	block.filters = filters;
	block.header_size = lzma_block_header_size_decode(in[0]);
	if (in[0] == 0 || block.header_size > in.size() ||
	    lz().lzma_block_header_decode(&block, nullptr, in.data()) != LZMA_OK)
		return failure_text(LZMA_DATA_ERROR);
	lzma_stream s = LZMA_STREAM_INIT;
	lzma_ret r = lz().lzma_block_decoder(&s, &block);
	for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; i++)
		free(filters[i].options);
	if (r != LZMA_OK)
		return failure_text(r);
	StreamGuard guard(&s);
	out.resize(size_t(b.size));
	s.next_in = in.data() + block.header_size, s.avail_in = in.size() - block.header_size;
	s.next_out = out.data(), s.avail_out = out.size();
	// The block's check is verified as it ends: no byte of it counts before.
	while ((r = lz().lzma_code(&s, LZMA_FINISH)) == LZMA_OK)
		;
	return r == LZMA_STREAM_END && s.total_out == b.size ? "" : failure_text(r);
}

struct XzDecoder {
	lzma_stream s = LZMA_STREAM_INIT;
	std::vector<uint8_t> out = std::vector<uint8_t>(1 << 20);
	uint64_t decoded = 0;
	size_t next_end = 0; // the first block not known to be sound
	lzma_action action = LZMA_RUN;
	lzma_ret last = LZMA_OK; // the answer that ended the stream, once it has
	int read_errno = 0;      // a read of the input that failed
	bool unchecked = false;  // a stream had no check
	lzma_mt mt{};            // how each stream's decoder is made
};

void XzDecoderDeleter::operator()(XzDecoder *x) const
{
	lz().lzma_end(&x->s);
	delete x;
}

// How many threads liblzma may start: as many as the CPUs the run may use
// and can be had now (a process limit may allow none), tried before it
// tries, for it fails the stream where one of its threads cannot be had.
static unsigned threads_to_be_had()
{
	unsigned want = std::max<uint32_t>(lz().lzma_cputhreads(), 1), got = 0;
	std::mutex m;
	std::condition_variable go;
	bool done = false;
	std::vector<std::thread> tried;
	for (; got < want; got++) {
		try {
			tried.push_back(quiet_thread([&] {
				std::unique_lock<std::mutex> l(m);
				go.wait(l, [&] { return done; });
			}));
		} catch (const std::system_error &) {
			break;
		}
	}
	{
		std::lock_guard<std::mutex> l(m);
		done = true;
	}
	go.notify_all();
	for (std::thread &t : tried)
		t.join();
	return got;
}

XzDecoderPtr xz_open(bool threaded, std::string &why)
{
	unsigned threads = threaded ? threads_to_be_had() : 0;
	XzDecoderPtr x(new XzDecoder);
	lzma_mt &mt = x->mt;
	// As many threads as can be had; more memory than a quarter of the machine's
	// makes fewer, down to one, which takes what the stream's dictionary
	// needs (1.5 GiB at the most the format allows). One thread and a limit
	// of 1 is liblzma's way to say none: the caller's thread decodes.
	// Streams one by one, not LZMA_CONCATENATED: a stream that ends has
	// passed every check, whatever follows it.
	mt.flags = LZMA_TELL_NO_CHECK;
	mt.threads = std::max(threads, 1u);
	mt.memlimit_threading = threads ? std::max<uint64_t>(lz().lzma_physmem() / 4, 64 << 20) : 1;
	mt.memlimit_stop = UINT64_MAX;
	if (lzma_ret r = lz().lzma_stream_decoder_mt(&x->s, &mt); r != LZMA_OK) {
		why = failure_text(r);
		return nullptr;
	}
	return x;
}

// What follows a stream: stream padding (zero bytes, four at a time), then
// another stream or the input's end. Returns LZMA_OK with a decoder made for
// the next stream, LZMA_STREAM_END at the end, else what failed.
static lzma_ret after_stream(XzDecoder &x, const XzIo &io)
{
	lzma_stream &s = x.s;
	uint64_t padding = 0;
	for (;;) {
		for (; s.avail_in > 0 && *s.next_in == 0; s.next_in++, s.avail_in--)
			padding++;
		if (s.avail_in > 0)
			break;
		const void *in;
		ssize_t got = io.read(&in);
		if (got < 0) {
			x.read_errno = int(-got);
			return LZMA_PROG_ERROR;
		}
		if (got == 0)
			return padding % 4 ? LZMA_DATA_ERROR : LZMA_STREAM_END;
		s.next_in = static_cast<const uint8_t *>(in), s.avail_in = size_t(got);
	}
	if (padding % 4)
		return LZMA_DATA_ERROR;
	const uint8_t *next = s.next_in;
	size_t avail = s.avail_in;
	lz().lzma_end(&s);
	s = LZMA_STREAM_INIT;
	lzma_ret r = lz().lzma_stream_decoder_mt(&s, &x.mt);
	s.next_in = next, s.avail_in = avail;
	return r;
}

bool xz_unchecked(const XzDecoder &x) { return x.unchecked; }

int xz_next(XzDecoder &x, const XzIo &io, const std::vector<uint64_t> &block_ends,
            const unsigned char *&p, size_t &n, std::string &why)
{
	lzma_stream &s = x.s;
	// The bytes that came with the last answer were given first.
	if (x.last != LZMA_OK) {
		n = 0;
		why = x.last == LZMA_STREAM_END ? ""
		      : x.read_errno            ? strerror(x.read_errno)
		                                : failure_text(x.last);
		return x.last == LZMA_STREAM_END ? 0 : -1;
	}
	for (;;) {
		if (s.avail_in == 0 && x.action == LZMA_RUN) {
			const void *in;
			ssize_t got = io.read(&in);
			if (got < 0) {
				why = strerror(int(-got));
				return -1;
			}
			if (got == 0)
				x.action = LZMA_FINISH;
			s.next_in = static_cast<const uint8_t *>(in), s.avail_in = size_t(got);
		}
		s.next_out = x.out.data(), s.avail_out = x.out.size();
		lzma_ret r = lz().lzma_code(&s, x.action);
		n = x.out.size() - s.avail_out;
		p = x.out.data();
		x.decoded += n;
		// A block's bytes come out before its check is made, and the next
		// block's only once it has passed: a block is sound once bytes past
		// it have come out.
		while (x.next_end < block_ends.size() && block_ends[x.next_end] < x.decoded)
			x.next_end++;
		if (x.next_end)
			io.passed(block_ends[x.next_end - 1]);
		if (r == LZMA_NO_CHECK) {
			x.unchecked = true;
			r = LZMA_OK;
		}
		if (r == LZMA_STREAM_END) {
			io.passed(x.decoded);
			r = after_stream(x, io);
		}
		if (r != LZMA_OK) {
			x.last = r;
			if (!n)
				return xz_next(x, io, block_ends, p, n, why);
		}
		if (n)
			return 1;
	}
}
