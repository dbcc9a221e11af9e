// partpeek: list the parts of a card image and copy them out.
#include "card_image.hpp"
#include "part_save.hpp"
#include "stdout_stream.hpp"
#include "version.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

struct RunSettings {
	int verbose = 1;
	bool save_parts = false;
	int part = -1; // -1 selects every part
	const char *pattern = "%d.img";
};

static const char msg_not_image[] = "ERROR: Not a phoenix image\n";
static const char msg_truncated[] = "ERROR: Part table truncated to 62 entries\n";
static const char msg_pattern[] = "ERROR: Unsupported name pattern\n";

static void usage(char **argv)
{
	FILE *out = report_stream();

	fprintf(out, "partpeek %s\n\n", PARTPEEK_VERSION);
	fprintf(out,
	        "Usage: %s [options] [phoenix_image]\n\t-v\tverbose\n\t-q\tquiet\n\t-p N\tpart "
	        "number\n\t-o X\tdestination directory, file or pattern (%%d for part "
	        "number)\n\t-s\tsave all parts\n",
	        argv[0] ? argv[0] : "partpeek");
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

static void walk(const ImageHeader &h, ImageInput &in, const RunSettings &s,
                 const std::string &pattern)
{
	for (unsigned i = 0; i < walk_count(h); i++) {
		if (s.part != -1 && s.part != int(i))
			continue;
		if (s.verbose)
			print_part(report_stream(), h, i, s.verbose);
		if (s.save_parts)
			save_part(h, int(i), pattern.c_str(), in);
	}
}

// Whatever the status, a report that could not be written is told.
static int end_run(int status)
{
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
	// A leading '+' keeps glibc from moving options past the image name.
	while ((c = getopt(argc, argv, "+vqso:p:?")) != -1) {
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
	if (s.verbose > 1)
		print_header(report_stream(), ptable);
	walk(ptable, in, s, pattern);
	return end_run(0);
}
