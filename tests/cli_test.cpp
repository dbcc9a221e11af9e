// The command line end to end: options, input choice, refusals and the report.
#include "image_writer.hpp"
#include "run_tool.hpp"
#include "version.h"

using fixture::Header;

// The usage text goes to standard output, not standard error, whenever arguments are refused;
// every refusal below expects exactly this text along with status 1.
static const std::string usage_text = std::string("partpeek ") + PARTPEEK_VERSION +
                                      "\n\n"
                                      "Usage: " PARTPEEK_NAME " [options] [phoenix_image]\n"
                                      "\t-v\tverbose\n"
                                      "\t-q\tquiet\n"
                                      "\t-p N\tpart number\n"
                                      "\t-o X\tdestination directory, file or pattern "
                                      "(%d for part number)\n"
                                      "\t-s\tsave all parts\n";
static const std::string not_image = "ERROR: Not a phoenix image\n";

// Formats one part as the tool lists it at verbosity 1. The start is in 512-byte sectors and is
// widened before the multiply, so a large start cannot wrap in 32 bits. For example, start 16
// prints as byte offset 0x00002000 and then as 16 / 0x00000010.
static std::string part_lines(int i, uint32_t start, uint32_t size)
{
	char b[200];
	snprintf(b, sizeof b,
	         "part %d:\n\tstart: 0x%08llx (%u / 0x%08x)\n\tsize : %u\n\t?????: 00000000\n\n", i,
	         static_cast<unsigned long long>(start) * 512, start, start, size);
	return b;
}

// Each test gets a fresh directory holding card.img, with three parts of 1000, 512 and 3000
// sectors; listing expects them to start at sectors 16, 18 and 19.
class Cli : public TempDir {
      protected:
	std::string image;
	std::string listing; // the three parts at verbosity 1
	void SetUp() override
	{
		TempDir::SetUp();
		image = path("card.img");
		fixture::write_image(image, fixture::packed({1000, 512, 3000}));
		listing =
		    part_lines(0, 16, 1000) + part_lines(1, 18, 512) + part_lines(2, 19, 3000);
	}
};

TEST_F(Cli, OptionsAndListing)
{
	const std::string v2_header = "????  : 00000000\nParts : 3\n????  : 00000000\n"
	                              "pad   : 0000000000000000\n\n";
	// Puts a signature line before the blank line that closes each part. Only the parts get it:
	// v2_header is prepended afterwards, untouched.
	auto with_sig = [](std::string s) {
		std::string out;
		// Each pass copies one block through its first newline, then the signature line and blank
		// line, and drops the block from s. Text after the last blank line is dropped too.
		for (size_t at; (at = s.find("\n\n")) != std::string::npos; s.erase(0, at + 2))
			out += s.substr(0, at + 1) + "\tsig??: 00646461\n\n";
		return out;
	};
	// -q and -v count against each other, so two -q and one -v still list. A -p value that is not
	// a number selects part 0, and " +2z" selects part 2. A missing part prints nothing, with
	// status 0. The last -p wins.
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
	    {{}, listing},
	    {{"-q"}, ""},
	    {{"-q", "-q", "-v"}, listing},
	    {{"-qqv"}, listing},
	    {{"-v"}, v2_header + with_sig(listing)},
	    {{"-vv", "-q"}, v2_header + with_sig(listing)},
	    {{"-v", "-p", "7"}, v2_header},
	    {{"-p1"}, part_lines(1, 18, 512)},
	    {{"-p", "x"}, part_lines(0, 16, 1000)},
	    {{"-p", " +2z"}, part_lines(2, 19, 3000)},
	    {{"-p", "-1"}, listing},
	    {{"-p", "1", "-s"}, part_lines(1, 18, 512)},
	    {{"-s", "-p", "1"}, part_lines(1, 18, 512)},
	    {{"-p", "2", "-p", "0"}, part_lines(0, 16, 1000)},
	    // Out of the range of int: never wraps round to a real index or to -1.
	    {{"-p", "4294967296"}, ""},
	    {{"-p", "4294967297"}, ""},
	    {{"-p", "-4294967297"}, ""},
	    {{"-p", "99999999999999999999999"}, ""},
	    {{"--", "card.img"}, listing},
	};
	for (auto &c : cases) {
		std::vector<std::string> args = c.args;
		// The image name goes after the options; a case that starts with "--" already names it
		// itself.
		if (args.empty() || args.front() != "--")
			args.push_back("card.img");
		Outcome o = run({args});
		EXPECT_EQ(o.out, c.out) << testing::PrintToString(c.args);
		EXPECT_EQ(o.err, "") << testing::PrintToString(c.args);
		EXPECT_EQ(o.status, 0) << testing::PrintToString(c.args);
	}
}

