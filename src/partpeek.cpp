// partpeek: list the parts of a card image and copy them out.
#include "card_image.hpp"
#include "decode.hpp"
#include "digest.hpp"
#include "identify.hpp"
#include "interrupt.hpp"
#include "layout.hpp"
#include "part_save.hpp"
#include "progress.hpp"
#include "stdout_stream.hpp"
#include "version.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

struct RunSettings {
	int verbose = 1;
	bool save_parts = false;
	int part = -1; // -1 selects every part
	const char *pattern = "%d.img";
	bool json = false;
	bool progress = true;
	bool identify = false;
	bool sha256 = false;
	bool check = false; // name the table's problems; status 2 where there are
	bool map = false;   // the layout in byte order instead of the part listing
	int status = -1;    // a status to end the run with at once, after --help
};

static const char msg_not_image[] = "ERROR: Not a phoenix image\n";
static const char msg_truncated[] = "ERROR: Part table truncated to 62 entries\n";
static const char msg_pattern[] = "ERROR: Unsupported name pattern\n";
static const char msg_unkept[] = "ERROR: Too many partitions to name from a stream\n";
static const char msg_json_stdout[] = "ERROR: JSON report and part data cannot share standard "
                                      "output\n";

enum { opt_no_progress = 256, opt_identify, opt_sha256, opt_check, opt_map, opt_help, opt_version };

static const option long_options[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"save", no_argument, nullptr, 's'},
    {"output", required_argument, nullptr, 'o'},
    {"part", required_argument, nullptr, 'p'},
    {"json", no_argument, nullptr, 'J'},
    {"no-progress", no_argument, nullptr, opt_no_progress},
    {"identify", no_argument, nullptr, opt_identify},
    {"sha256", no_argument, nullptr, opt_sha256},
    {"check", no_argument, nullptr, opt_check},
    {"map", no_argument, nullptr, opt_map},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

static const char *program(char **argv) { return argv[0] ? argv[0] : "partpeek"; }

static void usage(char **argv)
{
	FILE *out = report_stream();

	fprintf(out, "partpeek %s\n\n", PARTPEEK_VERSION);
	fprintf(out,
	        "Usage: %s [options] [phoenix_image]\n\t-v\tverbose\n\t-q\tquiet\n\t-p N\tpart "
	        "number\n\t-o X\tdestination directory, file or pattern (%%d for part "
	        "number)\n\t-s\tsave all parts\n",
	        program(argv));
}

static void help(char **argv)
{
	fprintf(report_stream(),
	        "Usage: %s [options] [phoenix_image]\n"
	        "List the parts of a card image and copy them out.\n"
	        "\n"
	        "  -v, --verbose       list more: the header block and every sig line\n"
	        "  -q, --quiet         list less; at 0 nothing is listed\n"
	        "  -s, --save          save the selected parts (every part unless -p)\n"
	        "  -o, --output=X      destination directory, file or pattern (%%d for part "
	        "number)\n"
	        "  -p, --part=N        select part N alone, and save it\n"
	        "  -J, --json          print the report as one JSON document\n"
	        "      --no-progress   show no progress line while saving or hashing\n"
	        "      --identify      say what each listed part holds: filesystem, partition\n"
	        "                      table or other content\n"
	        "      --sha256        give each listed part's SHA-256\n"
	        "      --check         name the table's problems (overlaps, parts over the\n"
	        "                      header block or past the end, hidden entries);\n"
	        "                      status 2 where there are any\n"
	        "      --map           show where every byte of the image belongs, in byte\n"
	        "                      order, instead of the part listing\n"
	        "      --help          print this help and exit\n"
	        "      --version       print the version and exit\n"
	        "  -?                  print the short usage text and exit with status 1\n"
	        "\n"
	        "Options go before the image name; with none, standard input is read.\n"
	        "Destinations, the report and exit statuses: man partpeek\n",
	        program(argv));
}

