// zstd of several frames read frame by frame with libzstd, for a mount.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether libzstd can be had; says why not on standard error.
bool zstd_load();

// A frame of a zstd file: where its bytes lie in the file, and in the
// decoded stream.
struct ZstdFrame {
	uint64_t file_at, file_size, at, size;
};

// The frames of the zstd file on fd that hold data, skippable and empty
// ones passed over; empty where there are fewer than two or too many,
// where any frame's header does not give its decoded size or gives more
// than most, or libzstd cannot walk the file frame by frame to its very end.
std::vector<ZstdFrame> zstd_frames(int fd, uint64_t file_size, uint64_t most);

// Decodes frame f of the zstd file on fd whole into out, its checksum
// checked where it has one. Returns "", or why it cannot be: out is then
// not the frame's.
std::string zstd_frame_decode(int fd, const ZstdFrame &f, std::vector<unsigned char> &out);
