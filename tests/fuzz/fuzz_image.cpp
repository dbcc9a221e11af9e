// Arbitrary bytes as a card image, or as a compressed file or archive holding
// one, through the tool's own read, check, decoding, listing and walk, from a
// file (dense or with holes) and from a pipe, at every verbosity and
// selection, as text or JSON, naming and hashing parts or not, with chosen
// pages blanked to long runs of zeros. Every part saved to a file must hold
// exactly the image's bytes for it (for a compressed input, those a straight
// read of the decoded image gives); a part named from the bytes kept as a
// stream passes must be named as it is in place; a part read whole for its
// digest must be shown exactly its bytes.
#define main partpeek_main
#include "../../src/partpeek.cpp"
#undef main

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

// Stays on in release builds, unlike assert.
#define CHECK(c) ((c) ? (void)0 : __builtin_trap())

static std::string out_dir;
static NamerPtr namer;
static const std::vector<NamerPtr> no_namers;
static std::vector<NamerPtr> namers;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// Listings and part bytes for "-" go nowhere; messages too, while the
	// sanitizers still report on descriptor 2.
	if (!freopen("/dev/null", "w", stdout))
		abort();
	stderr = fopen("/dev/null", "w");
	char d[] = "/dev/shm/partpeek-fuzzXXXXXX";
	if (!mkdtemp(d))
		abort();
	out_dir = d;
	if (!(namer = namer_open()) || !digest_load({"sha256"}))
		abort();
	namers.push_back(namer_open());
	return 0;
}

// A file keeps each page of zeros as a hole when sparse is set.
static FILE *as_stream(const std::string &image, bool piped, bool sparse)
{
	int fds[2];
	const size_t page = 4096, len = image.size();
	if (!piped) {
		fds[0] = memfd_create("image", 0);
		if (fds[0] < 0 || ftruncate(fds[0], off_t(len)) != 0)
			abort();
		for (size_t at = 0; at < len; at += page) {
			size_t n = std::min(page, len - at);
			if (sparse &&
			    std::all_of(image.begin() + long(at), image.begin() + long(at + n),
			                [](char c) { return c == 0; }))
				continue;
			if (pwrite(fds[0], image.data() + at, n, off_t(at)) != ssize_t(n))
				abort();
		}
		return fdopen(fds[0], "rb");
	}
	// The whole input fits in the pipe's buffer (see -max_len).
	if (pipe(fds) != 0 || write(fds[1], image.data(), len) != ssize_t(len))
		abort();
	close(fds[1]);
	return fdopen(fds[0], "rb");
}

// The input as a run opens it: an image as it stands, or decoded.
static void open_input(const std::string &bytes, bool piped, bool sparse, ImageHeader &h,
                       ImageInput &in)
{
	in = {};
	in.stream = as_stream(bytes, piped, sparse);
	read_header(h, in);
	if (!check_header(h))
		decode_open(in, h);
}

static void close_input(ImageInput &in)
{
	decode_end(in);
	fclose(in.stream);
}

// A compressed input that decodes to more is passed over: the runs on it
// would be compared with an image held whole in memory, and take long.
constexpr size_t decoded_most = 64 << 20;

// The image a compressed input holds, read straight through from its start,
// and how far from its start its checks passed; more than decoded_most
// bytes where it holds more.
static std::string decoded(const std::string &bytes, bool piped, bool sparse, uint64_t &sound)
{
	ImageHeader h;
	ImageInput in;
	open_input(bytes, piped, sparse, h, in);
	std::string image = in.head, why, notice;
	char buf[1 << 16];
	for (ssize_t n;
	     image.size() <= decoded_most && (n = read(fileno(in.stream), buf, sizeof buf)) > 0;)
		image.append(buf, size_t(n));
	if (image.size() <= decoded_most)
		sound = decode_finish(in, why, notice);
	close_input(in);
	return image;
}

