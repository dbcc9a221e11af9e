// Each I/O call of a three-part save made to fail in turn: one part fails with
// the system's text, the others are saved exactly, nothing else is touched.
#include "image_writer.hpp"
#include "run_tool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

struct Mode {
	const char *name;
	std::vector<std::string> args;
	const char *off; // copy ways taken away, to reach the fallbacks
	bool piped;
	bool holes = false; // the image with holes, which a stream carries as zeros
};

class Fault : public TempDir {
      protected:
	std::string image_bytes, holes_bytes;
	std::vector<std::string> parts, holes_parts;
	void SetUp() override
	{
		TempDir::SetUp();
		// The middle part is larger than one copy buffer.
		fixture::Header h = fixture::packed({70000, 600000, 5000});
		fixture::write_image(path("card.img"), h, true);
		image_bytes = read_file(path("card.img"));
		for (size_t i = 0; i < h.parts.size(); i++)
			parts.push_back(fixture::part_bytes(int(i), h.parts[i].size, true));
		// The same parts with holes: the middle one has data only in its
		// middle, the last one none at all.
		h.parts[1].fill = h.parts[2].fill = false;
		fixture::write_image(path("holes.img"), h, true,
		                     int64_t(h.parts[2].start) * 512 + h.parts[2].size);
		int fd = open(path("holes.img").c_str(), O_WRONLY);
		uint64_t at = uint64_t(h.parts[1].start) * 512 + 200000;
		fixture::pwrite_all(fd, parts[1].data() + 200000, 100000, at);
		close(fd);
		holes_bytes = read_file(path("holes.img"));
		for (auto &p : h.parts)
			holes_parts.push_back(holes_bytes.substr(uint64_t(p.start) * 512, p.size));
	}
	Outcome run_with(const Mode &m, std::vector<std::string> env)
	{
		fs::remove_all(dir / "out");
		fs::create_directory(dir / "out");
		env.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM);
		env.push_back(std::string("FAULT_OFF=") + m.off);
		env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
		Invocation inv{m.args};
		inv.env = env;
		if (m.piped)
			inv.pipe = m.holes ? &holes_bytes : &image_bytes;
		return run(inv);
	}
	// The settings that fail the nth call of call with err: appended, not
	// added, as g++ 12 takes a + of temporaries for an overlapping copy when
	// it optimises for i386.
	static std::vector<std::string> fail_nth(const char *call, long n, int err)
	{
		std::vector<std::string> env(3);
		env[0].append("FAULT_CALL=").append(call);
		env[1].append("FAULT_AT=").append(std::to_string(n));
		env[2].append("FAULT_ERRNO=").append(std::to_string(err));
		return env;
	}
	// How many calls of call a run of m makes.
	long count_calls(const Mode &m, const char *call)
	{
		run_with(m, {std::string("FAULT_CALL=") + call, "FAULT_COUNT=" + path("count")});
		long n = std::stol(read_file(path("count")));
		fs::remove(path("count"));
		return n;
	}
	// Runs m once for each call of each of calls, that call failing with
	// EIO; check is given each outcome. Returns the number of runs.
	int fail_each_call(const Mode &m, std::initializer_list<const char *> calls,
	                   const std::function<void(const Outcome &, const std::string &)> &check)
	{
		int runs = 0;
		for (const char *call : calls)
			for (long n = 1, count = count_calls(m, call); n <= count; n++, runs++)
				check(run_with(m, fail_nth(call, n, EIO)),
				      std::string(m.name) + " " + call + " #" + std::to_string(n));
		return runs;
	}
	// A pipe's first reads are the header block's (1 KiB, then up to 8 KiB):
	// one that fails ends the run as a card reader that fails does, with the
	// system's text, status 1 and no report. Returns whether it was one.
	static bool header_read_failed(const Mode &m, const Outcome &o, const std::string &what,
	                               int err = EIO)
	{
		auto is = [&what](const std::string &n) {
			return what.ends_with(n) || what.find(n + " ") != std::string::npos;
		};
		bool header = m.piped && (is(" read #1") || is(" read #2"));
		if (!header || o.status == 0)
			return false;
		EXPECT_EQ(o.status, 1) << what;
		EXPECT_EQ(o.err, std::string(strerror(err)) + "\n") << what;
		EXPECT_EQ(o.out, "") << what;
		return true;
	}
	// The parts of out whose saved file is not exact, each of which must be
	// empty, as a failed save leaves it.
	std::set<int> spoiled_saves(const std::string &what) const
	{
		std::set<int> spoiled;
		for (int i = 0; i < 3; i++) {
			std::string got = read_file(dir / "out" / (std::to_string(i) + ".img"));
			if (got != parts[size_t(i)]) {
				EXPECT_EQ(got, "") << what << ", part " << i;
				spoiled.insert(i);
			}
		}
		return spoiled;
	}
	// Files the run left behind, other than the image and the output folder.
	std::set<std::string> left() const
	{
		std::set<std::string> names;
		for (auto &e : fs::recursive_directory_iterator(dir))
			names.insert(fs::relative(e.path(), dir).string());
		return names;
	}
};

