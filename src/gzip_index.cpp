// Checkpoints into a gzip file, found in one checked pass, and the spans
// between them decoded on their own.
#include "gzip_index.hpp"

#include "lazy.hpp"
#include "wait_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

// clang-format off
#define LIBZ(F) \
	F(inflateInit2_) F(inflate) F(inflateEnd) F(inflateReset) F(inflatePrime) \
	F(inflateSetDictionary)
// clang-format on
LAZY_TABLE(Libz, libz, "libz.so.1", LIBZ)

static const Libz &zl() { return *libz(); }

static constexpr size_t window = 32 << 10; // the farthest deflate looks back
// A read decodes at most this much more than it asks for; the windows kept
// cost 32 KiB of scratch for each.
static constexpr uint64_t spacing = 4 << 20;

// Where deflate can be entered: at a block's start, bits of the byte
// before in still to be decoded, the window at k * window in scratch; a
// member's first block needs none.
struct Checkpoint {
	uint64_t out, in;
	int bits;
	bool first;
};

// More checkpoints than this (members of a few bytes, say) would hold
// memory out of proportion: such a file is decoded forward.
static constexpr size_t most_points = 1 << 18;

struct GzipIndex {
	int fd = -1, scratch = -1;
	std::vector<Checkpoint> points;
	std::vector<GzipSpan> spans;
	std::vector<size_t> point;        // of each span
	std::vector<std::string> failure; // of each span: why it is not served
};

void GzipIndexDeleter::operator()(GzipIndex *g) const { delete g; }

const std::vector<GzipSpan> &gzip_spans(const GzipIndex &g) { return g.spans; }

struct ZGuard {
	z_stream *z;
	~ZGuard() { zl().inflateEnd(z); }
};

// Whether a gzip member begins at at.
static bool member_at(int fd, uint64_t at)
{
	unsigned char magic[2];
	return !pread_all(fd, magic, 2, at) && magic[0] == 0x1f && magic[1] == 0x8b;
}

// The spans between the points of the members read whole, which end at
// end; where one failed (why), one span from where its bytes begin to the
// end of what an image can be.
static void make_spans(GzipIndex &g, size_t points, uint64_t end, const std::string &why)
{
	for (size_t k = 0; k < points; k++) {
		uint64_t to = k + 1 < points ? g.points[k + 1].out : end;
		if (to > g.points[k].out) {
			g.spans.push_back({g.points[k].out, to - g.points[k].out});
			g.point.push_back(k);
			g.failure.emplace_back();
		}
	}
	if (!why.empty()) {
		g.spans.push_back({end, UINT64_MAX - end});
		g.point.push_back(0);
		g.failure.push_back(why);
	}
}

