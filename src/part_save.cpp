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

int part_error(const ImageInput &in, int err)
{
	return err == copy_short && !decode_failure(in).empty() ? decode_broken : err;
}

// A file's key is its device and inode; g++ 12 takes string concatenation
// at -O2 for an overlapping copy, so the key is appended to.
static std::string key_of(char kind, const struct stat &st, const std::string &rest)
{
	std::string key(1, kind);
	key.append(std::to_string(st.st_dev)).append(":").append(std::to_string(st.st_ino));
	return key.append(rest);
}

std::string destination_key(const std::string &name)
{
	struct stat st;
	if (name == "-")
		return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? key_of('f', st, "")
		                                                             : "-";
	if (stat(name.c_str(), &st) == 0)
		return key_of('f', st, "");
	if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
		return ""; // a symlink to nothing is never written through
	// A file yet to be made is one name in its directory, however that is named.
	size_t slash = name.rfind('/');
	std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
	if (stat(dir.c_str(), &st) != 0)
		return std::string(1, 'n').append(name);
	std::string base(1, '/');
	return key_of('d', st, base.append(name, slash == std::string::npos ? 0 : slash + 1));
}

std::map<std::string, std::string> destination_keys(const std::vector<std::string> &names)
{
	std::map<std::string, std::string> keys;
	for (const std::string &name : names)
		keys[name] = destination_key(name);
	return keys;
}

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

int open_destination(const std::string &name, const ImageInput &in, Destination &d)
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
	if (d.created)
		guard_also(fd);
	return 0;
}

int close_destination(Destination &d, const ImageInput &in, int err)
{
	// A part that failed must not look like a part that was saved.
	if (err && d.created)
		(void)!ftruncate(d.sink.fd, 0);
	if (d.created)
		guard_drop(d.sink.fd);
	if (d.sink.fd != STDOUT_FILENO)
		if (int c = destination_done(d.sink.fd); c && !err)
			err = c;
	if (err) {
		report_part_error(in, err);
		if (d.sink.fd == STDOUT_FILENO)
			report_error_told(err);
	}
	d.sink.fd = -1;
	return err;
}

int save_part(const ImageHeader &header, int index, const std::string &name, ImageInput &input,
              Tap *tap)
{
	Destination d;

	if (index < 0 || index >= int(walk_count(header))) {
		say(msg_range);
		return -1;
	}
	PartEntry e = part_entry(header, unsigned(index));
	if (open_destination(name, input, d) != 0)
		return -1;
	int err = errno_of([&] {
		if (size(e) == 0) // no byte to have, wherever it lies
			return 0;
		if (part_end(e) > input_size(input))
			return copy_short;
		return copy_at(fileno(input.stream), part_at(e), size(e), d.sink, tap);
	});
	// A part whose reading an interrupt stopped is one being saved.
	if (!err && tap && tap->err == EINTR)
		err = EINTR;
	return close_destination(d, input, err) ? -1 : 0;
}

int show_part(const ImageHeader &header, int index, const ImageInput &in, Tap &tap)
{
	PartEntry e = part_entry(header, unsigned(index));
	uint64_t from = part_at(e) + tap.shown, end = part_end(e);

	if (tap.err || from >= end)
		return tap.err;
	if (end > input_size(in))
		return copy_short;
	return show_at(fileno(in.stream), from, end - from, tap);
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

void empty_saved(const std::string &name, const ImageInput &in)
{
	if (name != "-")
		destination_empty(name, in);
}