// As atoi, except that a number past the range of int stops at the end of
// the range: wrapping could turn it into -1, which selects every part.
static int part_number(const char *s)
{
	long long n = 0;
	bool minus;

	while (isspace(static_cast<unsigned char>(*s)))
		s++;
	minus = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	for (; isdigit(static_cast<unsigned char>(*s)) && n <= INT_MAX; s++)
		n = n * 10 + (*s - '0');
	if (minus)
		return n > -static_cast<long long>(INT_MIN) ? INT_MIN : int(-n);
	return n > INT_MAX ? INT_MAX : int(n);
}

// A closed standard descriptor would be handed to the first file opened, and
// the report would land in a saved part. Hold each with /dev/null opened the
// wrong way round, so that using it still fails as it would have.
static void hold_std_fds()
{
	for (int fd = 0; fd < 3; fd++)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
}

// The bytes of the selected parts, and how many they are, for the progress
// line.
static uint64_t selected_bytes(const ImageHeader &h, const RunSettings &s, unsigned &count)
{
	uint64_t total = 0;

	count = 0;
	for (unsigned i = 0; i < walk_count(h); i++)
		if (selected(s.part, i))
			total += size(part_entry(h, i)), count++;
	return total;
}

// What the listing of a part says beyond its entry, learned on the way.
struct Findings {
	std::optional<Content> content;
	std::string sha256;
};

static void list_part(const ImageHeader &h, unsigned i, const RunSettings &s, const Findings &f,
                      bool &first)
{
	PartNotes notes = {s.identify, f.content ? &*f.content : nullptr,
	                   f.sha256.empty() ? nullptr : f.sha256.c_str()};

	if (s.json)
		print_json_part(report_stream(), h, i, first, notes);
	else if (s.verbose)
		print_part(report_stream(), h, i, s.verbose, notes);
	first = false;
}

// A file is named where the part lies, from the bytes the image has of it.
static std::optional<Content> name_in_place(Namer &namer, const ImageHeader &h, unsigned i,
                                            const ImageInput &in)
{
	PartEntry e = part_entry(h, i);
	uint64_t at = uint64_t(start(e)) * 512, have = input_size(in);
	Content c;

	if (size(e) > 0 && at >= have)
		return std::nullopt;
	uint64_t len = size(e) == 0 ? 0 : std::min<uint64_t>(size(e), have - at);
	if (int err = errno_of([&] { return name_range(namer, fileno(in.stream), at, len, c); })) {
		say_error(err);
		return std::nullopt;
	}
	return c;
}

// What reads a part's bytes for its findings: a digest for --sha256 and,
// from a stream, the keeper for naming, both shown the bytes by tap.
struct Reading {
	DigestPtr digest;
	KeptPtr kept;
	Tap tap;
};

static void begin_reading(const ImageHeader &h, unsigned i, const ImageInput &in,
                          const RunSettings &s, Namer *namer, Reading &r)
{
	bool keep = namer && in.reach != Reach::by_offset;
	if (int err = errno_of([&] {
		    std::string why;
		    if (s.sha256 && !(r.digest = digest_open(why)) && !why.empty())
			    say((why + "\n").c_str());
		    if (keep && !(r.kept = keep_open(*namer, size(part_entry(h, i)))))
			    return errno;
		    return 0;
	    }))
		say_error(err);
	r.tap = {[&r](const unsigned char *p, size_t n) {
		if (r.digest)
			digest_add(*r.digest, p, n);
		if (r.kept)
			keep_take(*r.kept, p, n);
	}};
}