GzipIndexPtr gzip_index_build(int fd, uint64_t from, bool raw, int scratch, uint64_t &scratch_end,
                              const std::function<void(uint64_t)> &progress)
{
	if (!libz() || (!raw && !member_at(fd, from)))
		return nullptr;
	GzipIndexPtr g(new GzipIndex);
	g->fd = fd, g->scratch = scratch;
	z_stream z{};
	// 16 + 15: a gzip wrapper, whose trailer zlib checks, and the widest window.
	// -15 for deflate alone, a zip entry's.
	if (zl().inflateInit2_(&z, raw ? -15 : 16 + 15, ZLIB_VERSION, int(sizeof z)) != Z_OK)
		return nullptr;
	ZGuard guard{&z};
	std::vector<unsigned char> in(256 << 10), win(window);
	uint64_t read_to = from, out = 0, last = 0;
	// Deflate alone has no header for inflate to stop after: its start is
	// the first point.
	if (raw)
		g->points.push_back({0, from, 0, true});
	size_t member_first = 0; // the first point of the member being read
	uint64_t member_out = 0; // and its first decoded byte
	bool fresh = !raw;       // no point yet in this member
	std::string why;
	for (;;) {
		if (z.avail_in == 0) {
			ssize_t n = pread(fd, in.data(), in.size(), off_t(read_to));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				why = n < 0 ? strerror(errno) : "unexpected end of file";
				break;
			}
			z.next_in = in.data(), z.avail_in = uInt(n), read_to += uint64_t(n);
			progress(uint64_t(n));
		}
		if (z.avail_out == 0)
			z.next_out = win.data(), z.avail_out = uInt(window);
		uInt before = z.avail_out;
		// Z_BLOCK: back at each block's start, where a point can be.
		int r = zl().inflate(&z, Z_BLOCK);
		out += before - z.avail_out;
		if (r == Z_STREAM_END) {
			uint64_t next = read_to - z.avail_in;
			if (raw || !member_at(fd, next))
				break; // the last member; what follows is no image's
			zl().inflateReset(&z);
			member_first = g->points.size(), member_out = out, fresh = true;
			continue;
		}
		if (r != Z_OK && !(r == Z_BUF_ERROR && z.avail_in == 0)) {
			why = z.msg ? z.msg : "corrupt gzip data";
			break;
		}
		if ((z.data_type & 128) && !(z.data_type & 64) &&
		    (fresh || out - last >= spacing)) {
			// The window in order: its older bytes are those after next_out.
			size_t kept = z.avail_out, k = g->points.size();
			if (k == most_points)
				return nullptr;
			if (!fresh && (pwrite_all(scratch, win.data() + window - kept, kept,
			                          uint64_t(k) * window) ||
			               pwrite_all(scratch, win.data(), window - kept,
			                          uint64_t(k) * window + kept)))
				return nullptr;
			scratch_end = std::max(scratch_end, uint64_t(k + 1) * window);
			g->points.push_back({out, read_to - z.avail_in, z.data_type & 7, fresh});
			last = out, fresh = false;
		}
	}
	if (why.empty())
		make_spans(*g, g->points.size(), out, why);
	else
		make_spans(*g, member_first, member_out, (raw ? "zip: " : "gzip: ") + why);
	if (g->spans.empty())
		return nullptr;
	return g;
}

std::string gzip_span_decode(const GzipIndex &g, size_t k, std::vector<unsigned char> &out)
{
	if (!g.failure[k].empty())
		return g.failure[k];
	const Checkpoint &p = g.points[g.point[k]];
	std::vector<unsigned char> dict(p.first ? 0 : window);
	if (int err = pread_all(g.scratch, dict.data(), dict.size(), uint64_t(g.point[k]) * window))
		return err < 0 ? "gzip: unexpected end of file" : strerror(err);
	z_stream z{};
	// -15: deflate alone, entered in the middle of a member.
	if (zl().inflateInit2_(&z, -15, ZLIB_VERSION, int(sizeof z)) != Z_OK)
		return "gzip: cannot start zlib";
	ZGuard guard{&z};
	std::vector<unsigned char> in(64 << 10);
	uint64_t at = p.in;
	if (p.bits) {
		unsigned char byte;
		if (int err = pread_all(g.fd, &byte, 1, at - 1))
			return err < 0 ? "gzip: unexpected end of file" : strerror(err);
		zl().inflatePrime(&z, p.bits, byte >> (8 - p.bits));
	}
	if (!p.first)
		zl().inflateSetDictionary(&z, dict.data(), uInt(window));
	out.resize(size_t(g.spans[k].size));
	z.next_out = out.data();
	size_t left = out.size();
	while (left > 0) {
		if (z.avail_in == 0) {
			ssize_t n = pread(g.fd, in.data(), in.size(), off_t(at));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return n < 0 ? strerror(errno) : "gzip: unexpected end of file";
			z.next_in = in.data(), z.avail_in = uInt(n), at += uint64_t(n);
		}
		z.avail_out = uInt(std::min<size_t>(left, 1 << 30));
		int r = zl().inflate(&z, Z_NO_FLUSH);
		left = out.size() - size_t(z.next_out - out.data());
		// The member was checked whole as the index was made: its deflate
		// data ends where the span does, or goes on past it.
		if (r == Z_STREAM_END && left > 0)
			return "gzip: unexpected end of a member";
		if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
			return std::string("gzip: ") + (z.msg ? z.msg : "corrupt data");
	}
	return "";
}
