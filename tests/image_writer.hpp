// Builds card images for the tests, the fuzz seeds, the benchmark and the demo.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fixture {

constexpr uint32_t usual_sig = 0x00646461;

struct Part {
	uint32_t start; // sector
	uint32_t size;  // bytes
	uint32_t opaque = 0;
	uint32_t sig = usual_sig;
	bool fill = true; // write its contents; off leaves a hole
};

struct Header {
	std::vector<Part> parts;
	int part_count = -1; // -1: the number of parts
	uint32_t opaque_u32 = 0;
	uint16_t opaque_u16 = 0;
	std::array<uint8_t, 8> pad{};
	std::string magic = "PHOENIX_CARD_IMG";
};

inline void put_le(unsigned char *p, uint64_t v, int width)
{
	for (int i = 0; i < width; i++)
		p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The 1024-byte header block; entries past the block are not stored.
inline std::string header_block(const Header &h)
{
	std::string b(1024, '\0');
	auto *p = reinterpret_cast<unsigned char *>(b.data());
	memcpy(p, h.magic.data(), std::min<size_t>(h.magic.size(), 16));
	put_le(p + 16, h.opaque_u32, 4);
	put_le(p + 20, uint16_t(h.part_count < 0 ? h.parts.size() : size_t(h.part_count)), 2);
	put_le(p + 22, h.opaque_u16, 2);
	memcpy(p + 24, h.pad.data(), 8);
	for (size_t i = 0; i < h.parts.size() && i < 62; i++) {
		unsigned char *e = p + 32 + 16 * i;
		put_le(e, h.parts[i].start, 4);
		put_le(e + 4, h.parts[i].size, 4);
		put_le(e + 8, h.parts[i].opaque, 4);
		put_le(e + 12, h.parts[i].sig, 4);
	}
	return b;
}

// Byte k of part i: readable lines naming the part and the offset, or
// random-looking bytes, both reproducible from (i, k) alone.
inline void part_content(int i, uint64_t k, unsigned char *out, size_t n, bool random)
{
	for (size_t j = 0; j < n;) {
		uint64_t at = k + j;
		if (random) {
			uint64_t z = (uint64_t(i) << 56 ^ at / 8) + 0x9e3779b97f4a7c15ull;
			z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9ull;
			z = (z ^ z >> 27) * 0x94d049bb133111ebull;
			z ^= z >> 31;
			for (uint64_t b = at % 8; b < 8 && j < n; b++, j++)
				out[j] = static_cast<unsigned char>(z >> (8 * b));
		} else {
			char line[64];
			snprintf(line, sizeof line, "part %02d offset %016llx\n", i,
			         static_cast<unsigned long long>(at / 32 * 32));
			for (uint64_t b = at % 32; b < 32 && j < n; b++, j++)
				out[j] = static_cast<unsigned char>(line[b]);
		}
	}
}

inline std::string part_bytes(int i, size_t n, bool random = false)
{
	std::string s(n, '\0');
	part_content(i, 0, reinterpret_cast<unsigned char *>(s.data()), n, random);
	return s;
}

inline void pwrite_all(int fd, const void *p, size_t n, uint64_t off)
{
	const char *c = static_cast<const char *>(p);
	while (n > 0) {
		ssize_t w = pwrite(fd, c, n, off_t(off));
		if (w <= 0)
			throw std::runtime_error("image write failed");
		c += w, n -= size_t(w), off += uint64_t(w);
	}
}

// Writes the header block at byte 7168 and each part at its start, leaving
// holes elsewhere. length, when given, cuts or extends the file to it.
inline void write_image(const std::string &path, const Header &h, bool random = false,
                        int64_t length = -1)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		throw std::runtime_error("cannot create " + path);
	std::string block = header_block(h);
	pwrite_all(fd, block.data(), block.size(), 7168);
	std::vector<unsigned char> buf(1 << 20);
	for (size_t i = 0; i < h.parts.size(); i++) {
		const Part &p = h.parts[i];
		for (uint64_t k = 0; p.fill && k < p.size; k += buf.size()) {
			size_t n = size_t(std::min<uint64_t>(buf.size(), p.size - k));
			part_content(int(i), k, buf.data(), n, random);
			pwrite_all(fd, buf.data(), n, uint64_t(p.start) * 512 + k);
		}
	}
	if (length >= 0 && ftruncate(fd, length) != 0)
		throw std::runtime_error("cannot size " + path);
	close(fd);
}

// Parts of the given sizes, back to back from sector 16, each starting on a
// sector of its own.
inline Header packed(const std::vector<uint64_t> &sizes)
{
	Header h;
	uint64_t sector = 16;
	for (uint64_t s : sizes) {
		h.parts.push_back({uint32_t(sector), uint32_t(s)});
		sector += (s + 511) / 512;
	}
	return h;
}

} // namespace fixture
