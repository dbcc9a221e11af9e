// Random access into a gzip file: a checkpoint every few MiB of decoded
// bytes, with the 32 KiB window deflate needs to go on from there, found in
// one pass that checks every member's CRC-32 and length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Decoded bytes [at, at + size) that can be decoded from a checkpoint alone.
struct GzipSpan {
	uint64_t at, size;
};

struct GzipIndex;
struct GzipIndexDeleter {
	void operator()(GzipIndex *g) const;
};
using GzipIndexPtr = std::unique_ptr<GzipIndex, GzipIndexDeleter>;

// Reads the gzip file on fd from from to its last member, checking each,
// or, where raw, the deflate data that starts there (a zip entry's, which
// the zip's own check covers), and keeps each checkpoint's window in
// scratch. Every decoded byte lies in one span; a span of a member that
// failed its check, or that the file ends in, fails as it is decoded, and
// a last span, as long as the image can be, stands for what follows
// damage. progress is told of the compressed bytes read. Null where zlib
// cannot be had, the file is no gzip file, it has more checkpoints than
// memory allows, or scratch cannot take a window. scratch_end is raised to
// the end of what was written in scratch, whatever the outcome.
GzipIndexPtr gzip_index_build(int fd, uint64_t from, bool raw, int scratch, uint64_t &scratch_end,
                              const std::function<void(uint64_t)> &progress);

const std::vector<GzipSpan> &gzip_spans(const GzipIndex &g);

// Decodes span k whole into out. Returns "", or why it cannot be: zlib's
// text, the member's failed check, or a read that failed.
std::string gzip_span_decode(const GzipIndex &g, size_t k, std::vector<unsigned char> &out);
