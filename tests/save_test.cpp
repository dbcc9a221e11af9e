// Saving parts: destination names, the pattern check and the part writer end to end.
#include "image_writer.hpp"
#include "part_save.hpp"
#include "run_tool.hpp"

#include <sys/stat.h>
#include <thread>

using fixture::Header;

static const std::string past_end = "ERROR: Part runs past the end of the image\n";

TEST(Names, ResolvePattern)
{
	struct {
		const char *text;
		int part;
		const char *pattern;
	} cases[] = {
	    {"%d.img", -1, "%d.img"},    {"%d.img", 3, "%d.img"},        {"out", -1, "out/%d.img"},
	    {"out/", -1, "out//%d.img"}, {"out/", 3, "out//%d.img"},     {"", -1, ".//%d.img"},
	    {"", 3, ".//%d.img"},        {"out.bin", 3, "out.bin"},      {"-", 3, "-"},
	    {"-", -1, "-/%d.img"},       {"p%02d.bin", -1, "p%02d.bin"}, {"d%/", -1, "d%/"},
	};
	// From the cases: text with a % is used as it is; text ending in / becomes a directory with
	// /%d.img appended; empty text means the current directory; other text names a file for one
	// part but a directory for all parts (-1), and - means standard output only for one part.
	for (auto &c : cases)
		EXPECT_EQ(resolve_pattern(c.text, c.part), c.pattern) << c.text << " " << c.part;
}

TEST(Names, OnlyPatternsTakingOneIntAreSafe)
{
	// Accepted: at most one conversion, of d, i, o, u, x or X, with flags, width and precision up
	// to 4096; %%s%d%% is a literal, one %d and a literal.
	for (const char *p : {"%d.img", "plain", "", "%%", "100%%-%d", "%i", "%o", "%u", "%x", "%X",
	                      "%-+ #0d", "%08x", "%.3d", "%4096.4096d", "%.d", "%%s%d%%"})
		EXPECT_TRUE(pattern_is_safe(p)) << p;
	// Rejected: other conversions, two conversions, a lone or trailing %, * or positional
	// arguments, length modifiers, the ' flag, and a width or precision past 4096.
	for (const char *p : {"%s",
	                      "%d%d",
	                      "%",
	                      "x%",
	                      "%%%",
	                      "%*d",
	                      "%.*d",
	                      "%1$d",
	                      "%ld",
	                      "%hd",
	                      "%lld",
	                      "%zd",
	                      "%n",
	                      "%p",
	                      "%c",
	                      "%f",
	                      "%4097d",
	                      "%.4097d",
	                      "%99999999999999999999d",
	                      "%'d",
	                      "%d%",
	                      "%-",
	                      "%I"})
		EXPECT_FALSE(pattern_is_safe(p)) << p;
}

TEST(Names, ExpansionIsNeverCut)
{
	// Each expansion is checked in full: %4096d of 61 pads to 4096 characters, and %.4096x of 255
	// is 4094 zeros then ff.
	EXPECT_EQ(expand_name("%d.img", 7), "7.img");
	EXPECT_EQ(expand_name("p%03d-%%", 5), "p005-%");
	EXPECT_EQ(expand_name("%4096d", 61).size(), 4096u);
	EXPECT_EQ(expand_name("%.4096x", 255).substr(4094), "ff");
}

class Save : public TempDir {
      protected:
	std::string image;
	std::vector<std::string> parts; // the bytes of each part
	void SetUp() override
	{
		TempDir::SetUp();
		image = path("card.img");
		// Parts from sector 16: part 0 takes sectors 16 and 17, part 1 sector 18 and part 2 starts
		// at 19, so part 1's listing shows 18 × 512 = 0x2400.
		Header h = fixture::packed({1000, 512, 70000});
		fixture::write_image(image, h);
		for (size_t i = 0; i < h.parts.size(); i++)
			parts.push_back(fixture::part_bytes(int(i), h.parts[i].size));
	}
	// Tests that must tell a missing file from an empty one also check fs::exists.
	std::string file(const std::string &name) const { return read_file(dir / name); }
};

