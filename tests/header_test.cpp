// Field decoding, the identifier check and the report, on header blocks built in memory.
#include "card_image.hpp"
#include "image_writer.hpp"

#include <gtest/gtest.h>

// Copies the leading bytes of a built block into ptable, as many as ptable holds; header_block
// always returns 1024 bytes.
static ImageHeader to_header(const std::string &block)
{
	ImageHeader h;
	memcpy(h.ptable, block.data(), sizeof h.ptable);
	return h;
}

// Renders the report to a string through a memory stream: the header lines when with_header is
// set, then one print_part call per walked entry, so entries past walk_count are never printed.
static std::string report(const ImageHeader &h, int verbose, bool with_header)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	if (with_header)
		print_header(f, h);
	for (unsigned i = 0; i < walk_count(h); i++)
		print_part(f, h, i, verbose, {false, nullptr, nullptr});
	// The stream's buf and len are settled only when it is flushed or closed, so fclose must come
	// before they are read; buf is then the caller's to free.
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

TEST(Decode, FieldsAreLittleEndianAtTheirOffsets)
{
	// The top byte 0xf2 has its high bit set, so a sign-extending read would fail the 32-bit
	// check; 0x78 0x56 read low byte first gives 0x5678.
	const unsigned char b[4] = {0x78, 0x56, 0x34, 0xf2};
	EXPECT_EQ(get_le16(b), 0x5678);
	EXPECT_EQ(get_le32(b), 0xf2345678u);

	fixture::Header fh;
	fh.opaque_u32 = 0xdeadbeef;
	fh.opaque_u16 = 0xabcd;
	fh.pad = {1, 2, 3, 4, 5, 6, 7, 8};
	// Part 1 gives no sig, so the fixture's usual one stands; its start and size sit at the top of
	// the 32-bit range to catch narrowing.
	fh.parts = {{2, 512, 7, 0x11223344}, {0xffffffff, 0xfffffffe, 0x80000000}};
	ImageHeader h = to_header(fixture::header_block(fh));
	// The count is stored at bytes 20 and 21, low byte first: 2 and 0.
	EXPECT_EQ(h.ptable[20], 2);
	EXPECT_EQ(h.ptable[21], 0);
	EXPECT_EQ(opaque_u32(h), 0xdeadbeefu);
	EXPECT_EQ(part_count(h), 2);
	EXPECT_EQ(opaque_u16(h), 0xabcd);
	EXPECT_EQ(pad(h)[0], 1);
	EXPECT_EQ(pad(h)[7], 8);
	EXPECT_EQ(start(part_entry(h, 0)), 2u);
	EXPECT_EQ(size(part_entry(h, 0)), 512u);
	EXPECT_EQ(opaque(part_entry(h, 0)), 7u);
	EXPECT_EQ(sig(part_entry(h, 0)), 0x11223344u);
	EXPECT_EQ(start(part_entry(h, 1)), 0xffffffffu);
	EXPECT_EQ(size(part_entry(h, 1)), 0xfffffffeu);
	EXPECT_EQ(sig(part_entry(h, 1)), usual_sig);
}

TEST(Check, IdentifierMustMatchExactly)
{
	struct {
		std::string magic;
		bool ok;
	} cases[] = {
	    {"PHOENIX_CARD_IMG", true},
	    {"phoenix_card_img", false},
	    {"PHOENIX_CARD_IM", false}, // 15 bytes and a 0
	    {std::string("PHOENIX\0CARD_IMG", 16), false},
	    {"PHOENIX_CARD_IMH", false},
	    {"", false},
	};
	for (auto &c : cases) {
		fixture::Header fh;
		// header_block copies at most 16 bytes of magic into a zeroed block, so the 15-byte text
		// ends in a 0 byte and the empty one leaves all 16 bytes zero.
		fh.magic = c.magic;
		EXPECT_EQ(check_header(to_header(fixture::header_block(fh))), c.ok) << c.magic;
	}
}

TEST(Check, WalkNeverLeavesTheBlock)
{
	// Entries sit 16 bytes apart from byte 32, so 62 of them end exactly at byte 1024; the stored
	// count holds up to 65535 in 16 bits, but the walk stops at 62: a count of 63 walks 62, a
	// count of 0 walks none.
	for (int count : {0, 1, 61, 62, 63, 65535}) {
		fixture::Header fh;
		fh.part_count = count;
		ImageHeader h = to_header(fixture::header_block(fh));
		EXPECT_EQ(part_count(h), count);
		EXPECT_EQ(walk_count(h), unsigned(std::min(count, 62)));
	}
}