static std::string file_bytes(const std::string &name)
{
	std::string s;
	FILE *f = fopen(name.c_str(), "rb");
	if (!f)
		return s;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
		s.append(buf, n);
	fclose(f);
	return s;
}

// The bytes a keeper holds of a part of len bytes at at: each where it lies
// in the part, none that the part has not; the start, and the last byte,
// always.
static void check_kept_bytes(const std::string &image, uint64_t at, size_t len, const Kept &k)
{
	if (len == 0)
		return;
	std::string kept(len, '\0');
	if (pread(kept_file(k), kept.data(), len, 0) != ssize_t(len))
		abort();
	for (size_t i = 0; i < len; i++)
		CHECK(kept[i] == 0 || kept[i] == image[at + i]);
	CHECK(kept.compare(0, std::min<size_t>(len, 4096), image, at,
	                   std::min<size_t>(len, 4096)) == 0);
	CHECK(kept[len - 1] == image[at + len - 1]);
}

// The part named in place in a file of the image, and from its bytes shown
// to a keeper in pieces of the given size, as a stream shows them: named
// alike where the keeper holds the whole part, and its bytes where they lie
// where it does not.
static void check_kept_naming(const std::string &image, PartEntry e, size_t piece)
{
	uint64_t at = uint64_t(start(e)) * 512;
	if (size(e) > 0 && at >= image.size())
		return;
	size_t len = size(e) == 0 ? 0 : size_t(std::min<uint64_t>(size(e), image.size() - at));
	int fd = memfd_create("image", 0);
	if (fd < 0 || write(fd, image.data(), image.size()) != ssize_t(image.size()))
		abort();
	Content in_place, from_kept;
	int err = name_range(*namer, fd, at, len, in_place);
	close(fd);
	KeptPtr kept = keep_open(*namer, size(e));
	if (!kept)
		abort();
	for (size_t i = 0; i < len; i += piece)
		keep_take(*kept, reinterpret_cast<const unsigned char *>(image.data()) + at + i,
		          std::min(piece, len - i));
	CHECK(err == 0 && name_kept(*kept, from_kept) == 0);
	check_kept_bytes(image, at, len, *kept);
	if (len <= 16 << 10)
		CHECK(in_place == from_kept);
}

// The digest the walk's own pass gives part i, saving it to a file or not,
// against a digest of the image's bytes for it, from a fresh input, whose
// first bytes a stream keeps.
static void check_digest(const std::string &input, const std::string &image, unsigned i, bool piped,
                         bool sparse, bool save)
{
	ImageHeader h;
	ImageInput in;
	open_input(input, piped, sparse, h, in);
	PartEntry e = part_entry(h, i);
	uint64_t at = uint64_t(start(e)) * 512;
	// A fresh stream is at the end of the bytes it kept: every part is ahead.
	bool reach = in.reach != Reach::none;
	bool whole = size(e) == 0 || (reach && at + size(e) <= image.size());
	PassSettings ps;
	ps.part = int(i), ps.save = save, ps.pattern = out_dir + "/digest.img", ps.hash = true;
	std::vector<Held> held = pass_over(h, in, ps, true, [](unsigned, const Findings &) {});
	close_input(in);
	unlink(ps.pattern.c_str());
	CHECK(held.size() == 1 && held[0].f.whole == whole);
	CHECK(held[0].f.digests.empty() == !whole);
	if (!whole)
		return;
	std::string why;
	DigestPtr want = digest_open(why);
	if (size(e) > 0)
		digest_add(*want, reinterpret_cast<const unsigned char *>(image.data()) + at,
		           size(e));
	CHECK(held[0].f.digests == digest_hex(*want));
}

