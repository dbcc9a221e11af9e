// Destination names, and saving a part to its file or standard output.
#include "part_save.hpp"

#include "copy.hpp"
#include "decode.hpp"
#include "destinations.hpp"
#include "interrupt.hpp"
#include "progress.hpp"
#include "stdout_stream.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char msg_range[] = "ERROR: Part index out of range\n";
static const char msg_same[] = "ERROR: Destination is the input image\n";
static const char msg_short[] = "ERROR: Part runs past the end of the image\n";

std::string resolve_pattern(const char *text, int part)
{
	if (strchr(text, '%'))
		return text;
	std::string dir = *text ? text : "./";
	if (dir.back() == '/' || part == -1)
		return dir + "/%d.img";
	return dir;
}

// Widths and precisions are capped so that a name stays a sane length.
static bool take_number(const char *&p)
{
	for (unsigned v = 0; isdigit(static_cast<unsigned char>(*p)); p++)
		if ((v = v * 10 + unsigned(*p - '0')) > 4096)
			return false;
	return true;
}

bool pattern_is_safe(const char *p)
{
	int conversions = 0;

	for (; *p; p++) {
		if (*p != '%')
			continue;
		if (*++p == '%')
			continue;
		if (conversions++)
			return false;
		while (*p && strchr("-+ #0", *p))
			p++;
		if (!take_number(p))
			return false;
		if (*p == '.' && !take_number(++p))
			return false;
		if (!*p || !strchr("diouxX", *p))
			return false;
	}
	return true;
}

std::string expand_name(const char *pattern, int index)
{
	int n = snprintf(nullptr, 0, pattern, index);
	if (n < 0)
		return {};
	std::string name(size_t(n), '\0');
	snprintf(name.data(), name.size() + 1, pattern, index);
	return name;
}

bool names_stdout(const char *pattern, int part)
{
	for (unsigned i = 0; i < max_parts; i++)
		if (selected(part, i) && expand_name(pattern, int(i)) == "-")
			return true;
	return false;
}

void report_part_error(const ImageInput &in, int err)
{
	if (err == decode_broken && in.verdict_later)
		return;
	if (err == copy_short)
		say(msg_short);
	else if (err == decode_broken)
		say((printable(decode_failure(in)) + "\n").c_str());
	else
		say_error(err);
}

// A decoded image that ends early was cut by the decoder, not by its end.
static int cut(const ImageInput &in, int err)
{
	return err == copy_short && !decode_failure(in).empty() ? decode_broken : err;
}

// A part behind the position of a stream cannot be had: its bytes went by.
static int behind(const ImageInput &in, uint64_t at) { return at < in.pos ? ESPIPE : 0; }

// The first bytes of a stream, which the header's read took, are kept: a
// part that starts among them is given them from there (to out and tap,
// where given), and at and len move past them. Returns 0, or the errno of
// a write that failed.
static int give_head(const ImageInput &in, uint64_t &at, uint64_t &len, Sink *out, Tap *tap)
{
	if (in.reach != Reach::forward || at >= in.head.size() || len == 0)
		return 0;
	size_t n = size_t(std::min<uint64_t>(len, in.head.size() - at));
	auto *p = reinterpret_cast<const unsigned char *>(in.head.data()) + at;
	at += n, len -= n;
	if (tap && !tap->err)
		tap->take(p, n), tap->shown += n;
	if (!out)
		return 0;
	out->pos += n;
	return write_all(out->fd, p, n);
}

struct Destination {
	Sink sink;
	bool created; // a regular file this run created or emptied
};

static bool same_file(const struct stat &st, const ImageInput &in)
{
	return in.is_file && st.st_dev == in.dev && st.st_ino == in.ino;
}

bool refuse_stdout(const ImageInput &in)
{
	struct stat st;
	if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || !same_file(st, in))
		return false;
	say(msg_same);
	return true;
}