TEST_F(Fault, EveryFailingCallIsReportedOnceAndHurtsOnePart)
{
	const Mode modes[] = {
	    {"copy_file_range", {"-q", "-o", "out", "card.img"}, "", false},
	    {"sendfile", {"-q", "-o", "out", "card.img"}, "copy_file_range", false},
	    {"read/write", {"-q", "-o", "out", "card.img"}, "copy_file_range,sendfile", false},
	    {"pipe", {"-q", "-o", "out"}, "", true},
	    {"holes", {"-q", "-o", "out", "holes.img"}, "", false, true},
	    {"holes by read/write",
	     {"-q", "-o", "out", "holes.img"},
	     "copy_file_range,sendfile",
	     false,
	     true},
	    {"zeros from a pipe", {"-q", "-o", "out"}, "", true, true},
	};
	const char *calls[] = {"open",     "read",  "write",     "pread", "copy_file_range",
	                       "sendfile", "close", "ftruncate", "fstat", "lseek"};
	const std::set<std::string> expected_files = {"card.img",  "holes.img", "out",
	                                              "out/0.img", "out/1.img", "out/2.img"};
	int injected = 0;
	for (const Mode &m : modes)
		for (const char *call : calls) {
			long count = count_calls(m, call);
			for (int err : {EIO, ENOSPC, EINTR})
				for (long n = 1; n <= count; n++) {
					std::string what = std::string(m.name) + " " + call + " #" +
					                   std::to_string(n) + " " +
					                   strerrorname_np(err);
					Outcome o = run_with(m, fail_nth(call, n, err));
					injected++;
					if (header_read_failed(m, o, what, err))
						continue;
					// Data calls are retried after EINTR; nothing else is.
					bool retried = err == EINTR && strcmp(call, "open") != 0 &&
					               strcmp(call, "fstat") != 0 &&
					               strcmp(call, "lseek") != 0;
					int exact = 0;
					for (int i = 0; i < 3; i++)
						exact += read_file(dir / "out" /
						                   (std::to_string(i) + ".img")) ==
						         (m.holes ? holes_parts : parts)[size_t(i)];
					EXPECT_EQ(o.status, 0) << what;
					EXPECT_EQ(read_file(path("card.img")), image_bytes) << what;
					std::set<std::string> files = left();
					EXPECT_TRUE(std::includes(expected_files.begin(),
					                          expected_files.end(),
					                          files.begin(), files.end()))
					    << what << ": " << testing::PrintToString(files);
					if (retried || o.err.empty()) {
						EXPECT_EQ(o.err, "") << what;
						EXPECT_EQ(exact, 3) << what;
					} else {
						EXPECT_EQ(o.err, std::string(strerror(err)) + "\n")
						    << what;
						EXPECT_GE(exact, 2) << what;
					}
				}
		}
	EXPECT_GT(injected, 100);
	std::cout << injected << " faults injected\n";
}

