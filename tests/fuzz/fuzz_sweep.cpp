// A card layout taken from the input (overlaps, nesting, parts in the first
// 8 KiB, of no bytes, past the end, duplicates, any table order), its bytes
// from the input too, passed over from a file and from a pipe with the same
// settings: the same findings, messages and saved files from both.
#define main partpeek_main
#include "../../src/partpeek.cpp"
#undef main

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/mman.h>

// Stays on in release builds, unlike assert.
#define CHECK(c) ((c) ? (void)0 : (dprintf(2, "CHECK line %d\n", __LINE__), __builtin_trap()))

static std::string out_dir;
static NamerPtr namer;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (!freopen("/dev/null", "w", stdout))
		abort();
	stderr = fopen("/dev/null", "w");
	char d[] = "/dev/shm/partpeek-sweepXXXXXX";
	if (!mkdtemp(d))
		abort();
	out_dir = d;
	if (!(namer = namer_open()) || !digest_load({"sha256"}))
		abort();
	return 0;
}

static FILE *as_stream(const std::string &image, bool piped)
{
	int fds[2];
	if (!piped) {
		fds[0] = memfd_create("image", 0);
		if (fds[0] < 0 ||
		    write(fds[0], image.data(), image.size()) != ssize_t(image.size()) ||
		    lseek(fds[0], 0, SEEK_SET) != 0)
			abort();
		return fdopen(fds[0], "rb");
	}
	// The whole image fits in the pipe's buffer (see -max_len).
	if (pipe(fds) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0 ||
	    write(fds[1], image.data(), image.size()) != ssize_t(image.size()))
		abort();
	close(fds[1]);
	return fdopen(fds[0], "rb");
}

struct Run {
	std::vector<Held> held;
	std::map<std::string, std::string> files;
};

static Run pass(const std::string &image, bool piped, PassSettings s, const std::string &dir)
{
	ImageHeader h;
	ImageInput in{};
	Run r;
	std::filesystem::create_directory(dir);
	in.stream = as_stream(image, piped);
	CHECK(read_header(h, in) == 0 && check_header(h));
	s.pattern = dir + "/" + s.pattern;
	r.held = pass_over(h, in, s, true, [](unsigned, const Findings &) {});
	fclose(in.stream);
	for (const auto &f : std::filesystem::directory_iterator(dir)) {
		std::string bytes;
		FILE *fp = fopen(f.path().c_str(), "rb");
		char buf[4096];
		for (size_t n; fp && (n = fread(buf, 1, sizeof buf, fp)) > 0;)
			bytes.append(buf, n);
		if (fp)
			fclose(fp);
		r.files[f.path().filename()] = bytes;
	}
	std::filesystem::remove_all(dir);
	return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
	if (len < 2)
		return 0;
	uint8_t mode = data[0];
	unsigned n = 1 + data[1] % 8;
	if (len < 2 + 5 * n)
		return 0;
	std::string rest(reinterpret_cast<const char *>(data + 2 + 5 * n), len - 2 - 5 * n);
	std::string image(header_offset + header_size + rest.size(), '\0');
	for (size_t i = 0; i < header_offset && !rest.empty(); i++)
		image[i] = rest[i % rest.size()];
	image.replace(header_offset + header_size, rest.size(), rest);
	std::string block = "PHOENIX_CARD_IMG";
	block.resize(header_size);
	block[20] = char(n);
	for (unsigned i = 0; i < n; i++) {
		const uint8_t *e = data + 2 + 5 * i;
		uint32_t entry[4] = {uint32_t(e[0] % 64),
		                     uint32_t(e[1] | e[2] << 8 | e[3] << 16) >> (e[4] % 12), 0,
		                     usual_sig};
		for (unsigned k = 0; k < 16; k++)
			block[32 + 16 * i + k] = char(entry[k / 4] >> (8 * (k % 4)));
	}
	image.replace(header_offset, header_size, block);
	// A stream that opens with a header block is that block alone, read
	// as such on purpose; a file is read at the header's offset.
	if (image.compare(0, 16, block, 0, 16) == 0)
		image[0] = char(~image[0]);

	PassSettings s;
	s.save = mode & 1;
	s.pattern = mode & 2 ? "x%%" : "%d.img";
	s.hash = mode & 4;
	s.namer = mode & 8 ? namer.get() : nullptr;
	Run file = pass(image, false, s, out_dir + "/file");
	Run stream = pass(image, true, s, out_dir + "/pipe");
	CHECK(file.files == stream.files);
	CHECK(file.held.size() == stream.held.size());
	for (size_t k = 0; k < file.held.size(); k++) {
		const Held &a = file.held[k], &b = stream.held[k];
		CHECK(a.i == b.i && a.said == b.said);
		// A part only named is read whole from a stream, but not in place.
		CHECK((a.f.whole == b.f.whole || !(s.save || s.hash)) &&
		      a.f.digests == b.f.digests);
		CHECK(a.f.content == b.f.content);
	}
	return 0;
}