// The findings of a part whose reading ended with err, after a save that
// failed or not. A digest is had only of a part read whole and saved where
// asked; a part cut by the end of the image is named from what came.
static void end_reading(const ImageInput &in, const RunSettings &s, Reading &r, int err,
                        bool failed, Findings &f)
{
	if (r.digest && err == 0 && !failed)
		f.sha256 = digest_hex(*r.digest);
	bool cut = err == copy_short || err == decode_broken;
	if (r.kept && (err == 0 || (cut && r.tap.shown > 0))) {
		Content c;
		if (int e = errno_of([&] { return name_kept(*r.kept, c); }))
			say_error(e);
		else
			f.content = std::move(c);
		if (kept_dropped(*r.kept))
			say(msg_unkept);
	}
	// A save that failed has told of its part; a part out of reach only
	// goes unnamed, but a digest asked of it is missed.
	if (err && !failed && (s.sha256 || (err != ESPIPE && err != copy_short)))
		report_part_error(in, err);
}

// The bytes of a part, read once before its listing: saved as they go where
// asked, and read for its findings. A save that stops early, or none, leaves
// the rest to be read on.
static void read_through(const ImageHeader &h, unsigned i, ImageInput &in, const RunSettings &s,
                         const std::string &pattern, Namer *namer, Findings &f)
{
	Reading r;
	begin_reading(h, i, in, s, namer, r);
	bool failed = s.save_parts && save_part(h, int(i), pattern.c_str(), in, &r.tap) != 0;
	int err = errno_of([&] { return pass_part(h, int(i), in, r.tap); });
	end_reading(in, s, r, err, failed, f);
}

// Parts are named, and hashed, where asked and listed.
static bool names_parts(const RunSettings &s) { return s.identify && (s.json || s.verbose); }
static bool hashes_parts(const RunSettings &s) { return s.sha256 && (s.json || s.verbose); }

// A run that reads the bytes of the parts it selects.
static bool reads_parts(const RunSettings &s)
{
	return s.save_parts || hashes_parts(s) || names_parts(s);
}

// A part's findings, held until what the format checks has been checked.
struct Held {
	unsigned i;
	Findings f;
	bool read;        // its bytes were read, saved or not
	std::string said; // its message lines, told with its listing
};

// Lists and saves part i; namer, when given, names it. Where held is given,
// the listing waits there instead.
static void take_part(const ImageHeader &h, unsigned i, ImageInput &in, const RunSettings &s,
                      const std::string &pattern, Namer *namer, std::vector<Held> *held,
                      bool &first)
{
	bool stream = in.reach != Reach::by_offset;
	bool to_stdout = s.save_parts && expand_name(pattern.c_str(), int(i)) == "-";
	Findings f;
	if (namer && !stream)
		f.content = name_in_place(*namer, h, i, in);
	// Part bytes that follow their listing on standard output cannot be
	// read before it: such a part gets no digest, and from a stream it is
	// not named.
	bool through = (hashes_parts(s) || (namer && stream)) && !to_stdout;
	if (through)
		read_through(h, i, in, s, pattern, namer, f);
	else if (!held)
		list_part(h, i, s, f, first);
	if (!through && s.save_parts)
		save_part(h, int(i), pattern.c_str(), in);
	if (held)
		held->push_back({i, std::move(f), through || s.save_parts, {}});
	else if (through)
		list_part(h, i, s, f, first);
}

// Parts of a stream that overlap, read in one pass: each gets its bytes,
// saved and read for its findings, its messages held with it.
static void take_group(const ImageHeader &h, const std::vector<unsigned> &group, ImageInput &in,
                       const RunSettings &s, const std::string &pattern, Namer *namer,
                       std::vector<Held> &held)
{
	bool reads = hashes_parts(s) || namer;
	size_t first = held.size();
	std::vector<std::unique_ptr<Reading>> r;
	std::vector<Tap *> taps;
	std::vector<std::string *> said;

	for (unsigned i : group)
		held.push_back({i, {}, true, {}});
	for (size_t k = 0; k < group.size(); k++) {
		said.push_back(&held[first + k].said);
		r.push_back(std::make_unique<Reading>());
		hold_messages(said[k]);
		if (reads)
			begin_reading(h, group[k], in, s, namer, *r[k]);
		taps.push_back(reads ? &r[k]->tap : nullptr);
	}
	std::vector<Shared> done =
	    save_shared(h, group, pattern.c_str(), in, taps, s.save_parts, said);
	for (size_t k = 0; k < group.size(); k++) {
		hold_messages(said[k]);
		if (reads)
			end_reading(in, s, *r[k], done[k].err, done[k].failed, held[first + k].f);
	}
	hold_messages(nullptr);
}

