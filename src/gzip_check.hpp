// The checks of a gzip stream, made with zlib as its bytes pass: libarchive
// decodes gzip without checking each member's CRC-32 and length, so a
// damaged member would decode to wrong bytes unseen. A bare gzip stream is
// decoded by the check itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct GzipCheck;
struct GzipCheckDeleter {
	void operator()(GzipCheck *g) const;
};
using GzipCheckPtr = std::unique_ptr<GzipCheck, GzipCheckDeleter>;

// A check of a stream from its first byte; null where zlib cannot be had.
GzipCheckPtr gzip_check_open();

// The next n bytes of the compressed stream.
void gzip_check_take(GzipCheck &g, const unsigned char *p, size_t n);

// Decodes the compressed bytes at p, n of them, into out, room bytes at
// most, as it checks them; p and n are moved past what was taken. Returns
// how many decoded bytes are in out.
size_t gzip_check_decode(GzipCheck &g, const unsigned char *&p, size_t &n, unsigned char *out,
                         size_t room);

// Whether the check takes no more bytes: a member failed, or bytes that
// begin none followed the last.
bool gzip_check_ended(const GzipCheck &g);

// What the check has found so far.
struct GzipVerdict {
	bool gzip;           // the stream began with a gzip member
	uint64_t verified;   // decoded bytes of the members whose checks passed
	bool between;        // not inside a member: the stream may end here
	bool trailing;       // bytes that begin no member followed the last one
	std::string failure; // zlib's text for a member that failed its check
};
GzipVerdict gzip_check_verdict(const GzipCheck &g);
