// make_image [-r] OUT [SIZE...]: writes a card image with parts of the given
// sizes (suffix K, M or G), or a small demo image when none are given.
// -r fills the parts with random-looking bytes instead of text.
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

int main(int argc, char **argv)
{
	bool random = argc > 1 && std::string(argv[1]) == "-r";
	int first = random ? 2 : 1;

	if (argc <= first) {
		fprintf(stderr, "usage: make_image [-r] OUT [SIZE...]\n");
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
		fixture::write_image(argv[first], h, random);
	} catch (const std::exception &e) {
		fprintf(stderr, "make_image: %s\n", e.what());
		return 1;
	}
	return 0;
}
