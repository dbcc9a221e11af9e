// partpeek: list the parts of a card image and copy them out.
#include "card_image.hpp"
#include "interrupt.hpp"
#include "part_save.hpp"
#include "progress.hpp"
#include "stdout_stream.hpp"
#include "version.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

struct RunSettings {
	int verbose = 1;
	bool save_parts = false;
	int part = -1; // -1 selects every part
	const char *pattern = "%d.img";
	bool json = false;
	bool progress = true;
};

static const char msg_not_image[] = "ERROR: Not a phoenix image\n";
static const char msg_truncated[] = "ERROR: Part table truncated to 62 entries\n";
static const char msg_pattern[] = "ERROR: Unsupported name pattern\n";
static const char msg_json_stdout[] = "ERROR: JSON report and part data cannot share standard "
                                      "output\n";

enum { opt_no_progress = 256, opt_help, opt_version };

static const option long_options[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"save", no_argument, nullptr, 's'},
    {"output", required_argument, nullptr, 'o'},
    {"part", required_argument, nullptr, 'p'},
    {"json", no_argument, nullptr, 'J'},
    {"no-progress", no_argument, nullptr, opt_no_progress},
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
	        "      --no-progress   show no progress line while saving\n"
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

// The bytes the run is to save, for the progress line.
static uint64_t bytes_to_save(const ImageHeader &h, const RunSettings &s)
{
	uint64_t total = 0;

	for (unsigned i = 0; i < walk_count(h); i++)
		if (selected(s.part, i))
			total += size(part_entry(h, i));
	return total;
}

static void walk(const ImageHeader &h, ImageInput &in, const RunSettings &s,
                 const std::string &pattern)
{
	FILE *out = report_stream();
	bool first = true;

	for (unsigned i = 0; i < walk_count(h); i++) {
		if (!selected(s.part, i))
			continue;
		if (s.json)
			print_json_part(out, h, i, first);
		else if (s.verbose)
			print_part(out, h, i, s.verbose);
		first = false;
		if (s.save_parts) {
			progress_part(int(i));
			save_part(h, int(i), pattern.c_str(), in);
		}
	}
}

// Whatever the status, a report that could not be written is told.
static int end_run(int status)
{
	progress_end();
	report_close();
	return status;
}

int main(int argc, char **argv)
{
	RunSettings s;
	std::string pattern;
	ImageHeader ptable;
	ImageInput in{};
	int c;

	hold_std_fds();
	catch_interrupts();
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
		case opt_help:
			help(argv);
			return end_run(0);
		case opt_version:
			fprintf(report_stream(), "partpeek %s\n", PARTPEEK_VERSION);
			return end_run(0);
		default:
			usage(argv);
			return end_run(1);
		}
	}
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
	read_header(ptable, in);
	if (!check_header(ptable)) {
		fputs(msg_not_image, stderr);
		return end_run(1);
	}
	if (part_count(ptable) > max_parts)
		fputs(msg_truncated, stderr);
	if (s.json)
		print_json_header(report_stream(), ptable);
	else if (s.verbose > 1)
		print_header(report_stream(), ptable);
	// Part bytes on the terminal would be torn by the line.
	if (s.save_parts && s.progress &&
	    !(isatty(STDOUT_FILENO) && names_stdout(pattern.c_str(), s.part)))
		progress_begin(bytes_to_save(ptable, s));
	walk(ptable, in, s, pattern);
	if (s.json)
		print_json_end(report_stream());
	return end_run(0);
}