TEST(Report, WorkedExampleAtVerbosityOne)
{
	fixture::Header fh;
	fh.parts = {{2, 512}};
	// Start sector 2 is shown first as the byte offset 2 × 512 = 0x400, then as the raw sector;
	// the sig line is left out at verbosity 1 because the sig is the usual one.
	EXPECT_EQ(report(to_header(fixture::header_block(fh)), 1, false),
	          "part 0:\n"
	          "\tstart: 0x00000400 (2 / 0x00000002)\n"
	          "\tsize : 512\n"
	          "\t?????: 00000000\n"
	          "\n");
}

TEST(Report, HeaderAndSigLines)
{
	fixture::Header fh;
	fh.opaque_u32 = 0x12ab;
	fh.opaque_u16 = 0xabcd;
	fh.pad = {1, 2, 3, 4, 5, 6, 7, 8};
	// Part 1 starts at sector 0x00800000, byte 0x100000000, and part 2 at 0xffffffff, byte
	// 0x1fffffffe00: both offsets need more than 32 bits.
	fh.parts = {{0x10, 0x20, 0xcafe}, {0x00800000, 1, 0, 0x00646462}, {0xffffffff, 0}};
	ImageHeader h = to_header(fixture::header_block(fh));

	// At verbosity 2 every part gets a sig line, the usual 00646461 included.
	EXPECT_EQ(report(h, 2, true), "????  : 000012ab\n"
	                              "Parts : 3\n"
	                              "????  : 0000abcd\n"
	                              "pad   : 0102030405060708\n"
	                              "\n"
	                              "part 0:\n"
	                              "\tstart: 0x00002000 (16 / 0x00000010)\n"
	                              "\tsize : 32\n"
	                              "\t?????: 0000cafe\n"
	                              "\tsig??: 00646461\n"
	                              "\n"
	                              "part 1:\n"
	                              "\tstart: 0x100000000 (8388608 / 0x00800000)\n"
	                              "\tsize : 1\n"
	                              "\t?????: 00000000\n"
	                              "\tsig??: 00646462\n"
	                              "\n"
	                              "part 2:\n"
	                              "\tstart: 0x1fffffffe00 (4294967295 / 0xffffffff)\n"
	                              "\tsize : 0\n"
	                              "\t?????: 00000000\n"
	                              "\tsig??: 00646461\n"
	                              "\n");
	// At verbosity 1 only the unusual sig is shown.
	std::string v1 = report(h, 1, false);
	EXPECT_EQ(v1.find("sig??: 00646461"), std::string::npos);
	EXPECT_NE(v1.find("\tsig??: 00646462\n"), std::string::npos);
}

// Texts from the image reach a terminal only as printable UTF-8.
TEST(Report, PrintableEscapesControlsAndWhatIsNotUtf8)
{
	struct {
		std::string in, out;
	} cases[] = {
	    {"rootfs", "rootfs"},
	    {"a\x1b[2Jb\n", "a\\x1b[2Jb\\x0a"},
	    {std::string("\0\x7f", 2), "\\x00\\x7f"},
	    {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
	     "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
	    {"\xc2\x9b", "\\xc2\\x9b"},                   // a C1 control, CSI
	    {"\xff\xfe", "\\xff\\xfe"},                   // never in UTF-8
	    {"\xc0\xaf", "\\xc0\\xaf"},                   // an overlong slash
	    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
	    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
	    {"\xe2\x82", "\\xe2\\x82"},                   // cut short
	    {"\xc3(", "\\xc3("},
	    // Bidirectional controls reorder what a terminal shows.
	    {"a\xe2\x80\xae"
	     "b",
	     "a\\xe2\\x80\\xae"
	     "b"},                                                          // U+202E, an override
	    {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"}, // isolates
	    {"\xe2\x80\x8f\xd8\x9c", "\\xe2\\x80\\x8f\\xd8\\x9c"},          // RLM, ALM
	    {"\xe2\x80\x8d\xe2\x80\xaf", "\xe2\x80\x8d\xe2\x80\xaf"},       // U+200D, U+202F stay
	    {"r\", UUID \\x1b", "r\", UUID \\x1b"}, // unquoted, they may stand
	};
	// Invalid UTF-8, controls and the listed bidirectional marks come out byte by byte as \xNN,
	// while valid text passes unchanged.
	for (auto &c : cases)
		EXPECT_EQ(printable(c.in), c.out) << c.out;
	// Inside quotes, nothing closes them or fakes an escape.
	EXPECT_EQ(printable("r\", UUID \\x1b", true), "r\\x22, UUID \\x5cx1b");
}
