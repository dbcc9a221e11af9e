// make_seeds DIR: writes the seed corpora of the fuzz targets into DIR/image
// and DIR/names, from the fixture writer.
#include "../image_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

static void seed(const fs::path &p, const std::string &bytes)
{
	std::ofstream(p, std::ios::binary) << bytes;
}

// A DOS partition table at byte at: a Linux partition at sector 1 of two
// sectors and a FAT32 one at sector 3 of one.
static void write_mbr(std::string &image, uint64_t at)
{
	auto *p = reinterpret_cast<unsigned char *>(image.data() + at);
	memset(p, 0, 512);
	const unsigned char entries[2][3] = {{0x83, 1, 2}, {0x0c, 3, 1}};
	for (int i = 0; i < 2; i++) {
		unsigned char *e = p + 446 + 16 * i;
		e[4] = entries[i][0];
		fixture::put_le(e + 8, entries[i][1], 4);
		fixture::put_le(e + 12, entries[i][2], 4);
	}
	fixture::put_le(p + 440, 0x1234abcd, 4); // the disk identifier
	p[510] = 0x55, p[511] = 0xaa;
}

// A DOS partition table at byte at with a BSD partition (0xa5) of ten
// sectors at sector 2, whose disklabel names two slices in it.
static void write_bsd(std::string &image, uint64_t at)
{
	auto *p = reinterpret_cast<unsigned char *>(image.data() + at);
	memset(p, 0, 6 * 512);
	unsigned char *e = p + 446;
	e[4] = 0xa5;
	fixture::put_le(e + 8, 2, 4);
	fixture::put_le(e + 12, 10, 4);
	p[510] = 0x55, p[511] = 0xaa;
	unsigned char *label = p + 3 * 512; // one sector into the slice
	fixture::put_le(label, 0x82564557, 4);
	fixture::put_le(label + 132, 0x82564557, 4);
	fixture::put_le(label + 138, 2, 2);
	const unsigned char slices[2][3] = {{4, 3, 7}, {7, 4, 1}}; // start, size, fstype
	for (int i = 0; i < 2; i++) {
		unsigned char *s = label + 148 + 16 * i;
		fixture::put_le(s, slices[i][1], 4);
		fixture::put_le(s + 4, slices[i][0], 4);
		s[12] = slices[i][2];
	}
}

// The bytes compressed with filter as a bare stream, or put in a zip after a
// readme.
static std::string packed(const std::string &bytes, int filter, bool zip)
{
	std::string out(bytes.size() + (64 << 10), '\0');
	size_t used = 0;
	archive *a = archive_write_new();
	archive_write_add_filter(a, filter);
	archive_write_set_filter_option(a, "gzip", "timestamp", nullptr); // seeds that stay put
	if (zip)
		archive_write_set_format_zip(a);
	else
		archive_write_set_format_raw(a);
	archive_write_open_memory(a, out.data(), out.size(), &used);
	const std::string readme = "Flash with care.\n";
	for (const std::string *data : {&readme, &bytes}) {
		if (!zip && data == &readme)
			continue;
		archive_entry *e = archive_entry_new();
		archive_entry_set_pathname(e, data == &readme ? "README" : "card.img");
		archive_entry_set_filetype(e, AE_IFREG);
		archive_entry_set_perm(e, 0644);
		archive_entry_set_size(e, la_int64_t(data->size()));
		archive_write_header(a, e);
		archive_write_data(a, data->data(), data->size());
		archive_entry_free(e);
	}
	archive_write_close(a);
	archive_write_free(a);
	out.resize(used);
	return out;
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
	// Part 0 holds a DOS partition table of two entries, for naming.
	fixture::Header table = fixture::packed({2048, 100});
	// Part 0 runs to the end of the padded input, holding BSD slices.
	fixture::Header nested = fixture::packed({(2 << 20) - 8192});
	nested.parts[0].fill = false;
	// Parts last to first: behind a stream's position but the first.
	fixture::Header descending = fixture::packed({700, 300, 100});
	std::swap(descending.parts[0], descending.parts[2]);
	struct {
		const char *name;
		fixture::Header h;
		// verbosity, saving, files, pipe, holes, naming, JSON; the
		// selection; pages made zero; hashing, padding, the map
		std::string mode;
		bool mbr = false; // part 0 holds a partition table
		bool bsd = false; // part 0 holds a DOS table with BSD slices
	} images[] = {
	    {"three", three, {char(1 | 4 | 8), char(0xff), 0, 0}},
	    {"three-pipe", three, {char(2 | 4 | 16), char(0xff), 0, 0}},
	    {"past-end", past, {char(1 | 4 | 8), char(1), 0, 0}},
	    {"many", many, {char(2 | 4), char(0xff), 0, 0}},
	    {"holes", zeros, {char(1 | 4 | 8 | 32), char(0xff), char(1 << 2), 0}},
	    {"zeros-pipe", zeros, {char(1 | 4 | 8 | 16), char(0), char(1 << 2), 0}},
	    {"hashed", zeros, {char(1 | 32), char(0), char(1 << 2), 1}},
	    {"hashed-pipe", three, {char(1 | 4 | 8 | 16), char(2), 0, 1}},
	    {"descending", descending, {char(1 | 4 | 8), char(0xff), 0, 0}},
	    {"named", table, {char(1 | 64), char(0), 0, 0}, true},
	    {"named-pipe-json", table, {char(1 | 4 | 8 | 16 | 64 | 128), char(0xff), 0, 1}, true},
	    // Padded to 2 MiB by the target: the nested slices are probed.
	    {"nested", nested, {char(1 | 64 | 128), char(0), 0, 2}, false, true},
	    // The map and problems of a table with a part past the end.
	    {"layout", three, {char(1), char(0xff), 0, 4}},
	};
	for (auto &img : images) {
		std::string path = (dir / "image" / img.name).string();
		fixture::write_image(path, img.h);
		std::ifstream f(path, std::ios::binary);
		std::string bytes((std::istreambuf_iterator<char>(f)),
		                  std::istreambuf_iterator<char>());
		if (img.mbr)
			write_mbr(bytes, uint64_t(img.h.parts[0].start) * 512);
		if (img.bsd) {
			bytes.resize(8192 + 6 * 512);
			write_bsd(bytes, 8192);
		}
		seed(path, img.mode + bytes);
		// As shipped, compressed and in an archive.
		if (std::string(img.name) == "three" || std::string(img.name) == "descending") {
			seed(path + "-xz", img.mode + packed(bytes, ARCHIVE_FILTER_XZ, false));
			seed(path + "-gz-pipe",
			     std::string{char(1 | 4 | 8 | 16), char(0xff), 0, 1} +
			         packed(bytes, ARCHIVE_FILTER_GZIP, false));
			seed(path + "-zip", img.mode + packed(bytes, ARCHIVE_FILTER_NONE, true));
		}
	}
	// Header block alone, as a stream that starts with it.
	seed(dir / "image" / "header-only",
	     std::string{char(1 | 4 | 16), char(0xff), 0, 1} + fixture::header_block(three));

	const char *texts[] = {"%d.img",     "out", "out/", "",     "-",   "p%02d.bin", "%%%d",
	                       "%-+ #08.3x", "%s",  "%*d",  "%1$d", "%ld", "a%"};
	for (int n = 0; auto *t : texts) {
		seed(dir / "names" / std::to_string(n),
		     std::string{char(7), char(n % 2 ? 0xff : 3)} + t);
		n++;
	}
	return 0;
}
