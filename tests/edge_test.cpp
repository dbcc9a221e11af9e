// Edge inputs end to end, each with its exact outcome.
#include "card_image.hpp"
#include "image_writer.hpp"
#include "run_tool.hpp"

#include <sys/stat.h>
#include <thread>

static std::string listing_of(const ImageHeader &h, unsigned part)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	print_header(f, h);
	if (part < walk_count(h))
		print_part(f, h, part, 2, {false, nullptr, nullptr});
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

class Edge : public TempDir {};

// Every length from nothing to just past a part that follows the header
// block, from a file and through a pipe: what the input lacks reads as zero,
// a part is saved only whole, and no length makes the tool wait for more.
class Lengths : public TempDir, public testing::WithParamInterface<bool> {};

TEST_P(Lengths, EveryInputLengthAroundTheHeader)
{
	const bool piped = GetParam();
	fixture::Header h;
	h.opaque_u32 = 0x11223344;
	h.opaque_u16 = 0x5566;
	h.pad = {1, 2, 3, 4, 5, 6, 7, 8};
	h.parts = {{16, 32, 0x99, 0x77777777}};
	fixture::write_image(path("full.img"), h);
	const std::string full = read_file(path("full.img"));
	ASSERT_EQ(full.size(), 8224u);

	for (size_t len = 0; len <= full.size(); len++) {
		std::string bytes = full.substr(0, len);
		Invocation inv{{"-v", "-p", "0", "-o", "-"}};
		inv.time_limit = 10;
		if (piped) {
			inv.pipe = &bytes;
		} else {
			write_file(path("x.img"), bytes);
			inv.args.push_back("x.img");
		}
		Outcome o = run(inv);
		if (o.timed_out)
			break; // one hang is enough to tell
		std::string what = "length " + std::to_string(len);
		if (len < 7168 + 16) {
			EXPECT_EQ(o.out, "") << what;
			EXPECT_EQ(o.err, "ERROR: Not a phoenix image\n") << what;
			EXPECT_EQ(o.status, 1) << what;
			continue;
		}
		ImageHeader seen{};
		memcpy(seen.ptable, full.data() + 7168, std::min<size_t>(len - 7168, 1024));
		std::string want = listing_of(seen, 0), err;
		PartEntry e = part_entry(seen, 0);
		uint64_t begin = uint64_t(start(e)) * 512, end = begin + size(e);
		if (part_count(seen) == 0 || size(e) == 0) {
			// nothing to save, wherever it lies
		} else if (end <= len) {
			want += full.substr(begin, size(e));
		} else {
			err = "ERROR: Part runs past the end of the image\n";
			// A stream cannot be measured first: what came is already sent.
			if (piped && begin < len)
				want += full.substr(begin, len - begin);
		}
		EXPECT_EQ(o.out, want) << what;
		EXPECT_EQ(o.err, err) << what;
		EXPECT_EQ(o.status, 0) << what;
	}
}

INSTANTIATE_TEST_SUITE_P(Edge, Lengths, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &p) {
	                         return p.param ? "Pipe" : "File";
                         });

TEST_F(Edge, PartCounts)
{
	for (int count : {0, 62}) {
		fixture::Header h;
		h.part_count = count;
		for (int i = 0; i < count; i++)
			h.parts.push_back({uint32_t(16 + i), 1});
		fixture::write_image(path("x.img"), h);
		Outcome o = run({{"-q", "-s", "x.img"}});
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.status, 0);
		for (int i = 0; i < count; i++)
			EXPECT_EQ(read_file(dir / (std::to_string(i) + ".img")),
			          fixture::part_bytes(i, 1));
		EXPECT_FALSE(fs::exists(dir / (std::to_string(count) + ".img")));
	}
}

// Sparse files reach the farthest start a part can have.
TEST_F(Edge, FarthestStart)
{
	fixture::Header h;
	h.parts = {{0xffffffff, 4096, 0, fixture::usual_sig, false},
	           {0xffffffff, 4097, 0, fixture::usual_sig, false}};
	fixture::write_image(path("x.img"), h, false, int64_t(0xffffffff) * 512 + 4096);
	Outcome o = run({{"-s", "x.img"}});
	EXPECT_EQ(o.out, "part 0:\n\tstart: 0x1fffffffe00 (4294967295 / 0xffffffff)\n"
	                 "\tsize : 4096\n\t?????: 00000000\n\n"
	                 "part 1:\n\tstart: 0x1fffffffe00 (4294967295 / 0xffffffff)\n"
	                 "\tsize : 4097\n\t?????: 00000000\n\n");
	EXPECT_EQ(o.err, "ERROR: Part runs past the end of the image\n");
	EXPECT_EQ(read_file(dir / "0.img"), std::string(4096, '\0'));
	EXPECT_EQ(read_file(dir / "1.img"), "");
}

TEST_F(Edge, FifoAsTheImage)
{
	fixture::Header h = fixture::packed({3000, 100});
	fixture::write_image(path("card.img"), h);
	const std::string bytes = read_file(path("card.img"));
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
	std::thread writer([&] {
		int fd = open(path("fifo").c_str(), O_WRONLY);
		for (size_t off = 0; fd >= 0 && off < bytes.size();) {
			ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
			if (w <= 0)
				break;
			off += size_t(w);
		}
		close(fd);
	});
	Outcome o = run({{"-q", "-s", "fifo"}});
	writer.join();
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(read_file(dir / "0.img"), fixture::part_bytes(0, 3000));
	EXPECT_EQ(read_file(dir / "1.img"), fixture::part_bytes(1, 100));
}