// A hole may stand only where the destination holds no bytes of its own: in
// a regular file this run created or emptied, and past the end a regular
// standard output had when the part began. Anywhere else (a device, a pipe,
// old bytes, an appending descriptor) zeros are written.
static Destination destination(int fd, bool opened)
{
	struct stat st;
	Destination d = {{fd, 0, no_holes, 4096, 0}, false};

	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return d;
	d.sink.block = std::clamp<size_t>(size_t(st.st_blksize), 4096, 64 << 10);
	d.created = opened;
	if (opened) {
		d.sink.hole_from = 0;
		return d;
	}
	int flags = fcntl(fd, F_GETFL);
	off_t at = lseek(fd, 0, SEEK_CUR);
	if (flags < 0 || (flags & O_APPEND) || at < 0)
		return d;
	d.sink.pos = uint64_t(at);
	d.sink.hole_from = std::max(uint64_t(st.st_size), d.sink.pos);
	return d;
}

// Opens (creates or empties) the destination, but never the input itself.
// Returns 0, or -1 after a message.
static int open_destination(const std::string &name, const ImageInput &in, Destination &d)
{
	struct stat st;
	int fd = STDOUT_FILENO;

	if (name == "-" ? fstat(fd, &st) == 0 && same_file(st, in)
	                : stat(name.c_str(), &st) == 0 && same_file(st, in)) {
		say(msg_same);
		return -1;
	}
	if (name == "-") {
		// Part bytes bypass stdio: the listing already printed goes first.
		fflush(report_stream());
		d = destination(fd, false);
		return 0;
	}
	bool created;
	if ((fd = destination_take(name, created)) < 0) {
		report_part_error(in, errno);
		return -1;
	}
	d = destination(fd, created);
	return 0;
}

// Files are read at the part's position; a whole image in a pipe is read on
// to it, so a part behind the stream's position cannot be had, but from a
// compressed file decoded again.
static int copy_part(ImageInput &in, uint64_t at, uint64_t len, Sink &out, Tap *tap)
{
	int fd = fileno(in.stream);

	if (len == 0) // no byte to have, wherever it lies: as from a file
		return 0;
	if (in.reach == Reach::none)
		return ESPIPE;
	if (int err = give_head(in, at, len, &out, tap))
		return err;
	if (len == 0)
		return 0;
	if (in.reach == Reach::forward)
		if (int err = behind(in, at))
			return err;
	if (in.reach == Reach::by_offset) {
		if (at + len > input_size(in))
			return copy_short;
		return copy_at(fd, at, len, out, tap);
	}
	if (int err = copy_on(fd, at - in.pos, nullptr, in.pos))
		return cut(in, err);
	return cut(in, copy_on(fd, len, &out, in.pos, tap));
}

int save_part(const ImageHeader &header, int index, const char *pattern, ImageInput &input,
              Tap *tap)
{
	std::string name = expand_name(pattern, index);
	Destination d;

	if (index < 0 || index >= int(walk_count(header))) {
		say(msg_range);
		return -1;
	}
	PartEntry e = part_entry(header, unsigned(index));
	if (open_destination(name, input, d) != 0)
		return -1;
	if (d.created)
		guard_also(d.sink.fd);
	int err = errno_of([&] { return copy_part(input, part_at(e), size(e), d.sink, tap); });
	// A part that failed must not look like a part that was saved.
	if (err && d.created)
		(void)!ftruncate(d.sink.fd, 0);
	if (d.created)
		guard_drop(d.sink.fd);
	if (d.sink.fd != STDOUT_FILENO)
		if (int c = destination_done(d.sink.fd); c && !err)
			err = c;
	if (err) {
		report_part_error(input, err);
		if (d.sink.fd == STDOUT_FILENO)
			report_error_told(err);
		return -1;
	}
	return 0;
}

uint64_t image_length(ImageInput &in)
{
	if (in.reach == Reach::by_offset)
		return input_size(in);
	if (in.reach == Reach::none)
		return UINT64_MAX;
	int err = copy_on(fileno(in.stream), UINT64_MAX - in.pos, nullptr, in.pos);
	return err == copy_short ? in.pos : UINT64_MAX;
}

void empty_saved(int index, const char *pattern, const ImageInput &in)
{
	std::string name = expand_name(pattern, index);
	if (name != "-")
		destination_empty(name, in);
}