// How many parts from order[k] on lie in one stretch of a stream, each
// starting before the others end: 1 where they do not overlap, and always
// from a file, read where each part lies.
static size_t overlapping(const ImageHeader &h, const ImageInput &in,
                          const std::vector<unsigned> &order, size_t k)
{
	// A part the stream has passed already is had as before, or not at all.
	if (in.reach != Reach::forward || uint64_t(start(part_entry(h, order[k]))) * 512 < in.pos)
		return 1;
	uint64_t end = 0;
	size_t n = 0;
	for (; k + n < order.size(); n++) {
		PartEntry e = part_entry(h, order[k + n]);
		if (n > 0 && uint64_t(start(e)) * 512 >= end)
			break;
		end = std::max(end, uint64_t(start(e)) * 512 + size(e));
	}
	return n;
}

// The order the walk takes the selected parts in: the table's, but for a
// stream that lists them out of byte order. That is read once, forward, in
// byte order, so that no part's bytes go by unread, and its listings and
// messages held, to come out in table order.
static std::vector<unsigned> walk_order(const ImageHeader &h, const ImageInput &in, int part)
{
	std::vector<unsigned> order;
	for (unsigned i = 0; i < walk_count(h); i++)
		if (selected(part, i))
			order.push_back(i);
	if (in.reach == Reach::forward)
		std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
			return start(part_entry(h, a)) < start(part_entry(h, b));
		});
	return order;
}

// Lists and saves each selected part; namer, when given, names them. Where
// held is given, listings wait there.
static void walk(const ImageHeader &h, ImageInput &in, const RunSettings &s,
                 const std::string &pattern, Namer *namer, const std::vector<unsigned> &order,
                 std::vector<Held> *held, bool &first)
{
	unsigned nth = 0;

	for (size_t k = 0; k < order.size(); k++) {
		unsigned i = order[k];
		size_t n = held && reads_parts(s) ? overlapping(h, in, order, k) : 1;
		if (n > 1) {
			std::vector<unsigned> group(order.begin() + long(k),
			                            order.begin() + long(k + n));
			progress_part(int(i), nth += unsigned(n));
			if (int err = errno_of([&] {
				    take_group(h, group, in, s, pattern, namer, *held);
				    return 0;
			    }))
				say_error(err);
			k += n - 1;
			continue;
		}
		progress_part(int(i), ++nth);
		std::string said;
		size_t before = held ? held->size() : 0;
		if (held)
			hold_messages(&said);
		// What the part's own steps could not catch ends the part only.
		if (int err = errno_of([&] {
			    take_part(h, i, in, s, pattern, namer, held, first);
			    return 0;
		    }))
			say_error(err);
		hold_messages(nullptr);
		if (held && held->size() > before)
			held->back().said = std::move(said);
		else if (!said.empty()) // a part that could not even be held
			say(said.c_str());
	}
	if (held)
		std::sort(held->begin(), held->end(),
		          [](const Held &a, const Held &b) { return a.i < b.i; });
}

// A compressed image is known sound only as far as its checks have passed,
// which may be at its very end: every part read with bytes past that is a
// failed part, told with the library's text in table order, its file
// emptied, and to be listed with no digest and no name.
static void check_held(const ImageHeader &h, ImageInput &in, const RunSettings &s,
                       const std::string &pattern, std::vector<Held> &held)
{
	std::string why;
	uint64_t sound = decode_finish(in, why);

	for (Held &p : held) {
		PartEntry e = part_entry(h, p.i);
		if (p.read && size(e) > 0 && uint64_t(start(e)) * 512 + size(e) > sound) {
			p.f = {};
			if (s.save_parts)
				empty_saved(int(p.i), pattern.c_str(), in);
			p.said += printable(why) + "\n";
		}
	}
}

