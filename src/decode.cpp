// Compressed and archived images decoded through libarchive by a thread of
// their own, into a channel the run reads as a pipe.
#include "decode.hpp"

#include "copy.hpp"
#include "gzip_check.hpp"
#include "interrupt.hpp"
#include "lazy.hpp"
#include "wait_io.hpp"
#include "xz_decode.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#if ARCHIVE_VERSION_NUMBER < 3000000
#error "libarchive is loaded as libarchive.so.13"
#endif

// clang-format off
#define LIBARCHIVE(F) \
	F(archive_read_new) F(archive_read_free) F(archive_read_support_filter_xz) \
	F(archive_read_support_filter_lzma) F(archive_read_support_filter_gzip) \
	F(archive_read_support_filter_bzip2) F(archive_read_support_filter_zstd) \
	F(archive_read_support_filter_lz4) F(archive_read_support_format_raw) \
	F(archive_read_support_format_zip) F(archive_read_support_format_7zip) \
	F(archive_read_support_format_tar) F(archive_read_set_callback_data) \
	F(archive_read_set_read_callback) F(archive_read_set_seek_callback) \
	F(archive_read_set_skip_callback) F(archive_read_open1) F(archive_error_string) \
	F(archive_errno) F(archive_set_error) F(archive_read_next_header) \
	F(archive_read_data_block) F(archive_format) F(archive_filter_code) F(archive_filter_count) \
	F(archive_entry_size) F(archive_entry_size_is_set) F(archive_entry_is_encrypted) \
	F(archive_filter_bytes) F(archive_entry_sparse_count)
// clang-format on
LAZY_TABLE(Libarchive, libarchive, "libarchive.so.13", LIBARCHIVE)

// The table, once decode_open has loaded it.
static const Libarchive &lar() { return *libarchive(); }

// Where the compressed bytes come from: a file, read from its start as often
// as asked, or a stream, whose bytes taken before it was known what it holds
// are kept in head and given again first.
struct Source {
	int fd = -1;
	bool seekable = false;
	bool keeping = true; // a stream keeps what it gives, to give it again
	int read_errno = 0;  // a read of the input that failed
	uint64_t pos = 0;    // of the next byte of the compressed input
	std::string head;
	size_t head_at = 0;
	// libarchive's gzip reader checks nothing: the bytes read from the
	// start are checked here, unless a seek or skip broke their order.
	GzipCheckPtr gzip;
	bool gzip_lost = false;
	bool gzip_decodes = false; // the check is the decoder, and takes the bytes itself
	unsigned char buf[256 << 10];

	void rewind()
	{
		pos = 0, head_at = 0, read_errno = 0;
		gzip = gzip_check_open();
		gzip_lost = false;
	}
};

static void check_gzip(Source &s, const void *p, ssize_t n)
{
	if (s.gzip && !s.gzip_lost && !s.gzip_decodes)
		gzip_check_take(*s.gzip, static_cast<const unsigned char *>(p), size_t(n));
}

// The next bytes of the source into block: their count, 0 at its end, or
// -1 with read_errno set.
static ssize_t take(Source &s, const void **block)
{
	ssize_t r;

	if (s.head_at < s.head.size()) {
		*block = s.head.data() + s.head_at;
		r = ssize_t(s.head.size() - s.head_at);
		s.head_at = s.head.size();
		s.pos += uint64_t(r);
		check_gzip(s, *block, r);
		return r;
	}
	for (;;) {
		r = s.seekable ? pread(s.fd, s.buf, sizeof s.buf, off_t(s.pos))
		               : read(s.fd, s.buf, sizeof s.buf);
		if (r >= 0) {
			s.pos += uint64_t(r);
			*block = s.buf;
			if (s.keeping && !s.seekable)
				s.head.append(reinterpret_cast<char *>(s.buf), size_t(r)),
				    s.head_at = s.head.size();
			check_gzip(s, s.buf, r);
			return r;
		}
		pollfd p = {s.fd, POLLIN, 0};
		if (errno == EINTR || (errno == EAGAIN && poll(&p, 1, -1) >= 0))
			continue;
		s.read_errno = errno;
		return -1;
	}
}

static la_ssize_t read_source(archive *a, void *data, const void **block)
{
	Source &s = *static_cast<Source *>(data);
	ssize_t r = take(s, block);
	if (r < 0)
		lar().archive_set_error(a, s.read_errno, "%s", strerror(s.read_errno));
	return r;
}