TEST_F(Cli, UsageAndItsDiagnostics)
{
	std::string prog = PARTPEEK_NAME;
	// Each case prints the usage text with status 1. A second operand is refused silently, so
	// "card.img -v" fails because -v is taken as an operand.
	struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{"-?"}, ""},
	    {{"-x", "card.img"}, prog + ": invalid option -- 'x'\n"},
	    {{"-vx"}, prog + ": invalid option -- 'x'\n"},
	    {{"-o"}, prog + ": option requires an argument -- 'o'\n"},
	    {{"card.img", "card.img"}, ""},
	    {{"card.img", "-v"}, ""}, // options stop at the first operand
	    {{"-s", "--", "a", "b"}, ""},
	};
	// The environment must not change how arguments are taken.
	for (auto env : {std::vector<std::string>{}, {"POSIXLY_CORRECT=1"}, {"LANG=de_DE.UTF-8"}})
		for (auto &c : cases) {
			// The extra environment goes in the invocation's last field. The expected diagnostics
			// stay in English even with LANG set to German, and options are parsed the same way
			// under POSIXLY_CORRECT.
			Outcome o = run({c.args, "", "", nullptr, "", false, env});
			EXPECT_EQ(o.out, usage_text) << testing::PrintToString(c.args);
			EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
			EXPECT_EQ(o.status, 1) << testing::PrintToString(c.args);
		}
}

// Each long option does what its short form does.
TEST_F(Cli, LongOptionsAreTheShortOnes)
{
	struct {
		std::vector<std::string> long_form, short_form;
	} cases[] = {
	    {{"--verbose"}, {"-v"}},
	    {{"--quiet", "--quiet", "--verbose"}, {"-q", "-q", "-v"}},
	    {{"--verb"}, {"-v"}}, // an unambiguous abbreviation
	    {{"--part=1"}, {"-p1"}},
	    {{"--part", "2", "--quiet"}, {"-p", "2", "-q"}},
	    {{"--save", "-q"}, {"-s", "-q"}},
	    {{"--output=-", "--part=2", "-q"}, {"-o", "-", "-p", "2", "-q"}},
	    {{"--output", "one.bin", "-p", "0"}, {"-o", "one.bin", "-p", "0"}},
	    {{"--json", "-p", "1"}, {"-J", "-p", "1"}},
	    {{"--no-progress", "-v"}, {"-v"}},
	};
	for (auto &c : cases) {
		std::vector<Outcome> outcomes;
		for (auto args : {c.long_form, c.short_form}) {
			args.push_back("card.img");
			outcomes.push_back(run({args}));
			// Whatever -o wrote to one.bin is folded into the output being compared. That file and
			// any N.img a save left behind are removed, so the second run starts from the same
			// directory.
			outcomes.back().out += read_file(dir / "one.bin");
			fs::remove_all(dir / "one.bin");
			for (int i = 0; i < 3; i++)
				fs::remove(dir / (std::to_string(i) + ".img"));
		}
		std::string what = testing::PrintToString(c.long_form);
		EXPECT_EQ(outcomes[0].out, outcomes[1].out) << what;
		EXPECT_EQ(outcomes[0].err, outcomes[1].err) << what;
		EXPECT_EQ(outcomes[0].status, outcomes[1].status) << what;
		// Both forms must also succeed, not merely fail the same way.
		EXPECT_EQ(outcomes[0].status, 0) << what;
	}
}

