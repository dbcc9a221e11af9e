// make_seeds DIR: writes the seed corpora of the fuzz targets into DIR/image
// and DIR/names, from the fixture writer.
#include "../image_writer.hpp"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

static void seed(const fs::path &p, const std::string &bytes)
{
	std::ofstream(p, std::ios::binary) << bytes;
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	fs::path dir = argv[1];
	fs::create_directories(dir / "image");
	fs::create_directories(dir / "names");

	fixture::Header three = fixture::packed({600, 0, 100});
	three.parts[1].start = 0x7fffffff;
	three.parts[2].sig = 0x12345678;
	fixture::Header past = fixture::packed({300});
	past.parts.push_back({16, 0x10000, 0, fixture::usual_sig, false});
	fixture::Header many;
	many.part_count = 70;
	for (uint32_t i = 0; i < 62; i++)
		many.parts.push_back({16 + i, 1, i, fixture::usual_sig, false});
	fixture::Header zeros = fixture::packed({7000, 100});
	struct {
		const char *name;
		fixture::Header h;
		// verbosity, saving, files, pipe, holes; the selection; pages made zero
		std::string mode;
	} images[] = {
	    {"three", three, {char(1 | 4 | 8), char(0xff), 0}},
	    {"three-pipe", three, {char(2 | 4 | 16), char(0xff), 0}},
	    {"past-end", past, {char(1 | 4 | 8), char(1), 0}},
	    {"many", many, {char(2 | 4), char(0xff), 0}},
	    {"holes", zeros, {char(1 | 4 | 8 | 32), char(0xff), char(1 << 2)}},
	    {"zeros-pipe", zeros, {char(1 | 4 | 8 | 16), char(0), char(1 << 2)}},
	};
	for (auto &img : images) {
		std::string path = (dir / "image" / img.name).string();
		fixture::write_image(path, img.h);
		std::ifstream f(path, std::ios::binary);
		std::string bytes((std::istreambuf_iterator<char>(f)),
		                  std::istreambuf_iterator<char>());
		seed(path, img.mode + bytes);
	}
	// Header block alone, as a stream that starts with it.
	seed(dir / "image" / "header-only",
	     std::string{char(1 | 4 | 16), char(0xff), 0} + fixture::header_block(three));

	const char *texts[] = {"%d.img",     "out", "out/", "",     "-",   "p%02d.bin", "%%%d",
	                       "%-+ #08.3x", "%s",  "%*d",  "%1$d", "%ld", "a%"};
	for (int n = 0; auto *t : texts) {
		seed(dir / "names" / std::to_string(n),
		     std::string{char(7), char(n % 2 ? 0xff : 3)} + t);
		n++;
	}
	return 0;
}
