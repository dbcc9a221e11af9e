// xz decoded with liblzma itself: libarchive decodes it on one thread and
// hides where its blocks end, so one damaged block would cost every part.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Whether liblzma can be had; says why not on standard error.
bool xz_load();

// Where each block of the xz file on fd ends in the decoded stream, read
// from the file's index, which its own CRC-32 checks; empty where the index
// cannot be read.
std::vector<uint64_t> xz_block_ends(int fd, uint64_t file_size);

// A block of an xz file: where its bytes lie in the file (header to check)
// and in the decoded stream, and the check its stream gives it.
struct XzBlock {
	uint64_t file_at, file_size, at, size;
	int check;
};

// Every block of the xz file on fd, by its index, each header agreeing
// with it; empty where the index cannot be read, a header disagrees or a
// stream has no check.
std::vector<XzBlock> xz_blocks(int fd, uint64_t file_size);

// Decodes block b of the xz file on fd whole into out. Returns "", or why
// it cannot be, its check failed included: out is then not the block's.
std::string xz_block_decode(int fd, const XzBlock &b, std::vector<unsigned char> &out);

// What the decoder is fed from, and told.
struct XzIo {
	std::function<ssize_t(const void **)> read; // bytes, 0 at the end, -errno
	std::function<void(uint64_t)> passed;       // decoded bytes known sound
};

struct XzDecoder;
struct XzDecoderDeleter {
	void operator()(XzDecoder *x) const;
};
using XzDecoderPtr = std::unique_ptr<XzDecoder, XzDecoderDeleter>;

// A decoder of the stream: threaded, on as many threads of liblzma's as the
// run's CPUs, the threads that can be had and a quarter of the machine's
// memory allow; else in the caller's thread. Null, with why, where liblzma
// cannot start one.
XzDecoderPtr xz_open(bool threaded, std::string &why);

// Whether a stream decoded so far had no check (xz --check=none).
bool xz_unchecked(const XzDecoder &x);

// Decodes on, reading from io as needed, until some bytes come out: they
// are at p, n of them. Returns 1 with bytes, 0 at the stream's end, or -1
// with why it is damaged or cannot be decoded.
int xz_next(XzDecoder &x, const XzIo &io, const std::vector<uint64_t> &block_ends,
            const unsigned char *&p, size_t &n, std::string &why);
