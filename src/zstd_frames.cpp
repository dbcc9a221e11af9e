// zstd frames found and decoded one at a time with libzstd.
#include "zstd_frames.hpp"

#include "card_image.hpp"
#include "lazy.hpp"
#include "wait_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <unistd.h>
#include <zstd.h>

// clang-format off
#define LIBZSTD(F) \
	F(ZSTD_getFrameContentSize) F(ZSTD_findFrameCompressedSize) F(ZSTD_isError) \
	F(ZSTD_getErrorName) F(ZSTD_createDCtx) F(ZSTD_decompressDCtx) F(ZSTD_freeDCtx)
// clang-format on
LAZY_TABLE(Libzstd, libzstd, "libzstd.so.1", LIBZSTD)

static const Libzstd &zs() { return *libzstd(); }

bool zstd_load() { return libzstd() != nullptr; }

// The most a frame header takes, its magic number included.
constexpr size_t header_max = 18;

// No block decodes to more than 128 KiB and none takes fewer than 4 bytes
// (an RLE block): a header claiming more per byte of its frame is false,
// and would have a read allocate what it claims.
constexpr uint64_t most_per_byte = (128 << 10) / 4;

// More frames than this (of a few bytes each, say) would hold memory out of
// proportion: such a file is decoded forward.
constexpr size_t most_frames = 1 << 18;

// Reads n bytes at at. Returns "", or why they could not be had.
static std::string read_at(int fd, unsigned char *p, size_t n, uint64_t at)
{
	int err = pread_all(fd, p, n, at);
	return err == 0 ? "" : err < 0 ? "zstd: unexpected end of input" : strerror(err);
}

// The library's word on a frame: its decoded size where its header gives
// one (an empty frame is decoded now, to know it is), UINT64_MAX where not.
static uint64_t frame_size(ZSTD_DCtx *dctx, const unsigned char *head, size_t got,
                           const unsigned char *frame, size_t frame_n)
{
	unsigned long long size = zs().ZSTD_getFrameContentSize(head, got);
	if (get_le32(head) != ZSTD_MAGICNUMBER || size == ZSTD_CONTENTSIZE_UNKNOWN ||
	    size == ZSTD_CONTENTSIZE_ERROR || size > uint64_t(PTRDIFF_MAX) ||
	    size / most_per_byte > frame_n)
		return UINT64_MAX;
	// A header may say 0 of a frame that holds data: decoded into nothing,
	// that one fails.
	unsigned char none[1];
	if (size == 0 && zs().ZSTD_decompressDCtx(dctx, none, 0, frame, frame_n) != 0)
		return UINT64_MAX;
	return size;
}

std::vector<ZstdFrame> zstd_frames(int fd, uint64_t file_size, uint64_t most)
{
	std::vector<ZstdFrame> frames;
	if (file_size == 0 || !zstd_load())
		return frames;
	ZSTD_DCtx *dctx = zs().ZSTD_createDCtx();
	// libzstd finds where a frame ends only by walking its blocks in
	// memory: the file is read forward, once, into a buffer that grows
	// while a frame does not fit, up to the most a frame may decode to (a
	// frame is never much longer than what it decodes to).
	std::vector<unsigned char> buf;
	uint64_t buf_at = 0, decoded = 0, at = 0;
	size_t want = 1 << 20;
	auto fill = [&](size_t n) {
		buf.resize(n);
		buf_at = at;
		return read_at(fd, buf.data(), n, at).empty();
	};
	while (dctx && at < file_size && frames.size() < most_frames) {
		size_t rest = size_t(std::min<uint64_t>(file_size - at, SIZE_MAX));
		size_t have =
		    at >= buf_at && at - buf_at < buf.size() ? size_t(buf_at + buf.size() - at) : 0;
		if (have < std::min(header_max, rest)) {
			if (!fill(std::min(want, rest)))
				break;
			continue;
		}
		const unsigned char *p = buf.data() + (at - buf_at);
		size_t n = zs().ZSTD_findFrameCompressedSize(p, have);
		if (zs().ZSTD_isError(n) && have < rest) {
			// The frame goes on past what was read: read it from its start,
			// in a larger buffer where it did not fit a whole one.
			if (buf_at == at && (want *= 2) > 2 * most)
				break;
			if (!fill(std::min(want, rest)))
				break;
			continue;
		}
		if (n == 0 || zs().ZSTD_isError(n) || n > have)
			break;
		// Skippable frames (a seek table, say) hold nothing of the image.
		if ((get_le32(p) & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START) {
			// The image's length, their sum, stays below UINT64_MAX, which
			// stands for a length not known.
			uint64_t size = frame_size(dctx, p, std::min(have, header_max), p, n);
			if (size == UINT64_MAX || size > most || size >= UINT64_MAX - decoded)
				break;
			if (size)
				frames.push_back({at, n, decoded, size});
			decoded += size;
		}
		at += n;
	}
	if (dctx)
		zs().ZSTD_freeDCtx(dctx);
	// One frame is decoded whole at the first read, as a stream is.
	if (at != file_size || frames.size() < 2)
		frames.clear();
	return frames;
}

std::string zstd_frame_decode(int fd, const ZstdFrame &f, std::vector<unsigned char> &out)
{
	std::vector<unsigned char> in;
	try {
		in.resize(size_t(f.file_size));
		out.resize(size_t(f.size));
	} catch (const std::bad_alloc &) {
		return strerror(ENOMEM);
	}
	if (std::string why = read_at(fd, in.data(), in.size(), f.file_at); !why.empty())
		return why;
	ZSTD_DCtx *dctx = zs().ZSTD_createDCtx();
	if (!dctx)
		return strerror(ENOMEM);
	// The frame's checksum, where it has one, is checked as it ends, and
	// its size against its header's: no byte of it counts before.
	size_t r = zs().ZSTD_decompressDCtx(dctx, out.data(), out.size(), in.data(), in.size());
	zs().ZSTD_freeDCtx(dctx);
	if (zs().ZSTD_isError(r))
		return std::string("zstd: ") + zs().ZSTD_getErrorName(r);
	return r == f.size ? "" : "zstd: frame shorter than its header says";
}