// Some filesystems answer a kernel copy with 0 instead of an error: the part
// must still arrive whole, by the next way, without a message.
TEST_F(Fault, KernelCopiesThatReturnZeroHandOverToTheNextWay)
{
	const Mode modes[] = {
	    {"to files", {"-q", "-o", "out", "card.img"}, "", false},
	    {"to a pipe", {"-q", "-p", "1", "-o", "-", "card.img"}, "", false},
	};
	for (const Mode &m : modes)
		for (const char *zero :
		     {"copy_file_range", "sendfile", "copy_file_range,sendfile"}) {
			std::string what = std::string(m.name) + ", " + zero + " give 0";
			Outcome o = run_with(m, {std::string("FAULT_ZERO=") + zero});
			EXPECT_EQ(o.err, "") << what;
			EXPECT_EQ(o.status, 0) << what;
			if (m.args[1] == "-p") {
				EXPECT_TRUE(same_bytes(o.out, parts[1])) << what;
				continue;
			}
			for (int i = 0; i < 3; i++)
				EXPECT_TRUE(same_bytes(
				    read_file(dir / "out" / (std::to_string(i) + ".img")),
				    parts[size_t(i)]))
				    << what << ", part " << i;
		}
}

// A file-to-file save is the kernel's work alone: copy_file_range moves the
// bytes, and none pass through a buffer of ours.
TEST_F(Fault, FileToFileTakesTheKernelPath)
{
	const Mode m = {"files", {"-q", "-o", "out", "card.img"}, "", false};
	EXPECT_GE(count_calls(m, "copy_file_range"), 3);
	EXPECT_EQ(count_calls(m, "pread"), 0);
	EXPECT_EQ(count_calls(m, "sendfile"), 0);
}

static std::vector<std::string> holds_lines(const std::string &out)
{
	std::vector<std::string> lines;
	for (size_t at = 0; (at = out.find("\tholds: ", at)) != std::string::npos; at++)
		lines.push_back(out.substr(at, out.find('\n', at) - at));
	return lines;
}

// Naming reads too: libblkid with read, libmagic's first MiB with pread, and
// from a stream the kept bytes are written with pwrite. Each call made to
// fail in turn costs one line and at most one part: its holds line says
// unknown, or its save fails as any save does; the rest is as without it.
// A few probes of libblkid take a failed read for "not this kind" and say
// nothing; such a fault must then change nothing at all.
TEST_F(Fault, NamingThatFailsToReadIsOneLine)
{
	const Mode modes[] = {
	    {"file", {"--identify", "-o", "out", "card.img"}, "", false},
	    {"pipe", {"--identify", "-o", "out"}, "", true},
	    {"listing from a pipe", {"--identify"}, "", true},
	};
	int injected = 0, silent = 0;
	for (const Mode &m : modes) {
		bool saves = m.args.size() > 1;
		Outcome clean = run_with(m, {});
		std::vector<std::string> clean_holds = holds_lines(clean.out);
		ASSERT_EQ(clean.err, "") << m.name;
		ASSERT_EQ(clean_holds.size(), 3u) << clean.out;
		injected += fail_each_call(
		    m, {"read", "pread", "pwrite"}, [&](const Outcome &o, const std::string &what) {
			    if (header_read_failed(m, o, what))
				    return;
			    EXPECT_EQ(o.status, 0) << what;
			    if (o.err.empty())
				    silent++;
			    else
				    EXPECT_EQ(o.err, "Input/output error\n") << what;
			    std::vector<std::string> holds = holds_lines(o.out);
			    ASSERT_EQ(holds.size(), 3u) << what;
			    std::set<int> hurt = saves ? spoiled_saves(what) : std::set<int>{};
			    for (int i = 0; i < 3; i++)
				    if (holds[size_t(i)] != clean_holds[size_t(i)]) {
					    EXPECT_EQ(holds[size_t(i)], "\tholds: unknown") << what;
					    hurt.insert(i);
				    }
			    EXPECT_LE(hurt.size(), o.err.empty() ? 0u : 1u) << what;
		    });
	}
	EXPECT_GT(injected, 100);
	EXPECT_LT(silent * 10, injected);
	std::cout << injected << " faults injected into naming, " << silent
	          << " passed over by libblkid\n";
}

// The magic database is loaded, and libblkid opens anything, only in a run
// that names what it lists.
TEST_F(Fault, OnlyNamingOpensTheMagicDatabase)
{
	auto opens = [&](std::vector<std::string> args) {
		args.push_back("card.img");
		run_with({"", args, "", false},
		         {"FAULT_CALL=open", "FAULT_COUNT=" + path("count")});
		long n = std::stol(read_file(path("count")));
		fs::remove(path("count"));
		return n;
	};
	long plain = opens({});
	EXPECT_EQ(opens({"-q", "--identify"}), plain);
	EXPECT_EQ(opens({"-q", "-s", "--identify", "-o", "out"}), opens({"-q", "-s", "-o", "out"}));
	EXPECT_GT(opens({"--identify"}), plain);
	EXPECT_GT(opens({"-J", "-q", "--identify"}), plain);
}