static la_int64_t seek_source(archive *, void *data, la_int64_t off, int whence)
{
	Source &s = *static_cast<Source *>(data);
	struct stat st;
	la_int64_t base = whence == SEEK_SET      ? 0
	                  : whence == SEEK_CUR    ? la_int64_t(s.pos)
	                  : fstat(s.fd, &st) == 0 ? la_int64_t(st.st_size)
	                                          : -1;
	if (base < 0 || base + off < 0)
		return ARCHIVE_FATAL;
	s.gzip_lost |= uint64_t(base + off) != s.pos;
	s.pos = uint64_t(base + off);
	return la_int64_t(s.pos);
}

static la_int64_t skip_source(archive *, void *data, la_int64_t n)
{
	Source &s = *static_cast<Source *>(data);
	s.pos += uint64_t(n);
	s.gzip_lost |= n != 0;
	return n;
}

struct ArchiveDeleter {
	void operator()(archive *a) const { lar().archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Whether the entry being read holds a card image: its first bytes, kept in
// first as whole blocks, with the identifier at byte 7168.
static bool entry_is_image(archive *a, std::string &first)
{
	first.clear();
	while (first.size() < header_offset + header_size) {
		const void *p;
		size_t n;
		la_int64_t at;
		int r = lar().archive_read_data_block(a, &p, &n, &at);
		// A hole of a sparse entry over the header holds no identifier.
		if (r == ARCHIVE_EOF || r < ARCHIVE_WARN || at >= header_offset + header_size)
			return false;
		first.append(size_t(std::max<la_int64_t>(at - la_int64_t(first.size()), 0)), '\0');
		first.append(static_cast<const char *>(p), n);
	}
	ImageHeader h;
	memcpy(h.ptable, first.data() + header_offset, header_size);
	return check_header(h);
}

// Where libarchive failed on what the input holds, not for want of a format
// it knows (EILSEQ, its "file format" errno here) nor on a read of the input
// itself, why gets its text: the input is compressed, or archived, and
// cannot be decoded.
static void note_failure(archive *a, const Source &src, std::string &why)
{
	const char *text = lar().archive_error_string(a);
	if (text && src.read_errno == 0 && lar().archive_errno(a) != EILSEQ)
		why = std::string(text, strcspn(text, "\n"));
}

using Support = int (*)(archive *);

// Whether libarchive has the codec or container built in. Where it has not,
// the support call answers ARCHIVE_WARN and decodes by running a program:
// untrusted input must never start one, so such a codec is not used.
static bool built_in(Support support)
{
	ArchivePtr probe(lar().archive_read_new());
	return probe && support(probe.get()) == ARCHIVE_OK;
}

// The codecs and containers cards are shipped in, those libarchive has
// built in; the names of the others in missing.
static const std::vector<Support> &supported(std::string &missing)
{
	static std::string lacking;
	static const std::vector<Support> list = [] {
		const std::pair<Support, const char *> all[] = {
		    {lar().archive_read_support_filter_xz, "xz"},
		    {lar().archive_read_support_filter_lzma, "lzma"},
		    {lar().archive_read_support_filter_gzip, "gzip"},
		    {lar().archive_read_support_filter_bzip2, "bzip2"},
		    {lar().archive_read_support_filter_zstd, "zstd"},
		    {lar().archive_read_support_filter_lz4, "lz4"},
		    {lar().archive_read_support_format_raw, "raw"},
		    {lar().archive_read_support_format_zip, "zip"},
		    {lar().archive_read_support_format_7zip, "7z"},
		    {lar().archive_read_support_format_tar, "tar"}};
		std::vector<Support> have;
		for (auto [support, name] : all)
			if (built_in(support))
				have.push_back(support);
			else
				lacking += std::string(lacking.empty() ? "" : ", ") + name;
		return have;
	}();
	missing = lacking;
	return list;
}

// Reads the source from its start, with libarchive's containers or none.
// Any input opens, as a bare stream at least, unless it cannot be decoded.
static ArchivePtr open_archive(Source &src, bool containers, std::string &why)
{
	ArchivePtr a(lar().archive_read_new());
	std::string missing;

	src.rewind();
	if (!a)
		return nullptr;
	for (Support support : supported(missing))
		if (containers || (support != lar().archive_read_support_format_zip &&
		                   support != lar().archive_read_support_format_7zip &&
		                   support != lar().archive_read_support_format_tar))
			support(a.get());
	lar().archive_read_set_callback_data(a.get(), &src);
	lar().archive_read_set_read_callback(a.get(), read_source);
	if (src.seekable) {
		lar().archive_read_set_seek_callback(a.get(), seek_source);
		lar().archive_read_set_skip_callback(a.get(), skip_source);
	}
	if (lar().archive_read_open1(a.get()) != ARCHIVE_OK) {
		note_failure(a.get(), src, why);
		return nullptr;
	}
	return a;
}

// The next entry, if there is one.
static archive_entry *next_entry(archive *a, const Source &src, std::string &why)
{
	archive_entry *e;
	int r = lar().archive_read_next_header(a, &e);
	if (r == ARCHIVE_OK || r == ARCHIVE_WARN)
		return e;
	if (r != ARCHIVE_EOF)
		note_failure(a, src, why);
	return nullptr;
}

// The entry's size where its archive says it; -1 where not.
static la_int64_t entry_size(archive_entry *e)
{
	return lar().archive_entry_size_is_set(e) ? lar().archive_entry_size(e) : -1;
}

// The image in what the source holds: the whole of a bare compressed
// stream, or the first entry of an archive whose bytes are a card image.
// Returns the archive in that entry, having read first of it, or null, with
// the library's text in why where the input could not be decoded. Only the
// filters and containers cards are shipped in are tried: others run external
// programs or read files the input names.
static ArchivePtr find_image(Source &src, std::string &first, std::string &why, la_int64_t &size,
                             la_int64_t &stored_at)
{
	ArchivePtr a = open_archive(src, true, why);
	bool entries = false, encrypted = false;
	archive_entry *e;

	first.clear();
	while (a && (e = next_entry(a.get(), src, why))) {
		size = entry_size(e);
		// Where the entry's bytes would start if stored as they are: its
		// header read, nothing of its data yet.
		stored_at = lar().archive_entry_sparse_count(e) == 0
		                ? lar().archive_filter_bytes(a.get(), 0)
		                : -1;
		// Only an input without entries is read again.
		src.keeping = false;
		// Raw takes any input at all: it must have been compressed.
		if (lar().archive_format(a.get()) == ARCHIVE_FORMAT_RAW)
			return lar().archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_NONE
			           ? nullptr
			           : std::move(a);
		if (entry_is_image(a.get(), first))
			return a;
		entries = true;
		encrypted |= lar().archive_entry_is_encrypted(e) != 0;
	}
	// Passwords are not asked for: an encrypted image is not read.
	if (encrypted && why.empty())
		why = "encrypted entry: no password is asked for";
	// An image starts with blocks of zeros, which tar takes for the end of
	// an empty archive: compressed, it is a bare stream after all.
	if (!a || entries || lar().archive_format(a.get()) != ARCHIVE_FORMAT_TAR ||
	    lar().archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_NONE)
		return nullptr;
	a = open_archive(src, false, why);
	if (!a || !(e = next_entry(a.get(), src, why)))
		return nullptr;
	size = entry_size(e);
	return a;
}

struct Decoder {
	Source src;
	ArchivePtr archive;
	std::string first;         // the image's first bytes, read to find it
	int out = -1;              // the channel the image goes into
	la_int64_t size;           // the image's, where its archive says it; else -1
	la_int64_t stored_at = -1; // where its entry's bytes start, if stored
	std::thread thread;
	bool in_line = false; // no thread: the reader runs the feed where it would wait
	std::mutex lock;
	std::string failure;
	std::string notice;                   // what the checks found that spoils no byte
	bool checked = false;                 // the format has a check over every byte
	uint64_t verified = 0;                // decoded bytes whose checks have passed
	bool xz = false;                      // a bare xz stream, decoded with liblzma
	bool gz = false;                      // a bare gzip stream, decoded with zlib
	const unsigned char *gz_in = nullptr; // compressed bytes taken, not yet decoded
	size_t gz_n = 0;
	unsigned char gz_out[256 << 10];
	XzDecoderPtr xz_decoder;          // and its decoder, once started
	bool xz_alone = false;            // decoded again with no thread of liblzma's
	uint64_t skip = 0;                // decoded bytes given already, to pass over
	std::vector<uint64_t> block_ends; // of the xz file's blocks, where known
	// What the feed has yet to put into the channel: zeros, then bytes.
	uint64_t zeros = 0;
	const unsigned char *pending = nullptr;
	size_t pending_n = 0;
	uint64_t at = 0;    // image bytes decoded so far
	bool begun = false; // the first bytes are pending or given
	bool ended = false; // nothing more comes: the channel closes once all is out
};

// Sets why the image ended early, once.
static void fail(Decoder *d, const std::string &why)
{
	std::lock_guard<std::mutex> l(d->lock);
	if (d->failure.empty())
		d->failure = why;
}

// What the checks of the input say once the image has ended at byte at:
// a gzip member left unchecked, or one that failed, spoils what came;
// otherwise every byte has passed the checks the format has.
static void settle(Decoder *d, uint64_t at)
{
	// A gzip member goes on past the entry, to the archive's end: its
	// entries are passed over to reach the member's check.
	if (d->archive && !d->gz && d->src.gzip && !d->src.gzip_lost &&
	    !gzip_check_verdict(*d->src.gzip).between) {
		archive_entry *e;
		int r;
		while ((r = lar().archive_read_next_header(d->archive.get(), &e)) == ARCHIVE_OK ||
		       r == ARCHIVE_WARN)
			pass_on_interrupts();
		const char *why = lar().archive_error_string(d->archive.get());
		if (r != ARCHIVE_EOF)
			fail(d, why ? why : "damaged archive");
	}
	GzipVerdict g = d->src.gzip && !d->src.gzip_lost ? gzip_check_verdict(*d->src.gzip)
	                                                 : GzipVerdict{false, 0, true, false, ""};
	if (!g.failure.empty())
		fail(d, g.failure);
	else if (g.gzip && !g.between)
		fail(d, "gzip: unexpected end of input");
	std::lock_guard<std::mutex> l(d->lock);
	if (g.trailing)
		d->notice = "gzip: trailing garbage ignored";
	if (d->failure.empty())
		d->verified = at;
}

// As blocks are decoded, the bytes of the gzip members whose checks have
// passed are known sound; in an archive, where they map to no place in the
// image, only the end tells.
static void follow_checks(Decoder *d)
{
	if (!d->src.gzip || d->src.gzip_lost ||
	    lar().archive_format(d->archive.get()) != ARCHIVE_FORMAT_RAW)
		return;
	GzipVerdict g = gzip_check_verdict(*d->src.gzip);
	if (!g.failure.empty())
		fail(d, g.failure);
	// Members whose checks passed are sound whatever follows them.
	std::lock_guard<std::mutex> l(d->lock);
	d->verified = std::max(d->verified, g.verified);
}

// libarchive's text for a failure, or where it has none (a gzip stream cut
// inside a member's trailer) what the input's own checks say.
static std::string library_failure(Decoder *d)
{
	const char *text = lar().archive_error_string(d->archive.get());
	// Some of libarchive's texts end in a line feed, which is no part of
	// what they say.
	if (text && *text)
		return std::string(text, strcspn(text, "\n"));
	if (d->src.gzip && !d->src.gzip_lost) {
		GzipVerdict g = gzip_check_verdict(*d->src.gzip);
		if (g.gzip && !g.between)
			return "gzip: unexpected end of input";
	}
	int err = lar().archive_errno(d->archive.get());
	return err ? strerror(err) : "unexpected end of input";
}

// The magic numbers of the bare streams decoded without libarchive.
static bool is_xz(const std::string &start)
{
	return start.compare(0, 6,
	                     std::string("\xfd"
	                                 "7zXZ\0",
	                                 6)) == 0;
}

// gzip's magic, deflate, and no flag gzip does not define, as libarchive
// asks before it takes a stream for gzip.
static bool is_gzip(const std::string &start)
{
	return start.size() >= 4 && start.compare(0, 3, "\x1f\x8b\x08") == 0 &&
	       (start[3] & 0xe0) == 0;
}

// A bare xz stream is decoded with liblzma, on every core, and known sound
// block by block, from a file whose index tells where blocks end: known by
// libarchive's word, or by its magic where libarchive could read nothing
// of it (a short stream cut short). libarchive gives nothing of a block it
// could not fill, so such a gzip stream is decoded with zlib, by the check
// that reads it anyway, every byte it decodes. Only where its source can be
// read again from its start: a pipe from the bytes kept.
static void choose_own(Decoder &d, const std::string &start)
{
	archive *a = d.archive.get();
	int code = ARCHIVE_FILTER_NONE;
	if (a && lar().archive_format(a) == ARCHIVE_FORMAT_RAW &&
	    lar().archive_filter_count(a) == 2)
		code = lar().archive_filter_code(a, 0);
	else if (!a)
		code = is_xz(start)     ? ARCHIVE_FILTER_XZ
		       : is_gzip(start) ? ARCHIVE_FILTER_GZIP
		                        : ARCHIVE_FILTER_NONE;
	bool again = d.src.seekable || d.src.pos == d.src.head.size();
	d.xz = code == ARCHIVE_FILTER_XZ && again && xz_load();
	d.gz = code == ARCHIVE_FILTER_GZIP && !a && again && d.src.gzip;
	d.src.gzip_decodes = d.gz;
	struct stat st;
	if (d.xz && d.src.seekable && d.block_ends.empty() && fstat(d.src.fd, &st) == 0)
		d.block_ends = xz_block_ends(d.src.fd, uint64_t(st.st_size));
}

// The input's first bytes, where its formats' headers are.
static std::string first_bytes(const Source &src)
{
	if (!src.seekable)
		return src.head.substr(0, 4096);
	std::string start(4096, '\0');
	ssize_t n = pread(src.fd, start.data(), start.size(), 0);
	start.resize(size_t(std::max<ssize_t>(n, 0)));
	return start;
}

static uint32_t le32_at(const std::string &s, size_t at)
{
	return get_le32(reinterpret_cast<const unsigned char *>(s.data()) + at);
}

// The header flags of the first zstd or lz4 frame, past skippable frames:
// its frame header descriptor or FLG byte; -1 where there is none, or the
// frame is of another kind (an lz4 legacy frame).
static int frame_flags(const std::string &start, uint32_t magic)
{
	size_t at = 0;
	while (at + 8 <= start.size() && (le32_at(start, at) & 0xfffffff0) == 0x184d2a50)
		at += 8 + size_t(le32_at(start, at + 4));
	if (at + 5 > start.size() || le32_at(start, at) != magic)
		return -1;
	return static_cast<unsigned char>(start[at + 4]);
}

// Whether an xz stream's header names a check of its blocks.
static bool xz_checks(const std::string &start)
{
	return is_xz(start) && start.size() >= 8 && (start[7] & 0x0f) != 0;
}

// Whether the input's format checks every byte it decodes to: gzip and
// bzip2 always, zip and 7z by their entries' CRCs, xz, zstd and lz4 where
// the header of their first stream or frame says a check follows; lzma and
// a plain tar never. Only the outermost filter's header is at hand.
static bool checks_every_byte(archive *a, const std::string &start)
{
	int format = lar().archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
	if (format == ARCHIVE_FORMAT_ZIP || format == ARCHIVE_FORMAT_7ZIP)
		return true;
	int outer = lar().archive_filter_count(a) - 2;
	for (int i = 0; i <= outer; i++) {
		int code = lar().archive_filter_code(a, i);
		if (code == ARCHIVE_FILTER_GZIP || code == ARCHIVE_FILTER_BZIP2)
			return true;
		if (i != outer)
			continue;
		if (code == ARCHIVE_FILTER_XZ && xz_checks(start))
			return true;
		int zstd = frame_flags(start, 0xfd2fb528), lz4 = frame_flags(start, 0x184d2204);
		if (code == ARCHIVE_FILTER_ZSTD && zstd >= 0 && zstd & 0x04) // content checksum
			return true;
		if (code == ARCHIVE_FILTER_LZ4 && lz4 >= 0 &&
		    lz4 & 0x14) // content or block checksums
			return true;
	}
	return false;
}

// Starts liblzma on the stream from its start, on threads where asked.
static bool start_xz(Decoder *d, bool threads)
{
	std::string why;
	d->src.rewind();
	if (!(d->xz_decoder = xz_open(threads, why))) {
		fail(d, why);
		d->ended = true;
	}
	return d->xz_decoder != nullptr;
}

// The next decoded bytes of a bare xz stream, pending for the channel.
// liblzma fails the stream where one of its threads cannot be had, saying
// it has no memory: from a file, or before anything came out, the stream
// is decoded again in this thread, the bytes given already passed over.
static void produce_xz(Decoder *d)
{
	if (!d->xz_decoder && !start_xz(d, !d->in_line))
		return;
	XzIo io{[d](const void **p) {
		        ssize_t n = take(d->src, p);
		        return n < 0 ? -ssize_t(d->src.read_errno) : n;
	        },
	        [d](uint64_t sound) {
		        std::lock_guard<std::mutex> l(d->lock);
		        d->verified = std::max(d->verified, sound);
	        }};
	std::string why;
	int r = xz_next(*d->xz_decoder, io, d->block_ends, d->pending, d->pending_n, why);
	if (r < 0 && why == strerror(ENOMEM) && !d->xz_alone && (d->src.seekable || d->at == 0)) {
		d->xz_alone = true;
		d->skip = d->at;
		d->at = 0;
		if (start_xz(d, false))
			produce_xz(d);
		return;
	}
	if (r < 0)
		fail(d, why);
	d->ended = r <= 0;
	size_t skipped = size_t(std::min<uint64_t>(d->skip, d->pending_n));
	d->skip -= skipped;
	d->pending += skipped, d->pending_n -= skipped;
	d->at += skipped + d->pending_n;
}

// The next decoded bytes of a bare gzip stream, pending for the channel, as
// zlib gives them: up to where the input ends or its damage begins.
static void produce_gz(Decoder *d)
{
	GzipCheck &g = *d->src.gzip;
	while (!gzip_check_ended(g)) {
		if (d->gz_n == 0) {
			const void *p;
			ssize_t r = take(d->src, &p);
			if (r < 0) {
				fail(d, strerror(d->src.read_errno));
				d->ended = true;
				return;
			}
			if (r == 0)
				break;
			d->gz_in = static_cast<const unsigned char *>(p), d->gz_n = size_t(r);
		}
		size_t n = gzip_check_decode(g, d->gz_in, d->gz_n, d->gz_out, sizeof d->gz_out);
		{
			std::lock_guard<std::mutex> l(d->lock);
			d->verified = std::max(d->verified, gzip_check_verdict(g).verified);
		}
		if (n > 0) {
			d->pending = d->gz_out, d->pending_n = n;
			d->at += n;
			return;
		}
	}
	settle(d, d->at);
	d->ended = true;
}

// The next piece of the image, pending for the channel: its first bytes,
// read to find it, then each block libarchive decodes, holes of a sparse
// entry as zeros, a hole at its end too. A check that fails (a zip entry's
// CRC comes as ARCHIVE_WARN) ends the image there.
static void produce(Decoder *d)
{
	if (!d->begun) {
		d->begun = true;
		if (!d->xz && !d->gz) {
			d->pending = reinterpret_cast<const unsigned char *>(d->first.data());
			d->pending_n = d->first.size();
			d->at = d->first.size();
			return;
		}
	}
	if (d->xz) {
		produce_xz(d);
		return;
	}
	if (d->gz) {
		produce_gz(d);
		return;
	}
	const void *p = nullptr;
	size_t n = 0;
	la_int64_t off = la_int64_t(d->at);
	int r = lar().archive_read_data_block(d->archive.get(), &p, &n, &off);
	if (r != ARCHIVE_EOF && r != ARCHIVE_OK) {
		follow_checks(d);
		fail(d, library_failure(d));
		d->ended = true;
		return;
	}
	follow_checks(d);
	// A sparse tar entry may end in a hole, given as nothing: zeros up to
	// its size. Any other entry that ends short of its size is cut (a zip
	// checks its size only modulo 4 GiB).
	bool tar = (lar().archive_format(d->archive.get()) & ARCHIVE_FORMAT_BASE_MASK) ==
	           ARCHIVE_FORMAT_TAR;
	if (r == ARCHIVE_EOF && !tar && d->size > la_int64_t(d->at)) {
		fail(d, "entry shorter than its size says");
		d->ended = true;
		return;
	}
	if (r == ARCHIVE_EOF)
		off = std::max(d->size, la_int64_t(d->at)), n = 0;
	d->zeros = uint64_t(off) > d->at ? uint64_t(off) - d->at : 0;
	d->pending = static_cast<const unsigned char *>(p), d->pending_n = n;
	d->at += d->zeros + n;
	if (r == ARCHIVE_EOF) {
		settle(d, d->at);
		d->ended = true;
	}
}

// Puts what is pending into the channel: all of it from a thread of its
// own, as much as the channel takes now in line. Returns 0, EAGAIN where
// the channel is full, or the errno of a write that failed.
static int put_pending(Decoder *d)
{
	static const unsigned char zeros[64 << 10] = {};
	while (d->zeros || d->pending_n) {
		const unsigned char *p = d->zeros ? zeros : d->pending;
		size_t n =
		    d->zeros ? size_t(std::min<uint64_t>(d->zeros, sizeof zeros)) : d->pending_n;
		if (!d->in_line) {
			if (int err = write_all(d->out, p, n))
				return err;
		} else {
			ssize_t w = write(d->out, p, n);
			if (w < 0 && errno != EINTR)
				return errno;
			n = size_t(std::max<ssize_t>(w, 0));
		}
		if (d->zeros)
			d->zeros -= n;
		else
			d->pending += n, d->pending_n -= n;
	}
	return 0;
}

// Feeds the channel until it is full (in line) or the image has ended, when
// it is closed. A reader gone, as at a second pass or the end of the run,
// stops it. Returns whether more is to come.
static bool feed_on(Decoder *d)
{
	while (d->out >= 0) {
		if (!d->in_line)
			pass_on_interrupts();
		int err = put_pending(d);
		if (err == EAGAIN && d->in_line)
			return true;
		if (err && err != EPIPE)
			fail(d, strerror(err));
		if (err || (d->ended && !d->zeros && !d->pending_n)) {
			close(d->out);
			d->out = -1;
			return false;
		}
		produce(d);
	}
	return false;
}

// The channel the decoded image goes through, made before the run is
// confined (no socket can be made after). A stream socket rather than a
// pipe: the stream path reads both alike, but a pipe's writer spins on the
// pipe's lock while the reader copies out of it, and the same run took a
// tenth more CPU and up to a tenth more time (bench/decode_bench.py, zstd).
static int channel[2] = {-1, -1}, channel_err;

static void make_channel()
{
	int size = 4 << 20;
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
		channel_err = errno;
		return;
	}
	// Asked for, and cut to what the system allows.
	setsockopt(channel[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	setsockopt(channel[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The input's stream becomes the channel's reading end; the compressed
// bytes are read from the input's own descriptor. Returns the channel's
// writing end, or -1 with errno set.
static int take_channel(ImageInput &in)
{
	FILE *f = channel[0] < 0 ? nullptr : fdopen(channel[0], "rb");
	if (!f) {
		errno = channel[0] < 0 ? channel_err : errno;
		return -1;
	}
	in.stream = f;
	in.pos = 0;
	return channel[1];
}

// Starts the thread that feeds the channel, from the image's start. Where
// none can be had, the reader runs the feed itself, in line, where its reads
// would wait: neither end of the channel then blocks, and liblzma decodes
// with no thread of its own either.
static void start_feed(Decoder &d, ImageInput &in)
{
	d.zeros = 0, d.pending_n = 0, d.at = 0;
	d.begun = d.ended = d.in_line = d.xz_alone = false;
	d.skip = 0;
	d.xz_decoder.reset();
	d.gz_n = 0;
	if (d.gz)
		d.src.rewind(); // the check decodes from the first byte
	try {
		d.thread = quiet_thread([&d] {
			while (feed_on(&d))
				;
		});
		return;
	} catch (const std::system_error &) {
	}
	d.in_line = true;
	int reader = fileno(in.stream);
	fcntl(d.out, F_SETFL, fcntl(d.out, F_GETFL) | O_NONBLOCK);
	fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
	set_pump(reader, [&d] { feed_on(&d); });
}

// Stops a feed: its thread, woken with EPIPE by the channel's reader gone,
// or its channel, where it runs in line.
static void stop_feed(Decoder &d)
{
	if (d.thread.joinable())
		d.thread.join();
	if (d.in_line && d.out >= 0)
		close(d.out);
	d.out = -1;
}

// Names in archives are converted from these to the C library's charset:
// converters held open stay loaded, where they could not be read later.
// They are closed at exit, after every archive that used them.
struct HeldConversions {
	std::vector<iconv_t> held;
	~HeldConversions()
	{
		for (iconv_t c : held)
			iconv_close(c);
	}
};

static void hold_conversions()
{
	static HeldConversions conversions;
	if (!conversions.held.empty())
		return;
	for (const char *from : {"UTF-8", "UTF-16LE", "UTF-16BE", "CP437"}) {
		iconv_t c = iconv_open(nl_langinfo(CODESET), from);
		if (c != iconv_t(-1))
			conversions.held.push_back(c);
	}
}

bool decode_load()
{
	if (!libarchive())
		return false;
	std::string missing;
	supported(missing);
	gzip_check_open(); // loads zlib
	xz_load();
	hold_conversions();
	make_channel();
	return true;
}

int decode_open(ImageInput &in, ImageHeader &h)
{
	if (!libarchive())
		return -1;
	auto d = std::make_unique<Decoder>();
	d->src.fd = fileno(in.stream);
	d->src.seekable = in.reach == Reach::by_offset;
	d->src.head = in.head;
	d->archive = find_image(d->src, d->first, d->failure, d->size, d->stored_at);
	std::string start = first_bytes(d->src);
	choose_own(*d, start);
	bool own = d->xz || d->gz;
	if (!d->archive && own)
		d->failure.clear(); // its own decoder tells what is wrong with it
	// A compressed input that cannot be decoded is an image cut before its
	// header: an empty stream that tells why.
	std::string missing;
	supported(missing);
	if (!d->archive && !own && d->failure.empty() && !missing.empty())
		d->failure =
		    "libarchive here decodes " + missing + " only by running a program: not used";
	if (!d->archive && !own && d->failure.empty())
		return -1;
	if ((d->out = take_channel(in)) < 0)
		return errno;
	d->checked =
	    d->archive ? checks_every_byte(d->archive.get(), start) : d->gz || xz_checks(start);
	d->src.keeping = false;
	if (d->src.head_at == d->src.head.size() && !own)
		d->src.head = std::string(), d->src.head_at = 0; // given, and not needed again
	if (d->archive || own)
		start_feed(*d, in);
	else
		close(d->out);
	// Writing onto the compressed file is as refused as onto the image.
	ImageInput was = in;
	if (int err = read_header(h, in)) {
		std::lock_guard<std::mutex> l(d->lock);
		d->failure = strerror(err);
	}
	in.is_file = was.is_file, in.dev = was.dev, in.ino = was.ino;
	in.decoder = d.release();
	return 0;
}

bool decode_checked(const ImageInput &in)
{
	Decoder *d = in.decoder;
	return !d || (d->checked && !(d->xz_decoder && xz_unchecked(*d->xz_decoder)));
}

std::string decode_failure(const ImageInput &in)
{
	if (!in.decoder)
		return {};
	std::lock_guard<std::mutex> l(in.decoder->lock);
	return in.decoder->failure;
}

uint64_t decode_finish(ImageInput &in, std::string &why, std::string &notice)
{
	Decoder *d = in.decoder;
	why.clear();
	notice.clear();
	if (!d)
		return UINT64_MAX;
	std::vector<char> buf(64 << 10); // the feed's own are in use
	while (read_some(fileno(in.stream), buf.data(), buf.size()) > 0)
		;
	stop_feed(*d);
	std::lock_guard<std::mutex> l(d->lock);
	why = d->failure;
	notice = d->notice;
	return why.empty() ? UINT64_MAX : d->verified;
}

uint64_t decode_verified(const ImageInput &in)
{
	if (!in.decoder)
		return 0;
	std::lock_guard<std::mutex> l(in.decoder->lock);
	return in.decoder->verified;
}

int decode_xz_file(const ImageInput &in)
{
	Decoder *d = in.decoder;
	return d && d->xz && d->src.seekable ? d->src.fd : -1;
}

int decode_gzip_file(const ImageInput &in)
{
	Decoder *d = in.decoder;
	archive *a = d ? d->archive.get() : nullptr;
	bool gzip = d && (d->gz || (a && lar().archive_format(a) == ARCHIVE_FORMAT_RAW &&
	                            lar().archive_filter_count(a) == 2 &&
	                            lar().archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP));
	return gzip && d->src.seekable ? d->src.fd : -1;
}

int64_t decode_stored_at(ImageInput &in, int &fd, uint64_t &size, bool &deflated, std::string &why)
{
	Decoder *d = in.decoder;
	archive *a = d ? d->archive.get() : nullptr;
	int format = a ? lar().archive_format(a) & ARCHIVE_FORMAT_BASE_MASK : 0;
	struct stat st;
	if ((format != ARCHIVE_FORMAT_ZIP && format != ARCHIVE_FORMAT_TAR) || !d->src.seekable ||
	    d->stored_at < 0 || d->size < 0 || lar().archive_filter_count(a) != 1 ||
	    d->first.size() < header_offset + header_size || fstat(d->src.fd, &st) != 0 ||
	    uint64_t(st.st_size) < uint64_t(d->stored_at))
		return -1;
	fd = d->src.fd;
	// The library's answer is checked: the image's first bytes are there,
	// or, in a zip, the deflate data they are decoded from (the caller's to
	// check).
	std::string there(header_offset + header_size, '\0');
	ssize_t n = pread(d->src.fd, there.data(), there.size(), off_t(d->stored_at));
	deflated = n != ssize_t(there.size()) || d->first.compare(0, there.size(), there) != 0;
	if (deflated && format != ARCHIVE_FORMAT_ZIP)
		return -1;
	// A cut archive holds only the bytes there are.
	size = deflated
	           ? uint64_t(d->size)
	           : std::min(uint64_t(d->size), uint64_t(st.st_size) - uint64_t(d->stored_at));
	// A zip entry is read through the library once, which checks its CRC-32
	// and its size: then its bytes are those where it lies.
	std::string notice;
	if (format == ARCHIVE_FORMAT_ZIP && !deflated)
		decode_finish(in, why, notice);
	return d->stored_at;
}

std::string decode_check(ImageInput &in)
{
	std::string why, notice;
	decode_finish(in, why, notice);
	return why;
}

std::string decode_first(const ImageInput &in)
{
	return in.decoder ? in.decoder->first : std::string();
}

int decode_zstd_file(const ImageInput &in)
{
	Decoder *d = in.decoder;
	archive *a = d ? d->archive.get() : nullptr;
	return a && d->src.seekable && lar().archive_format(a) == ARCHIVE_FORMAT_RAW &&
	               lar().archive_filter_count(a) == 2 &&
	               lar().archive_filter_code(a, 0) == ARCHIVE_FILTER_ZSTD
	           ? d->src.fd
	           : -1;
}

void decode_end(ImageInput &in)
{
	if (!in.decoder)
		return;
	// A feed blocked on a full channel is woken with EPIPE: stopping it
	// needs no descriptor that might not be had.
	shutdown(fileno(in.stream), SHUT_RDWR);
	stop_feed(*in.decoder);
	set_pump(-1, nullptr);
	delete in.decoder;
	in.decoder = nullptr;
}
