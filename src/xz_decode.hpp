// xz decoded with liblzma itself: libarchive decodes it on one thread and
// hides where its blocks end, so one damaged block would cost every part.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Whether liblzma can be had; says why not on standard error.
bool xz_load();

// Where each block of the xz file on fd ends in the decoded stream, read
// from the file's index, which its own CRC-32 checks; empty where the index
// cannot be read.
std::vector<uint64_t> xz_block_ends(int fd, uint64_t file_size);

// What the decoder is fed from and feeds.
struct XzIo {
	std::function<ssize_t(const void **)> read;      // bytes, 0 at the end, -errno
	std::function<bool(const void *, size_t)> write; // false: stop
	std::function<void(uint64_t)> passed;            // decoded bytes known sound
};

// Decodes the stream, on as many threads as its blocks and a quarter of the
// machine's memory allow. Returns why it is damaged or cannot be decoded,
// or "" where it ended sound or the writer stopped it.
std::string xz_decode(const XzIo &io, const std::vector<uint64_t> &block_ends);