static std::vector<std::string> digest_lines(const std::string &out)
{
	std::vector<std::string> lines;
	for (size_t at = 0; (at = out.find("part ", at)) != std::string::npos; at++) {
		size_t end = out.find("\n\n", at), line = out.find("\tsha256: ", at);
		lines.push_back(line < end ? out.substr(line, 73) : "");
	}
	return lines;
}

// Each read, write or copy of a run that hashes made to fail in turn: one
// line, one part without its digest or its save, and the digests that are
// given are the right ones. A pipe's reads come in sizes that vary from run
// to run, so a numbered read may not come at all: nothing may change then.
TEST_F(Fault, HashingThatFailsIsOneLineAndNoDigest)
{
	const Mode modes[] = {
	    {"file", {"--sha256", "card.img"}, "", false},
	    {"file, saving", {"--sha256", "-o", "out", "card.img"}, "", false},
	    {"file, saving by read/write",
	     {"--sha256", "-o", "out", "card.img"},
	     "copy_file_range,sendfile",
	     false},
	    {"pipe", {"--sha256"}, "", true},
	    {"pipe, saving", {"--sha256", "-o", "out"}, "", true},
	};
	int injected = 0;
	for (const Mode &m : modes) {
		bool saves = m.args.size() > 2;
		std::vector<std::string> clean = digest_lines(run_with(m, {}).out);
		ASSERT_EQ(clean.size(), 3u) << m.name;
		for (auto &d : clean)
			ASSERT_FALSE(d.empty()) << m.name;
		injected += fail_each_call(
		    m, {"read", "pread", "write", "copy_file_range", "pthread_create"},
		    [&](const Outcome &o, const std::string &what) {
			    if (header_read_failed(m, o, what))
				    return;
			    EXPECT_EQ(o.status, 0) << what;
			    if (!o.err.empty()) {
				    EXPECT_EQ(o.err, "Input/output error\n") << what;
			    }
			    if (o.out.empty()) // the report's own write
				    return;
			    std::vector<std::string> got = digest_lines(o.out);
			    ASSERT_EQ(got.size(), 3u) << what;
			    std::set<int> hurt = saves ? spoiled_saves(what) : std::set<int>{};
			    for (int i = 0; i < 3; i++)
				    if (got[size_t(i)] != clean[size_t(i)]) {
					    EXPECT_EQ(got[size_t(i)], "") << what;
					    hurt.insert(i);
				    }
			    EXPECT_EQ(hurt.size(), o.err.empty() ? 0u : 1u) << what;
		    });
	}
	EXPECT_GT(injected, 40);
	std::cout << injected << " faults injected into hashing\n";
}

// The digest of a part saved from a file follows the copy whatever way it
// takes: the kernel's copies, read back by a thread of their own, or our
// reads when the kernel declines, even in the middle of the part.
TEST_F(Fault, DigestFollowsTheCopyWhateverWayItTakes)
{
	std::string big = fixture::part_bytes(0, 20 << 20, true);
	fixture::write_image(path("big.img"), fixture::packed({20 << 20}), true);
	const Mode m = {"20 MiB", {"-q", "-v", "--sha256", "-o", "out", "big.img"}, "", false};
	std::string want = digest_lines(run_with(m, {}).out).at(0);
	const std::vector<std::string> ways[] = {
	    {"FAULT_OFF=copy_file_range"},
	    {"FAULT_OFF=copy_file_range,sendfile"},
	    {"FAULT_ZERO=copy_file_range"},
	    // The second kernel copy declines: the rest goes by the next way.
	    {"FAULT_CALL=copy_file_range", "FAULT_AT=2", "FAULT_ERRNO=" + std::to_string(EXDEV)},
	    {"FAULT_OFF=sendfile", "FAULT_CALL=copy_file_range", "FAULT_AT=2",
	     "FAULT_ERRNO=" + std::to_string(EXDEV)},
	};
	ASSERT_EQ(want.size(), 73u);
	for (auto &env : ways) {
		Outcome o = run_with(m, env);
		std::string what = testing::PrintToString(env);
		EXPECT_EQ(o.err, "") << what;
		EXPECT_EQ(digest_lines(o.out).at(0), want) << what;
		EXPECT_TRUE(same_bytes(read_file(dir / "out" / "0.img"), big)) << what;
	}
}

