#include "gzip_check.hpp"

#include "lazy.hpp"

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

// A member that ends is checked; what follows may be another member or, as
// gzip and libarchive take it, bytes that are no member and end the stream.
void gzip_check_take(GzipCheck &g, const unsigned char *p, size_t n)
{
	g.z.next_in = const_cast<unsigned char *>(p);
	g.z.avail_in = unsigned(n);
	while (!g.done && g.z.avail_in > 0) {
		g.z.next_out = g.out;
		g.z.avail_out = sizeof g.out;
		int r = zl().inflate(&g.z, Z_NO_FLUSH);
		g.member_out += sizeof g.out - g.z.avail_out;
		if (g.head.done == 1)
			g.v.gzip = true, g.v.between = false;
		if (r == Z_STREAM_END) {
			g.v.verified += g.member_out;
			g.member_out = 0;
			g.v.between = true;
			zl().inflateReset(&g.z);
			zl().inflateGetHeader(&g.z, &g.head);
			continue;
		}
		if (r == Z_OK || r == Z_BUF_ERROR)
			continue;
		g.done = true;
		// A header that is none: not gzip, or what ends its members.
		if (g.head.done != 1)
			g.v.between = true;
		else
			g.v.failure = g.z.msg ? g.z.msg : "corrupt gzip data";
	}
}

GzipVerdict gzip_check_verdict(const GzipCheck &g) { return g.v; }