TEST_F(Save, DestinationTable)
{
	struct {
		std::vector<std::string> args;
		std::vector<std::pair<std::string, int>> files; // name, part
	} cases[] = {
	    {{"-s"}, {{"0.img", 0}, {"1.img", 1}, {"2.img", 2}}},
	    {{"-p", "1"}, {{"1.img", 1}}},
	    {{"-o", "out"}, {{"out/0.img", 0}, {"out/1.img", 1}, {"out/2.img", 2}}},
	    {{"-o", "out/", "-p", "2"}, {{"out/2.img", 2}}},
	    {{"-o", "", "-s"}, {{"0.img", 0}, {"1.img", 1}, {"2.img", 2}}},
	    {{"-o", "out.bin", "-p", "2"}, {{"out.bin", 2}}},
	    {{"-o", "p%02d.bin", "-s"}, {{"p00.bin", 0}, {"p01.bin", 1}, {"p02.bin", 2}}},
	    {{"-p", "2", "-o", "%%%d"}, {{"%2", 2}}},
	    {{"-o", "-", "-s"}, {{"-/0.img", 0}, {"-/1.img", 1}, {"-/2.img", 2}}},
	    {{"-o", "one%%", "-s"}, {{"one%", 2}}}, // every part to one name: the last stays
	};
	for (auto &c : cases) {
		// Made again for each case because the cleanup at the end of the loop removes everything
		// but card.img.
		fs::create_directory(dir / "out");
		fs::create_directory(dir / "-");
		std::vector<std::string> args = c.args;
		args.insert(args.begin(), "-q");
		args.push_back("card.img");
		Outcome o = run({args});
		std::string what = testing::PrintToString(c.args);
		EXPECT_EQ(o.out, "") << what;
		EXPECT_EQ(o.err, "") << what;
		EXPECT_EQ(o.status, 0) << what;
		size_t written = 0;
		for (auto &[name, part] : c.files)
			EXPECT_TRUE(same_bytes(file(name), parts[size_t(part)]))
			    << what << " " << name;
		// Counting every regular file but the image, recursively, makes a case fail if it writes
		// any file not in its list.
		for (auto &e : fs::recursive_directory_iterator(dir))
			written += e.is_regular_file() && e.path().filename() != "card.img";
		EXPECT_EQ(written, c.files.size()) << what;
		for (auto &e : fs::directory_iterator(dir))
			if (e.path().filename() != "card.img")
				fs::remove_all(e.path());
	}
}

TEST_F(Save, StandardOutputCarriesListingAndBytesInOrder)
{
	Outcome o = run({{"-q", "-o", "-", "-p", "2", "card.img"}});
	EXPECT_TRUE(same_bytes(o.out, parts[2]));
	EXPECT_EQ(o.err, "");

	// Without -q the part's listing comes first in the same stream, ahead of its bytes.
	o = run({{"-o", "-", "-p", "1", "card.img"}});
	EXPECT_TRUE(
	    same_bytes(o.out, "part 1:\n\tstart: 0x00002400 (18 / 0x00000012)\n\tsize : 512\n"
	                      "\t?????: 00000000\n\n" +
	                          parts[1]));

	// Into a pipe, and from a whole image in a pipe.
	std::string whole = read_file(image);
	// No image argument: the whole image is fed through a real pipe on standard input.
	o = run({{"-q", "-o", "-", "-p", "2"}, "", "", &whole});
	EXPECT_TRUE(same_bytes(o.out, parts[2]));
	EXPECT_EQ(o.status, 0);
}