// Holes are hashed as the zeros they hold, not read: a 64 MiB part with one
// MiB of data costs reads of that MiB alone, listed or saved.
TEST_F(Fault, HolesAreHashedWithoutBeingRead)
{
	fixture::Header h = fixture::packed({64 << 20});
	h.parts[0].fill = false;
	fixture::write_image(path("sparse.img"), h, true, (16 << 10) + (64 << 20));
	int fd = open(path("sparse.img").c_str(), O_WRONLY);
	std::string data = fixture::part_bytes(1, 1 << 20, true);
	fixture::pwrite_all(fd, data.data(), data.size(), (16 << 10) + (32 << 20));
	close(fd);
	auto preads = [&](std::vector<std::string> args) {
		args.push_back("sparse.img");
		run_with({"", args, "", false},
		         {"FAULT_CALL=pread", "FAULT_COUNT=" + path("count")});
		long n = std::stol(read_file(path("count")));
		fs::remove(path("count"));
		return n;
	};
	// Reads of at most 256 KiB each.
	EXPECT_LE(preads({"--sha256"}), 4);
	EXPECT_LE(preads({"--sha256", "-o", "out"}), 4);
	EXPECT_GE(preads({"--sha256"}), 4);
}

// A decoder whose thread cannot be had says so before the image is refused.
// A thread that cannot be started (a process limit) leaves its work to the
// thread that wanted it: the decoder, liblzma's workers and the reader that
// hashes a kernel copy. Each start made to fail in turn: every part saved
// and hashed, nothing said.
TEST_F(Fault, WorkWithoutItsThreadIsDoneInLine)
{
	ASSERT_EQ(system(("gzip -k " + path("card.img") + " && xz -T2 --block-size=65536 -k " +
	                  path("card.img"))
	                     .c_str()),
	          0);
	const Mode modes[] = {
	    {"gzip", {"--sha256", "-o", "out", "card.img.gz"}, "", false},
	    {"xz", {"--sha256", "-o", "out", "card.img.xz"}, "", false},
	    {"file", {"--sha256", "-o", "out", "card.img"}, "", false},
	};
	int injected = 0;
	for (const Mode &m : modes) {
		std::string clean = run_with(m, {}).out;
		long count = count_calls(m, "pthread_create");
		EXPECT_GE(count, 1) << m.name;
		for (long n = 1; n <= count; n++) {
			std::string what =
			    std::string(m.name) + " pthread_create #" + std::to_string(n);
			Outcome o = run_with(m, fail_nth("pthread_create", n, 11));
			injected++;
			EXPECT_EQ(o.status, 0) << what;
			EXPECT_EQ(o.err, "") << what;
			EXPECT_EQ(o.out, clean) << what;
			EXPECT_TRUE(spoiled_saves(what).empty()) << what;
		}
	}
	std::cout << injected << " threads refused\n";
}

// A card reader that fails under the header block is not a file of another
// kind; nor is a standard output that is the image a place for the report.
TEST_F(Fault, AHeaderThatCannotBeReadAndAReportOntoTheImage)
{
	// Its own memory at byte 7168, where nothing is mapped: EIO.
	Outcome o = run({{"/proc/self/mem"}});
	EXPECT_EQ(o.err, "Input/output error\n");
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.out, "");

	for (auto args : {std::vector<std::string>{"card.img"}, {"-q", "-p", "1", "-o", "-"}}) {
		int fd = open(path("card.img").c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(fd, 0);
		Invocation inv{args};
		inv.stdout_fd = fd;
		inv.stdin_file = path("card.img");
		o = run(inv);
		close(fd);
		EXPECT_EQ(o.err, "ERROR: Destination is the input image\n") << args[0];
		EXPECT_EQ(o.status, 1) << args[0];
		EXPECT_TRUE(same_bytes(read_file(path("card.img")), image_bytes)) << args[0];
	}
}