TEST_F(Cli, HelpVersionAndRefusals)
{
	std::string prog = PARTPEEK_NAME;
	Outcome o = run({{"--help"}});
	// rfind from position 0 checks that the help starts with the usage line rather than merely
	// containing it.
	EXPECT_EQ(o.out.rfind("Usage: " + prog + " [options] [phoenix_image]\n", 0), 0u);
	for (const char *line :
	     {"  -v, --verbose ", "  -q, --quiet ", "  -s, --save ", "  -o, --output=X ",
	      "  -p, --part=N ", "  -J, --json ", "      --no-progress ", "      --no-sandbox ",
	      "      --help ", "      --version ", "  -? ", "man partpeek"})
		EXPECT_NE(o.out.find(line), std::string::npos) << line;
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);

	// --version answers even when an image is named, and prints nothing else.
	o = run({{"--version", "card.img"}});
	EXPECT_EQ(o.out, std::string("partpeek ") + PARTPEEK_VERSION + "\n");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);

	struct {
		std::vector<std::string> args;
		std::string err;
	} refused[] = {
	    {{"--foo"}, prog + ": unrecognized option '--foo'\n"},
	    {{"--verbose=2"}, prog + ": option '--verbose' doesn't allow an argument\n"},
	    {{"--output"}, prog + ": option '--output' requires an argument\n"},
	    {{"-h"}, prog + ": invalid option -- 'h'\n"},
	    {{"-V"}, prog + ": invalid option -- 'V'\n"},
	    {{"card.img", "--help"}, ""}, // options stop at the image name
	};
	for (auto &c : refused) {
		o = run({c.args});
		EXPECT_EQ(o.out, usage_text) << testing::PrintToString(c.args);
		EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
		EXPECT_EQ(o.status, 1) << testing::PrintToString(c.args);
	}
	// --ver matches both --verbose and --version, so it is refused. Only the word "ambiguous" in
	// the diagnostic is checked.
	o = run({{"--ver"}});
	EXPECT_EQ(o.out, usage_text);
	EXPECT_NE(o.err.find("ambiguous"), std::string::npos) << o.err;
	EXPECT_EQ(o.status, 1);
}

TEST_F(Cli, RefusesWhatIsNotACardImage)
{
	// The identifier is expected at byte 7168. Each case fails one way: too short, cut to 15
	// bytes, wrong case, a NUL inside, or placed at offset 0 instead.
	std::string block = fixture::header_block(Header{});
	struct {
		std::string name, bytes;
	} cases[] = {
	    {"empty", ""},
	    {"short", std::string(7168, 'P')},
	    {"cut identifier", std::string(7168, '\0') + block.substr(0, 15)},
	    {"lower case", std::string(7168, '\0') + "phoenix_card_img"},
	    {"NUL inside", std::string(7168, '\0') + std::string("PHOENIX\0CARD_IMG", 16)},
	    {"identifier at 0", block + std::string(8192, '\0')},
	};
	for (auto &c : cases) {
		write_file(path("x.img"), c.bytes);
		Outcome o = run({{"-v", "x.img"}});
		EXPECT_EQ(o.out, "") << c.name;
		EXPECT_EQ(o.err, not_image) << c.name;
		EXPECT_EQ(o.status, 1) << c.name;
	}
	fs::create_directory(dir / "d");
	Outcome o = run({{"d"}});
	EXPECT_EQ(o.err, not_image);
	EXPECT_EQ(o.status, 1);

	// An unopenable file reports the system's error text alone, with no prefix, unlike not_image.
	o = run({{"missing.img"}});
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, "No such file or directory\n");
	EXPECT_EQ(o.status, 1);
}