// The map of the image in place of the part listing, what each part holds
// beside it where asked.
static void print_layout(const ImageHeader &h, const RunSettings &s, uint64_t length,
                         const std::vector<Held> &held)
{
	std::vector<Stretch> map = map_image(h, length);
	if (s.json) {
		print_json_map(report_stream(), map);
		return;
	}
	if (!s.verbose)
		return;
	std::vector<std::string> holds(max_parts);
	for (const Held &p : held)
		if (s.identify)
			holds[p.i] = content_summary(p.f.content ? &*p.f.content : nullptr);
	winsize ws;
	bool terminal = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
	print_map(report_stream(), map, terminal ? ws.ws_col : 80, terminal, holds);
	print_hidden(report_stream(), find_problems(h, length));
}

// The table's problems on standard error, and in the document. Returns the
// run's status: 2 where there is one.
static int report_problems(const ImageHeader &h, const RunSettings &s, uint64_t length)
{
	std::vector<Problem> problems = find_problems(h, length);
	print_problems(stderr, problems);
	if (s.json)
		print_json_problems(report_stream(), problems);
	return problems.empty() ? 0 : 2;
}

// The walk and what is reported of it: the part listing, or the map in its
// place, and the table's problems. Returns the run's status.
static int report_parts(const ImageHeader &h, ImageInput &in, const RunSettings &s,
                        const std::string &pattern, Namer *namer)
{
	// Nothing read from a compressed image is listed before it is checked;
	// parts on standard output follow their listings, and cannot wait. The
	// map takes the listing's place: findings wait for it too.
	bool first = true;
	std::vector<Held> held;
	bool to_stdout = s.save_parts && names_stdout(pattern.c_str(), s.part);
	in.verdict_later = in.decoder && reads_parts(s) && !to_stdout;
	if (s.json && !s.map)
		print_json_parts_begin(report_stream());
	std::vector<unsigned> order = walk_order(h, in, s.part);
	bool plain = std::is_sorted(order.begin(), order.end());
	for (size_t k = 0; plain && k < order.size(); k++)
		plain = overlapping(h, in, order, k) == 1;
	walk(h, in, s, pattern, namer, order,
	     in.verdict_later || s.map || (!plain && !to_stdout) ? &held : nullptr, first);
	// What lies past the end is known once the end is: a stream is read to it.
	uint64_t length = s.check || s.map ? image_length(in) : UINT64_MAX;
	if (in.verdict_later)
		check_held(h, in, s, pattern, held);
	for (Held &p : held) {
		if (!p.said.empty())
			say(p.said.c_str());
		if (!s.map)
			list_part(h, p.i, s, p.f, first);
	}
	if (s.json && !s.map)
		print_json_parts_end(report_stream());
	if (s.map)
		print_layout(h, s, length, held);
	int status = s.check ? report_problems(h, s, length) : 0;
	if (s.json)
		print_json_end(report_stream());
	return status;
}

// The magic database, and libcrypto, are loaded only for a run that names,
// or hashes, what it lists. Returns false, having said why, where they
// cannot be.
static bool load_libraries(const RunSettings &s, NamerPtr &namer)
{
	int err = errno_of([&] {
		if (names_parts(s) && !(namer = namer_open()))
			return -1;
		return hashes_parts(s) && !digest_load() ? -1 : 0;
	});
	if (err > 0)
		say_error(err);
	return err == 0;
}

// Whatever the status, a report that could not be written is told.
static int end_run(int status)
{
	progress_end();
	report_close();
	return status;
}