TEST_F(Save, FailuresAreReportedAndTheWalkGoesOn)
{
	Header h = fixture::packed({1000, 512, 3000});
	h.parts[1].size = 0;
	h.parts[1].start = 0x7fffffff;                        // empty, and far past the end
	h.parts.push_back({0x00800000, 600000, 0, 0, false}); // runs past the end
	h.parts.push_back({0x00800000, 2, 0, 0, false});      // past 4 GiB, a hole
	// The file ends 2 bytes past sector 0x00800000: part 4's two bytes lie there as a hole and
	// read as zeros, while part 3's 600000 bytes from that sector run past the end.
	fixture::write_image(path("c.img"), h, false, int64_t(0x00800000) * 512 + 2);

	Outcome o = run({{"-q", "-s", "c.img"}});
	// Only part 3 fails and the status stays 0; the empty part 1 is saved as an empty file though
	// its start is far past the end, and part 3's file exists but stays empty.
	EXPECT_EQ(o.err, past_end);
	EXPECT_EQ(o.status, 0);
	EXPECT_TRUE(same_bytes(file("0.img"), fixture::part_bytes(0, 1000)));
	EXPECT_TRUE(fs::exists(dir / "1.img"));
	EXPECT_EQ(file("1.img"), "");
	EXPECT_TRUE(same_bytes(file("2.img"), fixture::part_bytes(2, 3000)));
	EXPECT_TRUE(fs::exists(dir / "3.img"));
	EXPECT_EQ(file("3.img"), "");
	EXPECT_EQ(file("4.img"), std::string(2, '\0'));

	// Past the end to standard output: the message and not one byte.
	o = run({{"-q", "-o", "-", "-p", "3", "c.img"}});
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, past_end);

	// A missing directory fails every part; nothing is created.
	o = run({{"-q", "-o", "nodir/", "card.img"}});
	// Without -p or -s, -o saves every part, so each of card.img's three parts reports the error
	// once.
	EXPECT_EQ(o.err, "No such file or directory\nNo such file or directory\n"
	                 "No such file or directory\n");
	EXPECT_FALSE(fs::exists(dir / "nodir"));

	// A directory in the way, and a full device.
	fs::remove(dir / "1.img");
	fs::create_directory(dir / "1.img");
	o = run({{"-q", "-p", "1", "card.img"}});
	EXPECT_EQ(o.err, "Is a directory\n");
	o = run({{"-q", "-o", "/dev/full", "-p", "2", "card.img"}});
	EXPECT_EQ(o.err, "No space left on device\n");
	// The fifth field sends standard output to /dev/full; the next run's sixth field closes it,
	// which gives EBADF, and the run still exits 0.
	o = run({{"-q", "-o", "-", "-p", "2", "card.img"}, "", "", nullptr, "/dev/full"});
	EXPECT_EQ(o.err, "No space left on device\n");
	o = run({{"-q", "-o", "-", "-p", "2", "card.img"}, "", "", nullptr, "", true});
	EXPECT_EQ(o.err, "Bad file descriptor\n");
	EXPECT_EQ(o.status, 0);
}

TEST_F(Save, NeverWritesOntoItsInput)
{
	std::string before = read_file(image);
	// Renaming the image to 0.img makes part 0's default name collide with it; the link case shows
	// the check is not by the name's text, and the third case hands the image in as standard input
	// from that file.
	fs::rename(image, dir / "0.img");
	fs::create_symlink("0.img", dir / "link");
	struct {
		Invocation inv;
		std::string err;
	} cases[] = {
	    {{{"-q", "-p", "0", "0.img"}}, ""},
	    {{{"-q", "-o", "link", "-p", "1", "0.img"}}, ""},
	    {{{"-q", "-p", "0"}, "", "0.img"}, ""},
	};
	for (auto &c : cases) {
		Outcome o = run(c.inv);
		EXPECT_EQ(o.err, "ERROR: Destination is the input image\n");
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(file("0.img"), before);
	}
	// Every part: the others are still saved.
	Outcome o = run({{"-q", "-s", "0.img"}});
	EXPECT_EQ(o.err, "ERROR: Destination is the input image\n");
	EXPECT_EQ(file("0.img"), before);
	EXPECT_TRUE(same_bytes(file("2.img"), parts[2]));
}

TEST_F(Save, UnsafePatternStopsBeforeAnythingIsOpened)
{
	for (const char *p : {"%s", "%d%d", "%n", "%*d", "x%"}) {
		// The image does not exist, yet the pattern error is the one reported, with status 1.
		Outcome o = run({{"-o", p, "missing.img"}});
		EXPECT_EQ(o.out, "") << p;
		EXPECT_EQ(o.err, "ERROR: Unsupported name pattern\n") << p;
		EXPECT_EQ(o.status, 1) << p;
	}
	Outcome o = run({{"-o", "%s", "a", "b"}});
	EXPECT_EQ(o.err, "ERROR: Unsupported name pattern\n");
	// Only card.img remains: neither image name led to a file being made.
	EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Save, LongNamesAreNotCut)
{
	// 100 n's and a number zero-padded to 150 places: 149 zeros and the digit, 250 characters in
	// all.
	std::string pattern = std::string(100, 'n') + "%0150d";
	Outcome o = run({{"-q", "-o", pattern, "card.img"}});
	EXPECT_EQ(o.err, "");
	for (int i = 0; i < 3; i++) {
		char tail[8];
		snprintf(tail, sizeof tail, "%d", i);
		std::string name = std::string(100, 'n') + std::string(149, '0') + tail;
		EXPECT_TRUE(same_bytes(file(name), parts[size_t(i)]));
	}
}

