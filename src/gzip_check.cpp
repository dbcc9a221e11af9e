// Each gzip member's CRC-32 and length checked with zlib as its bytes pass.
#include "gzip_check.hpp"

#include "lazy.hpp"

#include <algorithm>
#include <climits>
#include <zlib.h>

// clang-format off
#define LIBZ(F) F(inflateInit2_) F(inflate) F(inflateReset) F(inflateEnd) F(inflateGetHeader)
// clang-format on
LAZY_TABLE(Libz, libz, "libz.so.1", LIBZ)

static const Libz &zl() { return *libz(); }

struct GzipCheck {
	z_stream z{};
	gz_header head{}; // done is 1 once a member's header is read
	GzipVerdict v{};
	bool done = false;
	uint64_t member_in = 0;  // compressed bytes of the member being read
	bool begun = false;      // they began with gzip's magic: it is a member
	uint64_t member_out = 0; // decoded bytes of the member being read
	unsigned char out[64 << 10];
};

void GzipCheckDeleter::operator()(GzipCheck *g) const
{
	zl().inflateEnd(&g->z);
	delete g;
}

GzipCheckPtr gzip_check_open()
{
	if (!libz())
		return nullptr;
	GzipCheckPtr g(new GzipCheck);
	// 16 + 15: a gzip wrapper, whose trailer zlib checks, and the widest window.
	if (zl().inflateInit2_(&g->z, 16 + 15, ZLIB_VERSION, int(sizeof(z_stream))) != Z_OK)
		return nullptr;
	zl().inflateGetHeader(&g->z, &g->head);
	g->v.between = true;
	return g;
}

// Notes the member's first bytes as inflate takes them: a member begins with
// gzip's two magic bytes, and from there on it is checked whole, its header
// CRC included, which zlib checks before it says the header is read.
static void note_start(GzipCheck &g, const unsigned char *p, const unsigned char *to)
{
	static const unsigned char magic[2] = {0x1f, 0x8b};
	for (; p < to && g.member_in < 2; p++, g.member_in++)
		if (*p != magic[g.member_in])
			g.member_in = 2, g.begun = false;
		else if (g.member_in == 1)
			g.begun = true;
	g.member_in += uint64_t(to - p);
}

// A member that ends is checked; what follows may be another member or, as
// gzip and libarchive take it, bytes that begin none and end the stream.
size_t gzip_check_decode(GzipCheck &g, const unsigned char *&p, size_t &n, unsigned char *out,
                         size_t room)
{
	g.z.next_out = out;
	g.z.avail_out = unsigned(std::min<size_t>(room, UINT_MAX));
	while (!g.done && n > 0 && g.z.avail_out > 0) {
		g.z.next_in = const_cast<unsigned char *>(p);
		g.z.avail_in = unsigned(std::min<size_t>(n, UINT_MAX));
		unsigned had = g.z.avail_out;
		int r = zl().inflate(&g.z, Z_NO_FLUSH);
		note_start(g, p, g.z.next_in);
		n -= size_t(g.z.next_in - p);
		p = g.z.next_in;
		g.member_out += had - g.z.avail_out;
		if (g.begun)
			g.v.gzip = true, g.v.between = false;
		if (r == Z_STREAM_END) {
			g.v.verified += g.member_out;
			g.member_out = g.member_in = 0;
			g.begun = false;
			g.v.between = true;
			zl().inflateReset(&g.z);
			zl().inflateGetHeader(&g.z, &g.head);
			continue;
		}
		if (r == Z_OK || r == Z_BUF_ERROR)
			continue;
		g.done = true;
		if (g.begun)
			g.v.failure = g.z.msg ? g.z.msg : "corrupt gzip data";
		else if (g.v.gzip)
			g.v.trailing = true, g.v.between = true;
		else
			g.v.between = true; // not gzip at all
	}
	return size_t(g.z.next_out - out);
}

void gzip_check_take(GzipCheck &g, const unsigned char *p, size_t n)
{
	while (!g.done && n > 0)
		gzip_check_decode(g, p, n, g.out, sizeof g.out);
}

bool gzip_check_ended(const GzipCheck &g) { return g.done; }

GzipVerdict gzip_check_verdict(const GzipCheck &g) { return g.v; }
