// The map's strip and the lines under it, drawn in memory for generated layouts at 40, 80 and
// 300 columns.
#include "image_writer.hpp"
#include "map_text.hpp"

#include <gtest/gtest.h>
#include <random>
#include <regex>

static const std::string symbols = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Each line of what print_map and print_hidden draw, without colour escapes.
static std::vector<std::string> draw(const fixture::Header &fh, uint64_t length, unsigned width,
                                     bool color)
{
	ImageHeader h;
	std::string block = fixture::header_block(fh);
	memcpy(h.ptable, block.data(), sizeof h.ptable);
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	print_map(f, map_image(h, length), length, {width, true, color},
	          std::vector<std::string>(max_parts));
	print_hidden(f, find_problems(h, length), width);
	fclose(f);
	std::string text =
	    std::regex_replace(std::string(buf, len), std::regex("\x1b\\[[0-9;]*m"), "");
	free(buf);
	std::vector<std::string> lines;
	for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
		lines.push_back(text.substr(at, nl - at));
	return lines;
}

static size_t columns(const std::string &t)
{
	return size_t(std::count_if(t.begin(), t.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// The strip's lines: those above the legend, whose first token names parts
// or the header block.
static size_t strip_lines(const std::vector<std::string> &lines)
{
	static const std::regex legend("^(\\S(-\\S)? parts? [0-9]+(-[0-9]+)?|= header block)( |$)");
	size_t k = 0;
	while (k < lines.size() && !std::regex_search(lines[k], legend))
		k++;
	return k;
}

// Every part, and the header block, is in the strip; every line fits.
static void expect_drawn_whole(const fixture::Header &fh, uint64_t length, const std::string &what)
{
	for (unsigned width : {40u, 80u, 300u}) {
		size_t strip = strip_lines(draw(fh, length, width, false));
		for (bool color : {false, true}) {
			std::vector<std::string> lines = draw(fh, length, width, color);
			std::string shown, at = what + " at " + std::to_string(width) +
			                        (color ? " in colour" : "");
			ASSERT_GE(strip, 1u) << at;
			ASSERT_LT(strip, lines.size()) << at;
			for (size_t k = 0; k < strip; k++) {
				EXPECT_EQ(columns(lines[k]), width) << at << ": " << lines[k];
				shown += lines[k];
			}
			size_t walked = std::min<size_t>(fh.part_count < 0 ? fh.parts.size()
			                                                   : size_t(fh.part_count),
			                                 fh.parts.size());
			for (size_t i = 0; i < walked; i++) {
				bool seen = !fh.parts[i].size ||
				            shown.find(symbols[i]) != std::string::npos;
				EXPECT_TRUE(seen) << at << ": part " << i << " not in " << shown;
			}
			EXPECT_NE(shown.find('='), std::string::npos) << at << ": " << shown;
			for (const std::string &l : lines)
				EXPECT_LE(columns(l), width) << at << ": " << l;
		}
	}
}

TEST(Strip, FarPartsAllSeen)
{
	// Parts 32 GiB apart past a small image: each is a break's neighbour.
	for (unsigned n : {20u, 62u}) {
		fixture::Header fh;
		for (unsigned i = 0; i < n; i++)
			fh.parts.push_back({16 + i * (64u << 20), 4096});
		expect_drawn_whole(fh, 1 << 20, std::to_string(n) + " parts 32 GiB apart");
	}
	// Generated layouts: parts near and far, of any size, overlapping where
	// they fall so, hidden entries and counts past the block.
	std::mt19937 rng(38);
	auto pick = [&](uint64_t top) {
		return std::uniform_int_distribution<uint64_t>(0, top)(rng);
	};
	const uint64_t sizes[] = {65535, 16 << 20, 0xfffffffe};
	for (int k = 0; k < 150; k++) {
		fixture::Header fh;
		uint64_t length = 16 * 512 + pick(64 << 20);
		unsigned n = unsigned(1 + pick(61)), far = unsigned(pick(3));
		for (unsigned i = 0; i < n; i++)
			fh.parts.push_back(
			    {uint32_t(pick(pick(3) < far ? 0xffffffffu : length / 512)),
			     uint32_t(1 + pick(sizes[pick(2)]))});
		if (pick(3) == 0)
			fh.part_count = int(pick(n));
		else if (pick(5) == 0)
			fh.part_count = 65535;
		expect_drawn_whole(fh, length, "layout " + std::to_string(k));
	}
}

TEST(Strip, LinesUnderTheMapFitFortyColumns)
{
	// The widest an entry can say: entry 61, just under 1 GiB, at the last
	// sector; and the largest count past the block.
	fixture::Header fh;
	fh.parts.resize(62, {0, 0, 0, 0});
	fh.parts[0] = {16, 1000};
	fh.parts[61] = {0xffffffff, (1u << 30) - 1};
	fh.parts[16] = {0x252, 1009};
	fh.part_count = 1;
	std::vector<std::string> at40 = draw(fh, 1 << 20, 40, false),
	                         at80 = draw(fh, 1 << 20, 80, false);
	EXPECT_EQ(at40.back(), "hidden 61: 1024.0 MiB at 0x1fffffffe00");
	EXPECT_EQ(at40[at40.size() - 2], "hidden entry 16: 1009 B at 0x4a400");
	// Where the words fit, they are those of wider terminals and pipes.
	EXPECT_EQ(at80[at80.size() - 2], "entry 16, past the part count: 1009 B at 0x000004a400");
	fh.part_count = 65535;
	at40 = draw(fh, 1 << 20, 40, false);
	at80 = draw(fh, 1 << 20, 80, false);
	EXPECT_EQ(at40.back(), "65473 entries past the block, not read");
	EXPECT_EQ(at80.back(), "65473 entries past the header block, not read");
}
