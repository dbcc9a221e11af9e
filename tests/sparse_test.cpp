// Holes: a part costs what its data costs. Every saved byte is compared with
// the image; allocation is checked where the filesystem keeps holes.
#include "image_writer.hpp"
#include "run_tool.hpp"

#include <sys/stat.h>
#include <thread>

using fixture::Header;

struct Piece {
	uint64_t at, len; // data inside a part; the rest of it is a hole
};

static uint64_t allocated(const fs::path &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : UINT64_MAX;
}

class Sparse : public TempDir {
      protected:
	std::string image, whole;
	std::vector<std::string> parts;
	// Data pieces of each part; an empty list with dense set is all data.
	std::vector<std::vector<Piece>> pieces = {
	    {{256 << 10, 8 << 10}, {640 << 10, (12 << 10) + 7}}, // holes at start, middle, end
	    {{0, 5000}, {600003 - 7000, 7000}}, // starts 512 bytes past a 4 KiB boundary
	    {},                                 // all data
	    {},                                 // all hole, up to the end of the image
	};
	bool holes_kept = false;

	void SetUp() override
	{
		TempDir::SetUp();
		image = path("sparse.img");
		Header h;
		h.parts = {{64, 1 << 20, 0, fixture::usual_sig, false},
		           {2121, 600003, 0, fixture::usual_sig, false},
		           {3400, 70000},
		           {4096, 300000, 0, fixture::usual_sig, false}};
		fixture::write_image(image, h, true, 4096 * 512 + 300000);
		int fd = open(image.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		for (size_t i = 0; i < pieces.size(); i++)
			for (const Piece &p : pieces[i]) {
				std::string bytes(p.len, '\0');
				fixture::part_content(
				    int(i), p.at, reinterpret_cast<unsigned char *>(bytes.data()),
				    bytes.size(), true);
				fixture::pwrite_all(fd, bytes.data(), bytes.size(),
				                    uint64_t(h.parts[i].start) * 512 + p.at);
			}
		close(fd);
		whole = read_file(image);
		for (auto &p : h.parts)
			parts.push_back(whole.substr(uint64_t(p.start) * 512, p.size));

		write_file(path("probe"), "x");
		fs::resize_file(path("probe"), 1 << 20);
		holes_kept = allocated(path("probe")) < (1 << 20);
		if (!holes_kept)
			std::cout << "this filesystem keeps no holes: allocation is not checked\n";
	}

	// A saved part takes about what its data pieces take, and no more.
	void expect_allocation_follows_data(const fs::path &p, size_t part)
	{
		if (!holes_kept || part == 2)
			return;
		uint64_t bound = 0;
		for (const Piece &piece : pieces[part])
			bound += (piece.len + 4095) / 4096 * 4096 + 8192;
		EXPECT_LE(allocated(p), bound) << p << " of " << parts[part].size() << " bytes";
	}
};

// A stream that arrives in odd pieces still has its blocks of zeros seen whole.
static void feed_in_odd_pieces(const std::string &bytes, int fd)
{
	for (size_t at = 0; at < bytes.size(); at += 3001) {
		if (!write_all_to(fd, bytes.data() + at, std::min<size_t>(3001, bytes.size() - at)))
			return;
		usleep(50);
	}
}

TEST_F(Sparse, FilesKeepTheHolesOfTheImageAndOfAStream)
{
	for (const char *how : {"file", "pipe", "pipe in odd pieces"}) {
		fs::remove_all(dir / "out");
		fs::create_directory(dir / "out");
		Invocation inv{{"-q", "-o", "out"}};
		if (how == std::string("file"))
			inv.args.push_back("sparse.img");
		else if (how == std::string("pipe"))
			inv.pipe = &whole;
		else
			inv.feeder = [&](int fd, pid_t) { feed_in_odd_pieces(whole, fd); };
		Outcome o = run(inv);
		EXPECT_EQ(o.err, "") << how;
		EXPECT_EQ(o.status, 0) << how;
		for (size_t i = 0; i < parts.size(); i++) {
			fs::path out = dir / "out" / (std::to_string(i) + ".img");
			EXPECT_TRUE(same_bytes(read_file(out), parts[i])) << out << ", " << how;
			expect_allocation_follows_data(out, i);
		}
	}
}

// Standard output keeps its old bytes unless the part covers them: under a
// hole they must become zeros, and an appending descriptor takes every byte.
TEST_F(Sparse, StandardOutputWithOldBytes)
{
	const std::string old_long(parts[0].size() + 5000, 'x'), old_short(3000, 'x');
	struct {
		const char *name;
		int flags;
		std::string old, want;
	} cases[] = {
	    {"1<> longer", O_RDWR, old_long, parts[0] + old_long.substr(parts[0].size())},
	    {"1<> shorter", O_RDWR, old_short, parts[0]},
	    {">>", O_WRONLY | O_APPEND, old_short, old_short + parts[0]},
	};
	for (auto &c : cases)
		for (bool piped : {false, true}) {
			write_file(path("stdout"), c.old);
			int fd = open(path("stdout").c_str(), c.flags | O_CLOEXEC);
			ASSERT_GE(fd, 0);
			Invocation inv{{"-q", "-p", "0", "-o", "-"}};
			inv.stdout_fd = fd;
			if (piped)
				inv.pipe = &whole;
			else
				inv.args.push_back("sparse.img");
			Outcome o = run(inv);
			close(fd);
			EXPECT_EQ(o.err, "") << c.name;
			EXPECT_TRUE(same_bytes(read_file(path("stdout")), c.want))
			    << c.name << " piped " << piped;
		}
}

// What follows a part on standard output lands after all of it, hole and all.
TEST_F(Sparse, ListingAfterAPartThatEndsInAHole)
{
	Outcome o = run({{"-o", "-%.0d", "sparse.img"}}); // part 0 to "-", the rest to files
	auto listing = [](int i, uint32_t start, uint32_t size) {
		char b[200];
		snprintf(b, sizeof b,
		         "part %d:\n\tstart: 0x%08x (%u / 0x%08x)\n\tsize : %u\n"
		         "\t?????: 00000000\n\n",
		         i, start * 512, start, start, size);
		return std::string(b);
	};
	EXPECT_EQ(o.err, "");
	EXPECT_TRUE(same_bytes(o.out, listing(0, 64, 1 << 20) + parts[0] +
	                                  listing(1, 2121, 600003) + listing(2, 3400, 70000) +
	                                  listing(3, 4096, 300000)));
	EXPECT_TRUE(same_bytes(read_file(dir / "-3"), parts[3]));
}

TEST_F(Sparse, PipeAsTheDestinationGetsEveryZero)
{
	for (bool piped : {false, true}) {
		int fds[2];
		ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
		std::string got;
		std::thread reader([&] {
			char buf[65536];
			for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
				got.append(buf, size_t(n));
		});
		Invocation inv{{"-q", "-p", "1", "-o", "-"}};
		inv.stdout_fd = fds[1];
		if (piped)
			inv.pipe = &whole;
		else
			inv.args.push_back("sparse.img");
		Outcome o = run(inv);
		close(fds[1]);
		reader.join();
		close(fds[0]);
		EXPECT_EQ(o.err, "");
		EXPECT_TRUE(same_bytes(got, parts[1])) << "piped " << piped;
	}
}

// A part written onto a device must overwrite what was there.
TEST_F(Sparse, BlockDeviceGetsEveryZero)
{
	write_file(path("disk"), std::string(2 << 20, 'y'));
	std::string cmd = "losetup -f --show " + path("disk") + " 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	char dev[64] = "";
	if (!p || !fgets(dev, sizeof dev, p) || pclose(p) != 0 || !*dev)
		GTEST_SKIP() << "no loop device can be attached here (losetup needs root)";
	dev[strcspn(dev, "\n")] = '\0';
	for (int part : {0, 3}) {
		Outcome o = run({{"-q", "-p", std::to_string(part), "-o", dev, "sparse.img"}});
		EXPECT_EQ(o.err, "");
		EXPECT_TRUE(same_bytes(read_file(dev).substr(0, parts[size_t(part)].size()),
		                       parts[size_t(part)]))
		    << dev << " part " << part;
	}
	EXPECT_EQ(system(("losetup -d " + std::string(dev)).c_str()), 0);
	EXPECT_EQ(read_file(path("disk")).substr(parts[0].size()),
	          std::string((2 << 20) - parts[0].size(), 'y'));
}
