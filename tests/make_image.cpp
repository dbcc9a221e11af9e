// make_image [-r] [-H] OUT [SIZE...]: writes a card image with parts of the
// given sizes (suffix K, M or G), or a small demo image when none are given.
// -r fills the parts with random-looking bytes instead of text; -H leaves
// each part a hole but for three 4 MiB pieces of data, a quarter, half and
// three quarters of the way in (the whole part when it is smaller).
#include "image_writer.hpp"

#include <cstdlib>
#include <exception>

static uint64_t parse_size(const char *s)
{
	char *end;
	uint64_t n = strtoull(s, &end, 10);
	switch (*end) {
	case 'G':
		n <<= 10;
		[[fallthrough]];
	case 'M':
		n <<= 10;
		[[fallthrough]];
	case 'K':
		n <<= 10;
	}
	return n;
}

static void write_pieces(const std::string &path, const fixture::Header &h, bool random)
{
	const uint64_t piece = 4 << 20;
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0)
		throw std::runtime_error("cannot open " + path);
	std::vector<unsigned char> buf(piece);
	for (size_t i = 0; i < h.parts.size(); i++) {
		uint64_t size = h.parts[i].size, start = uint64_t(h.parts[i].start) * 512;
		for (uint64_t at : {size / 4, size / 2, size / 4 * 3}) {
			uint64_t n = std::min(piece, size - at);
			fixture::part_content(int(i), at, buf.data(), size_t(n), random);
			fixture::pwrite_all(fd, buf.data(), size_t(n), start + at);
		}
	}
	close(fd);
}

int main(int argc, char **argv)
{
	bool random = false, holes = false;
	int first = 1;

	for (; first < argc && argv[first][0] == '-' && argv[first][1]; first++) {
		random |= std::string(argv[first]) == "-r";
		holes |= std::string(argv[first]) == "-H";
	}
	if (argc <= first) {
		fprintf(stderr, "usage: make_image [-r] [-H] OUT [SIZE...]\n");
		return 2;
	}
	std::vector<uint64_t> sizes;
	for (int i = first + 1; i < argc; i++)
		sizes.push_back(parse_size(argv[i]));
	if (sizes.empty())
		sizes = {1536, 4000, 20000};
	try {
		fixture::Header h = fixture::packed(sizes);
		h.opaque_u32 = 0x00000100;
		for (auto &p : h.parts)
			p.fill = !holes;
		const fixture::Part &last = h.parts.back();
		fixture::write_image(argv[first], h, random,
		                     int64_t(last.start) * 512 + int64_t(last.size));
		if (holes)
			write_pieces(argv[first], h, random);
	} catch (const std::exception &e) {
		fprintf(stderr, "make_image: %s\n", e.what());
		return 1;
	}
	return 0;
}
