// The bytes of an image at any offset, for the mount: a plain image by its
// own descriptor, an xz file of several blocks block by block by its index,
// a zstd file of several frames frame by frame, any other compressed one
// decoded forward, once, into an unnamed sparse file as far as reads ask;
// decoded bytes only where their checks passed.
#pragma once

#include "card_image.hpp"

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

// Decoded bytes [at, at + size) of the image that can be decoded alone.
struct SeekSpan {
	uint64_t at, size;
};

struct SeekIndex;
struct SeekIndexDeleter {
	void operator()(SeekIndex *x) const;
};
using SeekIndexPtr = std::unique_ptr<SeekIndex, SeekIndexDeleter>;

// The unnamed file a compressed image's decoded bytes are kept in, in
// $TMPDIR (else /tmp), made before the run is confined. Returns it, or -1
// with errno set.
int seek_scratch_open();

// The image in as main opened it: read in place; an xz file of several
// blocks by its index, or a zstd file of several frames by its frames, the
// spans decoded last kept up to cache bytes; or,
// where it comes as a stream (decoded, or a pipe), kept in scratch as reads
// ask. The stream must be where reading the header left it: at the end of
// in.head.
SeekIndexPtr seek_index_open(ImageInput &in, int scratch, uint64_t cache);

// Where the n bytes of the image at at can be read: fd at off, or, with fd
// -1, copied into bytes from blocks decoded in memory. n is cut to the
// image's end (0 past it). Returns 0, or EIO where any of them failed a
// check or lies past where a damaged image ends, n then cut to those
// before the first of them; the library's text is then told once on
// standard error (for each block that failed).
int seek_place(SeekIndex &x, uint64_t at, size_t &n, int &fd, off_t &off,
               std::vector<unsigned char> &bytes);

// The image's length as far as it is known: UINT64_MAX until a compressed
// image has been decoded to its end.
uint64_t seek_length(const SeekIndex &x);

// The image's descriptor where it is read in place, which can be asked
// where its holes are (SEEK_DATA, SEEK_HOLE); -1 where it is decoded.
int seek_in_place(const SeekIndex &x);