TEST_F(Save, FromAPipe)
{
	std::string whole = read_file(image);
	// Parts are reached by reading on, in byte order; a part inside another
	// is had in the same pass, one in the first 8 KiB from what the header's
	// read kept.
	Header h = fixture::packed({1000, 512});
	h.parts.push_back({16, 100, 0, 0, false});     // inside part 0
	h.parts.push_back({100, 600000, 0, 0, false}); // runs past the end of the stream
	// Sector 13 is byte 6656, so part 4 runs from before the header block at 7168 into it.
	h.parts.push_back({13, 600, 0, 0, false});     // starts in the header block
	fixture::write_image(path("p.img"), h, false, 200 * 512);
	std::string piped = read_file(path("p.img"));

	Outcome o = run({{"-q", "-s"}, "", "", &piped});
	EXPECT_EQ(o.err, past_end);
	EXPECT_EQ(o.status, 0);
	EXPECT_TRUE(same_bytes(file("0.img"), fixture::part_bytes(0, 1000)));
	EXPECT_TRUE(same_bytes(file("1.img"), fixture::part_bytes(1, 512)));
	EXPECT_TRUE(same_bytes(file("2.img"), fixture::part_bytes(0, 100)));
	EXPECT_EQ(file("3.img"), "");
	EXPECT_EQ(file("4.img"), piped.substr(13 * 512, 600));

	// A stream that starts with the header block cannot reach any part.
	std::string from_header = whole.substr(7168);
	o = run({{"-q", "-s"}, "", "", &from_header});
	// Reaching a part needs a seek the pipe cannot make, so each of card.img's three parts fails
	// with ESPIPE and its file is left empty.
	EXPECT_EQ(o.err, "Illegal seek\nIllegal seek\nIllegal seek\n");
	EXPECT_TRUE(fs::exists(dir / "2.img"));
	EXPECT_EQ(file("2.img"), "");
}

// Some parents hand out a non-blocking pipe as standard output: every byte
// must still arrive, whoever fills the pipe, however slowly it is read.
TEST_F(Save, NonBlockingStandardOutputReadSlowly)
{
	Header many;
	// The most entries the block holds, each one byte, with sigs cycling through 0, 0x11111111 and
	// 0x22222222, none the usual one, so the -vv listing runs long.
	for (uint32_t i = 0; i < 62; i++)
		many.parts.push_back({16 + i, 1, i, 0x11111111 * (i % 3)});
	fixture::write_image(path("many.img"), many);
	std::string whole = read_file(image);
	struct {
		const char *name;
		Invocation inv;
		std::string want;
	} cases[] = {
	    {"part from a file", {{"-q", "-p", "2", "-o", "-", "card.img"}}, parts[2]},
	    {"part from a pipe", {{"-q", "-p", "2", "-o", "-"}, "", "", &whole}, parts[2]},
	    {"long listing", {{"-vv", "many.img"}}, run({{"-vv", "many.img"}}).out},
	};
	for (auto &c : cases) {
		int fds[2];
		ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
		// A 4096-byte pipe fills quickly, so the tool's writes meet a full pipe again and again.
		fcntl(fds[1], F_SETPIPE_SZ, 4096);
		// O_NONBLOCK belongs to the open pipe, not the descriptor, so the tool's standard output
		// shares it and a write to the full pipe fails with EAGAIN instead of waiting.
		fcntl(fds[1], F_SETFL, O_NONBLOCK);
		std::string got;
		std::thread reader([&] {
			char buf[512];
			for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0; usleep(200))
				got.append(buf, size_t(n));
		});
		c.inv.stdout_fd = fds[1];
		c.inv.time_limit = 30;
		Outcome o = run(c.inv);
		// The test's own write end must be closed before the join, or the reader never sees end of
		// file.
		close(fds[1]);
		reader.join();
		close(fds[0]);
		EXPECT_EQ(o.err, "") << c.name;
		EXPECT_EQ(o.status, 0) << c.name;
		EXPECT_TRUE(same_bytes(got, c.want)) << c.name;
	}
}