// The map of any table covers the image without a gap or a seam from byte 0
// on, each part's bytes in rows that name it; every problem is printed.
static void check_layout(const ImageHeader &h, uint64_t length, const MapStyle &style)
{
	std::vector<Problem> problems = find_problems(h, length);
	std::vector<Stretch> map = map_image(h, length);
	print_problems(stdout, problems);
	print_map(stdout, map, length, style, {});
	uint64_t at = 0, covered = 0;
	for (const Stretch &st : map) {
		CHECK(st.size > 0 && (st.offset == at || std::string(st.kind) == "past_end"));
		at = st.offset + st.size;
		if (std::string(st.kind) != "past_end")
			covered += st.size;
	}
	CHECK(length == UINT64_MAX ||
	      covered >= std::min<uint64_t>(length, header_offset + header_size));
	for (unsigned i = 0; i < walk_count(h); i++) {
		PartEntry e = part_entry(h, i);
		uint64_t in_rows = 0;
		for (const Stretch &st : map)
			if (std::find(st.parts.begin(), st.parts.end(), i) != st.parts.end())
				in_rows += st.size;
		CHECK(in_rows == size(e));
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
	if (len < 4)
		return 0;
	uint8_t mode = data[0], select = data[1], blank = data[2], more = data[3];
	std::string input(reinterpret_cast<const char *>(data + 4), len - 4);
	bool piped = mode & 16;
	// Zeros to 2 MiB: past what libblkid takes for a floppy, which it
	// probes for no nested tables, and past the naming windows.
	if (more & 2 && !piped)
		input.resize(2 << 20);
	for (size_t page = 0; page < 8; page++)
		if (blank & 1 << page && page * 4096 < input.size())
			memset(input.data() + page * 4096, 0,
			       std::min<size_t>(4096, input.size() - page * 4096));

	RunSettings s;
	s.verbose = mode & 3;
	s.save_parts = mode & 4;
	s.part = select == 0xff ? -1 : select % 70;
	bool to_files = mode & 8, sparse = mode & 32;
	s.identify = mode & 64;
	s.json = mode & 128;
	if (more & 1)
		s.digests = {"sha256"};
	s.jobs = more & 16 ? 2 : 1;
	std::string pattern = to_files ? out_dir + "/%d.img" : "-";

	ImageHeader ptable;
	ImageInput in;
	uint64_t sound = UINT64_MAX; // a damaged compressed input: what its checks cover
	open_input(input, piped, sparse, ptable, in);
	std::string image = in.decoder ? decoded(input, piped, sparse, sound) : input;
	if (image.size() > decoded_most) {
		close_input(in);
		return 0;
	}
	if (check_header(ptable)) {
		if (s.verbose > 1)
			print_header(stdout, ptable);
		report_parts(ptable, in, s, pattern, names_parts(s) ? namers : no_namers, {});
	}
	if (check_header(ptable) && more & 4)
		check_layout(ptable, in.decoder || piped ? image.size() : input_size(in),
		             {40u + (more >> 5) * 40u, bool(more & 8), bool(more & 16)});
	close_input(in);
	if (s.identify && s.part >= 0 && unsigned(s.part) < walk_count(ptable))
		check_kept_naming(image, part_entry(ptable, unsigned(s.part)), 1 + select * 61);
	if (!s.digests.empty() && s.part >= 0 && unsigned(s.part) < walk_count(ptable))
		check_digest(input, image, unsigned(s.part), piped, sparse, to_files);

	for (unsigned i = 0; to_files && i < max_parts; i++) {
		std::string name = expand_name(pattern.c_str(), int(i));
		std::string got = file_bytes(name);
		unlink(name.c_str());
		if (got.empty())
			continue;
		PartEntry e = part_entry(ptable, i);
		uint64_t at = uint64_t(start(e)) * 512;
		CHECK(s.save_parts && (s.part == -1 || s.part == int(i)) && i < walk_count(ptable));
		CHECK(at + got.size() <= image.size() && got.size() == size(e));
		CHECK(memcmp(got.data(), image.data() + at, got.size()) == 0);
		// Nothing a check failed on, or never made, is kept.
		CHECK(at + got.size() <= sound);
	}
	return 0;
}
