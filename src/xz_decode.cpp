#include "xz_decode.hpp"

#include "interrupt.hpp"
#include "lazy.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <lzma.h>
#include <memory>
#include <unistd.h>

// clang-format off
#define LIBLZMA(F) \
	F(lzma_stream_decoder_mt) F(lzma_file_info_decoder) F(lzma_code) F(lzma_end) \
	F(lzma_physmem) F(lzma_cputhreads) F(lzma_index_iter_init) F(lzma_index_iter_next) \
	F(lzma_index_end)
// clang-format on
LAZY_TABLE(Liblzma, liblzma, "liblzma.so.5", LIBLZMA)

static const Liblzma &lz() { return *liblzma(); }

bool xz_load() { return liblzma() != nullptr; }

struct StreamEnd {
	void operator()(lzma_stream *s) const { lz().lzma_end(s); }
};
using StreamGuard = std::unique_ptr<lzma_stream, StreamEnd>;

std::vector<uint64_t> xz_block_ends(int fd, uint64_t file_size)
{
	std::vector<uint64_t> ends;
	lzma_stream s = LZMA_STREAM_INIT;
	lzma_index *index = nullptr;
	// An index of more blocks than fit in 64 MiB tells nothing, rather than
	// take memory without bound.
	if (!xz_load() || lz().lzma_file_info_decoder(&s, &index, 64 << 20, file_size) != LZMA_OK)
		return ends;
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
				return ends;
			s.next_in = buf.data(), s.avail_in = size_t(n), at += uint64_t(n);
		}
		r = lz().lzma_code(&s, LZMA_RUN);
		if (r == LZMA_SEEK_NEEDED)
			at = s.seek_pos, s.avail_in = 0;
	}
	if (r != LZMA_STREAM_END)
		return ends;
	lzma_index_iter it;
	lz().lzma_index_iter_init(&it, index);
	while (!lz().lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK))
		ends.push_back(it.block.uncompressed_file_offset + it.block.uncompressed_size);
	lz().lzma_index_end(index, nullptr);
	return ends;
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

std::string xz_decode(const XzIo &io, const std::vector<uint64_t> &block_ends)
{
	lzma_stream s = LZMA_STREAM_INIT;
	lzma_mt mt{};
	// As many threads as cores; more memory than a quarter of the machine's
	// makes fewer, down to one, which takes what the stream's dictionary
	// needs (1.5 GiB at the most the format allows).
	mt.flags = LZMA_CONCATENATED;
	mt.threads = std::max<uint32_t>(lz().lzma_cputhreads(), 1);
	mt.memlimit_threading = std::max<uint64_t>(lz().lzma_physmem() / 4, 64 << 20);
	mt.memlimit_stop = UINT64_MAX;
	if (lzma_ret r = lz().lzma_stream_decoder_mt(&s, &mt); r != LZMA_OK)
		return failure_text(r);
	StreamGuard guard(&s);
	std::vector<uint8_t> out(1 << 20);
	uint64_t decoded = 0;
	size_t next_end = 0;
	lzma_action action = LZMA_RUN;
	for (;;) {
		pass_on_interrupts();
		if (s.avail_in == 0 && action == LZMA_RUN) {
			const void *p;
			ssize_t n = io.read(&p);
			if (n < 0)
				return strerror(int(-n));
			if (n == 0)
				action = LZMA_FINISH;
			s.next_in = static_cast<const uint8_t *>(p), s.avail_in = size_t(n);
		}
		s.next_out = out.data(), s.avail_out = out.size();
		lzma_ret r = lz().lzma_code(&s, action);
		size_t n = out.size() - s.avail_out;
		if (n && !io.write(out.data(), n))
			return "";
		decoded += n;
		// A block's bytes come out before its check is made, and the next
		// block's only once it has passed: a block is sound once bytes past
		// it have come out.
		while (next_end < block_ends.size() && block_ends[next_end] < decoded)
			next_end++;
		if (next_end)
			io.passed(block_ends[next_end - 1]);
		if (r == LZMA_STREAM_END) {
			io.passed(decoded);
			return "";
		}
		if (r != LZMA_OK)
			return failure_text(r);
	}
}