// The run's settings from the command line; status is set where the run
// ends at once (--help, --version, a usage error) after its text is out.
static RunSettings parse_options(int argc, char **argv)
{
	RunSettings s;
	int c;

	// A leading '+' keeps glibc from moving options past the image name.
	while ((c = getopt_long(argc, argv, "+vqso:p:J?", long_options, nullptr)) != -1) {
		switch (c) {
		case 'v':
			s.verbose++;
			break;
		case 'q':
			if (s.verbose > 0)
				s.verbose--;
			break;
		case 's':
			s.save_parts = true;
			break;
		case 'o': // naming a destination, or a part, asks for saving
			s.pattern = optarg;
			s.save_parts = true;
			break;
		case 'p':
			s.part = part_number(optarg);
			s.save_parts = true;
			break;
		case 'J':
			s.json = true;
			break;
		case opt_no_progress:
			s.progress = false;
			break;
		case opt_identify:
			s.identify = true;
			break;
		case opt_sha256:
			s.sha256 = true;
			break;
		case opt_check:
			s.check = true;
			break;
		case opt_map:
			s.map = true;
			break;
		case opt_help:
			help(argv);
			s.status = 0;
			return s;
		case opt_version:
			fprintf(report_stream(), "partpeek %s\n", PARTPEEK_VERSION);
			s.status = 0;
			return s;
		default:
			usage(argv);
			s.status = 1;
			return s;
		}
	}
	return s;
}

int main(int argc, char **argv)
{
	std::string pattern;
	ImageHeader ptable;
	ImageInput in{};
	NamerPtr namer;

	hold_std_fds();
	catch_interrupts();
	RunSettings s = parse_options(argc, argv);
	if (s.status >= 0)
		return end_run(s.status);
	if (s.save_parts) {
		pattern = resolve_pattern(s.pattern, s.part);
		if (!pattern_is_safe(pattern.c_str())) {
			fputs(msg_pattern, stderr);
			return end_run(1);
		}
		if (s.json && names_stdout(pattern.c_str(), s.part)) {
			fputs(msg_json_stdout, stderr);
			return end_run(1);
		}
	}
	// Nobody types an image: a terminal on standard input is a mistake.
	if (argc - optind > 1 || (argc == optind && isatty(STDIN_FILENO))) {
		usage(argv);
		return end_run(1);
	}
	in.stream = stdin;
	if (argc - optind == 1 && !(in.stream = fopen(argv[optind], "rb"))) {
		perror("");
		return end_run(1);
	}
	// A card reader that fails is not a file of another kind; a directory,
	// which holds no bytes, is.
	if (int err = read_header(ptable, in); err && err != EISDIR) {
		say_error(err);
		return end_run(1);
	}
	if (refuse_stdout(in))
		return end_run(1);
	std::string why;
	if (!check_header(ptable)) // a compressed image, or an archive with one
		if (int err = errno_of([&] { return std::max(decode_open(in, ptable), 0); }))
			why = strerror(err);
	if (!check_header(ptable)) {
		// A compressed file cut or corrupt before its header says so first.
		if (why.empty())
			why = decode_failure(in);
		decode_end(in);
		if (!why.empty())
			fprintf(stderr, "%s\n", printable(why).c_str());
		fputs(msg_not_image, stderr);
		return end_run(1);
	}
	if (part_count(ptable) > max_parts)
		fputs(msg_truncated, stderr);
	if (!load_libraries(s, namer)) {
		decode_end(in);
		return end_run(1);
	}
	if (s.json)
		print_json_header(report_stream(), ptable);
	else if (s.verbose > 1)
		print_header(report_stream(), ptable);
	// Part bytes on the terminal would be torn by the line.
	if ((s.save_parts || hashes_parts(s)) && s.progress &&
	    !(s.save_parts && isatty(STDOUT_FILENO) && names_stdout(pattern.c_str(), s.part))) {
		unsigned count;
		uint64_t total = selected_bytes(ptable, s, count);
		progress_begin(total, count, s.save_parts);
	}
	int status = report_parts(ptable, in, s, pattern, namer.get());
	decode_end(in);
	return end_run(status);
}