TEST_F(Cli, IdentifierAloneIsAnImageWithoutParts)
{
	// Here the 16-byte identifier is all of the header. The rest is reported as zeros with zero
	// parts, and this still counts as success.
	write_file(path("x.img"), std::string(7168, '\0') + "PHOENIX_CARD_IMG");
	Outcome o = run({{"-v", "x.img"}});
	EXPECT_EQ(o.out,
	          "????  : 00000000\nParts : 0\n????  : 00000000\npad   : 0000000000000000\n\n");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);
}

TEST_F(Cli, OperandDashIsAFileName)
{
	// A lone "-" names a file in the directory, not standard input.
	fs::rename(image, dir / "-");
	Outcome o = run({{"-"}});
	EXPECT_EQ(o.out, listing);
	EXPECT_EQ(o.status, 0);
}

TEST_F(Cli, TableLongerThanTheBlockIsCut)
{
	// The header block holds 62 entries. Whether the count claims 63 or 65535, the table is cut to
	// 62 with a warning but status 0. The Parts line still shows the claimed count, and part 61
	// starts at sector 161, which is byte 161 * 512 = 0x14200.
	for (int count : {63, 65535}) {
		Header h;
		h.part_count = count;
		for (uint32_t i = 0; i < 62; i++)
			h.parts.push_back({100 + i, i, 0, fixture::usual_sig, false});
		fixture::write_image(path("big.img"), h);
		Outcome o = run({{"-v", "big.img"}});
		EXPECT_EQ(o.err, "ERROR: Part table truncated to 62 entries\n");
		EXPECT_EQ(o.status, 0);
		EXPECT_NE(o.out.find("Parts : " + std::to_string(count) + "\n"), std::string::npos);
		EXPECT_NE(o.out.find("part 61:\n\tstart: 0x00014200 (161 / 0x000000a1)\n"),
		          std::string::npos);
		EXPECT_EQ(o.out.find("part 62:"), std::string::npos);
	}
}

// Nobody types a card image: with no image name and a terminal as standard
// input, the usage text comes at once instead of a silent wait.
TEST_F(Cli, TerminalAsTheImageGetsTheUsageText)
{
	// The child's standard input is the terminal end of a pseudo-terminal pair. It must not try to
	// read from it.
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	int tty = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(tty, 0);
	for (auto args : {std::vector<std::string>{}, {"-q", "-s"}}) {
		Invocation inv{args};
		inv.stdin_fd = tty;
		// The limit makes a run that waits for input fail the test instead of hanging it.
		inv.time_limit = 10;
		Outcome o = run(inv);
		EXPECT_EQ(o.out, usage_text) << testing::PrintToString(args);
		EXPECT_EQ(o.err, "") << testing::PrintToString(args);
		EXPECT_EQ(o.status, 1) << testing::PrintToString(args);
	}
	// A named image is read as ever.
	Invocation inv{{"card.img"}};
	inv.stdin_fd = tty;
	EXPECT_EQ(run(inv).out, listing);
	close(tty);
	close(master);
}

TEST_F(Cli, StandardInput)
{
	const std::string whole = read_file(image);
	const std::string from_header = whole.substr(7168);
	const std::string junk(9000, 'x');
	// A file on standard input, a whole image in a pipe, and a pipe that
	// starts with the header block are all listed.
	Outcome o = run({{}, "", image});
	EXPECT_EQ(o.out, listing);
	// A pipe may hold the whole image or start at the header block at byte 7168. Both are listed
	// the same way as the file.
	for (const std::string *bytes : {&whole, &from_header}) {
		o = run({{}, "", "", bytes});
		EXPECT_EQ(o.out, listing);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.status, 0);
	}
	// 9000 bytes is past the identifier's offset, so the pipe is read far enough to see that the
	// identifier is missing.
	o = run({{}, "", "", &junk});
	EXPECT_EQ(o.err, not_image);
	EXPECT_EQ(o.status, 1);
}