std::vector<Shared> save_shared(const ImageHeader &header, const std::vector<unsigned> &parts,
                                const char *pattern, ImageInput &in, const std::vector<Tap *> &taps,
                                const std::vector<SharedSave> &saving,
                                const std::vector<std::string *> &said)
{
	std::vector<Shared> result(parts.size(), Shared{0, false});
	std::vector<Destination> dest(parts.size(), Destination{{-1, 0, no_holes, 4096, 0}, false});
	std::vector<Share> shares;
	uint64_t at = UINT64_MAX, end = 0;

	for (size_t k = 0; k < parts.size(); k++) {
		PartEntry e = part_entry(header, parts[k]);
		at = std::min(at, part_at(e));
		end = std::max(end, part_end(e));
		hold_messages(said[k]);
		if (saving[k] == SharedSave::yes &&
		    open_destination(expand_name(pattern, int(parts[k])), in, dest[k]) != 0)
			result[k].failed = true; // told; its bytes still go to its tap
		if (dest[k].created)
			guard_also(dest[k].sink.fd);
	}
	// What the header's read kept is given to each part first; the shared
	// read goes on from there.
	uint64_t base = in.reach == Reach::forward ? std::max<uint64_t>(at, in.head.size()) : at;
	for (size_t k = 0; k < parts.size(); k++) {
		PartEntry e = part_entry(header, parts[k]);
		uint64_t own = part_at(e), len = size(e);
		Sink *sink = dest[k].sink.fd >= 0 ? &dest[k].sink : nullptr;
		int given = give_head(in, own, len, sink, taps[k]);
		uint64_t from = std::max(own, base) - base;
		shares.push_back({from, from + len, sink, taps[k], given, len == 0 && !given});
	}
	at = base;
	// Before the shared read, a failure is every part's; after it, a part
	// given all its bytes is whole whatever befell the others.
	int fd = fileno(in.stream), err = in.reach == Reach::forward ? behind(in, at) : ESPIPE;
	if (!err && in.pos < at)
		err = copy_on(fd, at - in.pos, nullptr, in.pos);
	if (!err && end > at)
		err = errno_of([&] { return copy_shared(fd, end - at, shares, in.pos); });
	for (size_t k = 0; k < parts.size(); k++) {
		int own = shares[k].err ? shares[k].err : shares[k].whole ? 0 : err;
		// A part of no bytes is whole wherever the stream ended, as from a file.
		int e = size(part_entry(header, parts[k])) == 0 ? 0 : cut(in, own);
		if (e && dest[k].created)
			(void)!ftruncate(dest[k].sink.fd, 0);
		if (dest[k].sink.fd >= 0)
			if (int c = destination_done(dest[k].sink.fd); c && !e)
				e = c;
		hold_messages(said[k]);
		if (e && (dest[k].sink.fd >= 0 || saving[k] == SharedSave::tell_only)) {
			report_part_error(in, e);
			result[k].failed = true;
		}
		result[k].err = e;
	}
	hold_messages(nullptr);
	guard_none();
	return result;
}

int pass_part(const ImageHeader &header, int index, ImageInput &in, Tap &tap)
{
	PartEntry e = part_entry(header, unsigned(index));
	uint64_t at = part_at(e), end = part_end(e), from = at + tap.shown;
	int fd = fileno(in.stream);

	if (tap.err || from == end)
		return tap.err;
	if (in.reach == Reach::by_offset)
		return end > input_size(in) ? copy_short : show_at(fd, from, end - from, tap);
	if (in.reach != Reach::forward)
		return ESPIPE;
	uint64_t left = end - from;
	give_head(in, from, left, nullptr, &tap);
	if (tap.err || from == end)
		return tap.err;
	at = std::max(at, from);
	if (int err = behind(in, from))
		return err;
	if (in.pos < at)
		if (int err = copy_on(fd, at - in.pos, nullptr, in.pos))
			return cut(in, err);
	return cut(in, copy_on(fd, end - in.pos, nullptr, in.pos, &tap));
}
