// partpeek: list the parts of a card image and copy them out.
#include "card_image.hpp"
#include "decode.hpp"
#include "destinations.hpp"
#include "digest.hpp"
#include "identify.hpp"
#include "interrupt.hpp"
#include "layout.hpp"
#include "map_text.hpp"
#include "mount.hpp"
#include "part_save.hpp"
#include "pass.hpp"
#include "progress.hpp"
#include "sandbox.hpp"
#include "seek_index.hpp"
#include "stdout_stream.hpp"
#include "version.h"
#include "zstd_frames.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <map>
#include <memory>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// auto: confined as far as the kernel allows; require: fully or not at all.
enum class SandboxMode { automatic, require, off };

// auto: colour where standard output is a terminal that has it, and
// NO_COLOR does not say otherwise.
enum class ColorMode { automatic, always, never };

struct RunSettings {
	int verbose = 1;
	bool save_parts = false;
	int part = -1; // -1 selects every part
	const char *pattern = "%d.img";
	bool json = false;
	bool progress = true;
	bool identify = false;
	std::vector<std::string> digests; // in the order asked, each once
	bool digest_named = false;        // by --digest, which is checked in any run
	unsigned jobs = 0;                // parts worked on at once; 0: one per CPU
	bool check = false;               // name the table's problems; status 2 where there are
	bool map = false;                 // the layout in byte order instead of the part listing
	SandboxMode sandbox = SandboxMode::automatic;
	ColorMode color = ColorMode::automatic;
	const char *mount = nullptr; // the directory the parts are mounted on
	bool foreground = false;     // a mount's run stays the command's
	uint64_t cache = 64 << 20;   // bytes of decoded blocks a mount keeps
	const char *image = nullptr; // as named on the command line; null: standard input
	int status = -1;             // a status to end the run with at once, after --help
};

static const char msg_not_image[] = "ERROR: Not a phoenix image\n";
static const char msg_truncated[] = "ERROR: Part table truncated to 62 entries\n";
static const char msg_pattern[] = "ERROR: Unsupported name pattern\n";
static const char msg_unconfined[] = "ERROR: The run cannot be confined (--no-sandbox runs it "
                                     "unconfined)\n";
static const char msg_mode[] = "ERROR: --sandbox takes auto, require or off\n";
static const char msg_no_landlock[] = "ERROR: The run cannot be confined as required: the "
                                      "kernel offers no Landlock\n";
static const char msg_no_seccomp[] = "ERROR: The run cannot be confined as required: the "
                                     "kernel offers no seccomp filter\n";
static const char msg_no_helper[] = "ERROR: The run cannot be confined as required: no "
                                    "process can be started to tidy its files\n";
static const char msg_digests[] = "ERROR: --digest takes a comma-separated list of digest "
                                  "names\n";
static const char msg_jobs[] = "ERROR: --jobs takes a number from 1 to 1024\n";
static const char msg_color[] = "ERROR: --color takes auto, always or never\n";
static const char msg_mount_name[] = "ERROR: Each mounted part needs a name of its own, not - "
                                     "and without a / (-o)\n";
static const char msg_mount_reads[] = "ERROR: A compressed image is mounted with its plain "
                                      "listing only (no --identify, digests, --check or "
                                      "--map)\n";
static const char msg_mount_stream[] = "ERROR: An image that starts with its header block "
                                       "cannot be mounted\n";
static const char msg_cache[] = "ERROR: --cache takes a size: bytes, or a number of K, M "
                                "or G\n";
static const char msg_json_stdout[] = "ERROR: JSON report and part data cannot share standard "
                                      "output\n";

enum {
	opt_no_progress = 256,
	opt_identify,
	opt_sha256,
	opt_digest,
	opt_jobs,
	opt_check,
	opt_map,
	opt_no_sandbox,
	opt_sandbox,
	opt_color,
	opt_mount,
	opt_foreground,
	opt_cache,
	opt_help,
	opt_version
};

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
    {"digest", required_argument, nullptr, opt_digest},
    {"jobs", required_argument, nullptr, opt_jobs},
    {"check", no_argument, nullptr, opt_check},
    {"map", no_argument, nullptr, opt_map},
    {"no-sandbox", no_argument, nullptr, opt_no_sandbox},
    {"sandbox", required_argument, nullptr, opt_sandbox},
    {"color", optional_argument, nullptr, opt_color},
    {"mount", required_argument, nullptr, opt_mount},
    {"foreground", no_argument, nullptr, opt_foreground},
    {"cache", required_argument, nullptr, opt_cache},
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
	        "      --digest=LIST   give each listed part's digests, by any name openssl\n"
	        "                      dgst takes (sha256,sha512,sha1,md5,...)\n"
	        "      --jobs=N        work on N parts at once (default: one per CPU)\n"
	        "      --check         name the table's problems (overlaps, parts over the\n"
	        "                      header block or past the end, hidden entries);\n"
	        "                      status 2 where there are any\n"
	        "      --map           show where every byte of the image belongs, in byte\n"
	        "                      order, instead of the part listing\n"
	        "      --color[=WHEN]  colour the map's parts: auto (on a terminal, unless\n"
	        "                      NO_COLOR is set and not empty or TERM is dumb),\n"
	        "                      always (the default of --color) or never\n"
	        "      --sandbox=MODE  auto: confine the run as far as the kernel allows\n"
	        "                      (Landlock, seccomp); require: fully, or stop;\n"
	        "                      off: run unconfined (for debugging)\n"
	        "      --no-sandbox    the same as --sandbox=off\n"
	        "      --mount=DIR     show each selected part as a read-only file in the\n"
	        "                      empty directory DIR, named by -o's pattern, until\n"
	        "                      fusermount3 -u DIR\n"
	        "      --foreground    stay in the foreground while mounted\n"
	        "      --cache=SIZE    keep up to SIZE of decoded blocks while mounted\n"
	        "                      (K, M or G; default 64M)\n"
	        "      --help          print this help and exit\n"
	        "      --version       print the version and exit\n"
	        "  -?                  print the short usage text and exit with status 1\n"
	        "\n"
	        "Options go before the image name; with none, standard input is read.\n"
	        "Destinations, the report and exit statuses: man partpeek\n",
	        program(argv));
}

// The CPUs this run may be scheduled on.
static unsigned usable_cpus()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 1;
	return unsigned(std::max(CPU_COUNT(&set), 1));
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

// Adds the digests a comma-separated list names, in its order, each once,
// its name in lower case. Returns false for an empty name.
static bool add_digests(RunSettings &s, const char *list)
{
	std::string name;
	for (const char *p = list;; p++) {
		if (*p && *p != ',') {
			name += char(tolower(static_cast<unsigned char>(*p)));
			continue;
		}
		if (name.empty())
			return false;
		if (std::find(s.digests.begin(), s.digests.end(), name) == s.digests.end())
			s.digests.push_back(name);
		name.clear();
		if (!*p)
			return true;
	}
}

// The number --jobs takes, or 0 for anything but a decimal from 1 to 1024.
static unsigned job_count(const char *text)
{
	char *end;
	errno = 0;
	unsigned long n = isdigit(static_cast<unsigned char>(*text)) ? strtoul(text, &end, 10) : 0;
	return n >= 1 && n <= 1024 && errno == 0 && *end == '\0' ? unsigned(n) : 0;
}

// The size --cache takes: a decimal of bytes, K, M or G; 0 for anything
// else, or a size past 2^62.
static uint64_t cache_size(const char *text)
{
	char *end;
	errno = 0;
	uint64_t n = isdigit(static_cast<unsigned char>(*text)) ? strtoull(text, &end, 10) : 0;
	if (n == 0 || errno != 0)
		return 0;
	unsigned shift = !strcmp(end, "K")   ? 10
	                 : !strcmp(end, "M") ? 20
	                 : !strcmp(end, "G") ? 30
	                                     : 0;
	if (*end && !shift)
		return 0;
	return n > (uint64_t(1) << 62) >> shift ? 0 : n << shift;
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

// A part of a compressed image is verified where a check of its format
// covered every byte of it and passed (a part that failed was read in part).
static int verified(const ImageInput &in, const Findings &f)
{
	return in.decoder ? int(f.whole && decode_checked(in)) : -1;
}

static void list_part(const ImageHeader &h, unsigned i, const RunSettings &s, const Findings &f,
                      int verified, bool &first)
{
	PartNotes notes = {s.identify, f.content ? &*f.content : nullptr, &f.digests, verified};

	if (s.json)
		print_json_part(report_stream(), h, i, first, notes);
	else if (s.verbose)
		print_part(report_stream(), h, i, s.verbose, notes);
	first = false;
}

// Parts are named, and hashed, where asked and listed.
static bool names_parts(const RunSettings &s) { return s.identify && (s.json || s.verbose); }
static bool hashes_parts(const RunSettings &s)
{
	return !s.digests.empty() && (s.json || s.verbose);
}

// A run that reads the bytes of the parts it selects.
static bool reads_parts(const RunSettings &s)
{
	return s.save_parts || hashes_parts(s) || names_parts(s);
}

// The map of the image in place of the part listing, what each part holds
// beside it where asked.
// Colour for the map where asked, or where auto finds a terminal that
// shows it and a user who has not declined it.
static bool colors(const RunSettings &s, bool terminal)
{
	const char *no = getenv("NO_COLOR"), *term = getenv("TERM");
	if (s.color != ColorMode::automatic)
		return s.color == ColorMode::always;
	return terminal && !(no && *no) && !(term && !strcmp(term, "dumb"));
}

// The width of the map's rows in a pipe: COLUMNS, as ls takes it there,
// where it is a number the rows can be drawn in (40 to 1000); else 80.
static unsigned pipe_columns()
{
	const char *text = getenv("COLUMNS");
	char *end;
	if (!text || !isdigit(static_cast<unsigned char>(*text)))
		return 80;
	errno = 0;
	unsigned long n = strtoul(text, &end, 10);
	return *end == '\0' && errno == 0 && n >= 40 && n <= 1000 ? unsigned(n) : 80;
}

static void print_layout(const ImageHeader &h, const RunSettings &s, const ImageInput &in,
                         uint64_t length, const std::vector<Held> &held)
{
	std::vector<Stretch> map = map_image(h, length, in.reach == Reach::none);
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
	MapStyle style = {terminal ? ws.ws_col : pipe_columns(), terminal, colors(s, terminal)};
	print_map(report_stream(), map, length, style, holds);
	print_hidden(report_stream(), find_problems(h, length), style.width);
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
                        const std::string &pattern, const std::vector<NamerPtr> &namers,
                        const std::vector<int> &image_fds,
                        const std::map<std::string, std::string> &keys = {})
{
	// Nothing read from a compressed image is listed before it is checked;
	// parts on standard output follow their listings, and cannot wait. The
	// map takes the listing's place: findings wait for it too.
	bool first = true;
	PassSettings pass;
	pass.part = s.part, pass.save = s.save_parts, pass.pattern = pattern;
	pass.hash = hashes_parts(s), pass.jobs = s.jobs, pass.image_fds = image_fds;
	pass.keys = keys;
	for (const NamerPtr &n : namers)
		pass.namers.push_back(n.get());
	pass.namer = pass.namers.empty() ? nullptr : pass.namers[0];
	in.verdict_later = in.decoder && reads_parts(s) &&
	                   !(s.save_parts && names_stdout(pattern.c_str(), s.part));
	if (s.json && !s.map)
		print_json_parts_begin(report_stream());
	std::vector<Held> held =
	    pass_over(h, in, pass, in.verdict_later || s.map, [&](unsigned i, const Findings &f) {
		    list_part(h, i, s, f, verified(in, f), first);
	    });
	// What lies past the end is known once the end is: a stream is read to it,
	// and a compressed one's checks are then all made. A failed check that
	// spares every part, and data after the image, are told all the same.
	uint64_t length = s.check || s.map ? image_length(in) : UINT64_MAX;
	std::string damage, notice;
	uint64_t sound = UINT64_MAX;
	if (in.decoder && (in.verdict_later || s.check || s.map))
		sound = decode_finish(in, damage, notice);
	unsigned failed = in.verdict_later ? check_held(h, in, held, sound, damage) : 0;
	if (!damage.empty() && !failed)
		say((std::string(s.check || s.map ? "" : "WARNING: ") + printable(damage) + "\n")
		        .c_str());
	if (!notice.empty())
		say(("WARNING: " + printable(notice) + "\n").c_str());
	if (reads_parts(s) && !decode_checked(in))
		say(("WARNING: " + printable(s.image ? s.image : "standard input") +
		     " carries no integrity check: its parts cannot be verified\n")
		        .c_str());
	for (Held &p : held) {
		if (!s.map)
			list_part(h, p.i, s, p.f, verified(in, p.f), first);
		if (!p.said.empty())
			say(p.said.c_str());
	}
	if (s.json && !s.map)
		print_json_parts_end(report_stream());
	// Where damage ended the decoding, the image's end says nothing of the table.
	bool cut = (s.check || s.map) && !damage.empty();
	if (s.map && !cut)
		print_layout(h, s, in, length, held);
	int status = cut ? 1 : s.check ? report_problems(h, s, length) : 0;
	if (s.json)
		print_json_end(report_stream());
	return status;
}

// The magic database is loaded only for a run that names what it lists (as
// libcrypto is, before, for one that hashes it), a handle for each part
// worked on at once; the decoders for an input that is not a card image as
// it stands. All before the run is confined, and so is the time zone, which
// libmagic prints some dates in: read later, it could not be. Returns
// false, having said why, where the database cannot be loaded.
static bool load_libraries(const RunSettings &s, std::vector<NamerPtr> &namers, unsigned handles,
                           bool packed)
{
	tzset();
	int err = errno_of([&] {
		if (names_parts(s) && !namers.emplace_back(namer_open()))
			return -1;
		// A worker with no handle of its own is one worker fewer.
		for (unsigned k = 1; names_parts(s) && k < handles; k++) {
			NamerPtr more = namer_open();
			if (!more)
				break;
			namers.push_back(std::move(more));
		}
		if (packed)
			decode_load(); // where it cannot be, the input is no image
		// A mount reads a zstd file of several frames with libzstd, which a
		// confined run could not load.
		if (packed && s.mount)
			zstd_load();
		return 0;
	});
	if (err > 0)
		say_error(err);
	return err == 0;
}

// The magic database's handles the run needs: one for each part worked on
// at once, which only a file read in place may be.
static unsigned handles(const RunSettings &s, const ImageHeader &h, const ImageInput &in,
                        bool packed)
{
	unsigned parts = s.part >= 0 ? 1 : walk_count(h);
	return packed || in.reach != Reach::by_offset
	           ? 1
	           : std::clamp(std::min(s.jobs, parts), 1u, 64u);
}

// The image opened again, once for each namer, where there are several:
// libblkid seeks the descriptor it reads, so parts named at once each need
// their own. Fewer where it cannot be (it is then named by fewer at once).
static std::vector<int> image_fds(const ImageInput &in, size_t count)
{
	std::vector<int> fds;
	std::string self = "/proc/self/fd/" + std::to_string(fileno(in.stream));
	struct stat st;
	for (size_t k = 0; count > 1 && k < count; k++) {
		int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == in.dev && st.st_ino == in.ino) {
			fds.push_back(fd);
			continue;
		}
		if (fd >= 0)
			close(fd);
		break;
	}
	return fds;
}

// Every file the run may save a part to, each part of the table the
// selection takes: for a compressed image, whose table is not read yet,
// each part it may take.
static std::vector<std::string> destinations(const RunSettings &s, const ImageHeader &h,
                                             const std::string &pattern, bool packed)
{
	std::vector<std::string> names;
	for (unsigned i = 0; s.save_parts && i < (packed ? max_parts : walk_count(h)); i++)
		if (selected(s.part, i))
			names.push_back(expand_name(pattern.c_str(), int(i)));
	std::sort(names.begin(), names.end());
	names.erase(std::unique(names.begin(), names.end()), names.end());
	return names;
}

// Standard output where a part goes to it and a hole may end it: a regular
// file, not opened to append. The run may then set its length.
static int stdout_to_cut(const RunSettings &s, const std::string &pattern)
{
	struct stat st;
	if (!s.save_parts || !names_stdout(pattern.c_str(), s.part) ||
	    fstat(STDOUT_FILENO, &st) != 0)
		return -1;
	int flags = fcntl(STDOUT_FILENO, F_GETFL);
	return S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND) ? STDOUT_FILENO : -1;
}

// What the run was given but does not use is closed, or made harmless: the
// descriptors it inherited above standard error (each file named, /dev/fd/N
// too, is open by now), and standard input where the image is not read
// from it.
static void drop_inherited(const std::vector<int> &inherited, const RunSettings &s)
{
	for (int fd : inherited)
		close_range(unsigned(fd), unsigned(fd), 0);
	int null = s.image ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
	if (null >= 0) {
		dup2(null, STDIN_FILENO);
		close(null);
	}
}

// Confines the run as its mode asks, its destinations opened first where
// the kernel can keep it from opening any later. Returns -1 to go on, or
// the status to end the run with, having said why.
static int confine(const RunSettings &s, const ImageHeader &h, const ImageInput &in,
                   const std::string &pattern, bool packed, const std::vector<int> &inherited,
                   SandboxState &entered)
{
	SandboxState offered = sandbox_offered();
	if (s.sandbox == SandboxMode::off)
		return -1;
	if (s.sandbox == SandboxMode::require && (!offered.landlock || !offered.seccomp)) {
		fputs(offered.landlock ? msg_no_seccomp : msg_no_landlock, stderr);
		return 1;
	}
	if (!offered.landlock && !offered.seccomp)
		return -1;
	SandboxPlan plan;
	if (s.save_parts && names_stdout(pattern.c_str(), s.part))
		plan.stdout_part = STDOUT_FILENO;
	plan.stdout_fd = stdout_to_cut(s, pattern);
	std::vector<std::string> names = destinations(s, h, pattern, packed);
	if (!offered.landlock || !destinations_open_early(names, in, plan)) {
		if (s.sandbox == SandboxMode::require) {
			fputs(msg_no_helper, stderr);
			return 1;
		}
		plan.opened_later = names;
		destinations_later(plan);
	}
	drop_inherited(inherited, s);
	if (int err = errno_of([&] { return sandbox_enter(plan, entered); })) {
		say_error(err);
		fputs(msg_unconfined, stderr);
		return 1;
	}
	return -1;
}

// Whether every part the run may mount has a name of its own that a file
// of the mount can have: for a compressed image, whose table is not read
// yet, each part it may take.
static bool mount_names(const RunSettings &s, const ImageHeader &h, const std::string &pattern,
                        bool packed)
{
	std::vector<std::string> names;
	for (unsigned i = 0; i < (packed ? max_parts : walk_count(h)); i++)
		if (selected(s.part, i))
			names.push_back(expand_name(pattern.c_str(), int(i)));
	std::sort(names.begin(), names.end());
	return std::all_of(names.begin(), names.end(), mount_name_ok) &&
	       std::adjacent_find(names.begin(), names.end()) == names.end();
}

// Makes the mount a run asks for, and the file a stream's bytes are kept
// in as reads ask. A stream's listing reads no part: its bytes are the
// mount's. Null, having said why, where it cannot be made.
static MountPtr make_mount(const RunSettings &s, const ImageHeader &h, const ImageInput &in,
                           const std::string &pattern, bool packed, int &scratch)
{
	bool stream = packed || in.reach != Reach::by_offset;
	const char *refused = !mount_names(s, h, pattern, packed)              ? msg_mount_name
	                      : in.reach == Reach::none                        ? msg_mount_stream
	                      : stream && (reads_parts(s) || s.check || s.map) ? msg_mount_reads
	                                                                       : nullptr;
	if (refused) {
		fputs(refused, stderr);
		return nullptr;
	}
	if (stream && (scratch = seek_scratch_open()) < 0) {
		perror("");
		return nullptr;
	}
	return mount_make(s.mount, s.foreground);
}

// The selected parts as files of the mount, each as long as the bytes the
// image has of it, until the mount is taken down. Returns the run's status.
static int serve_parts(const ImageHeader &h, ImageInput &in, const RunSettings &s,
                       const std::string &pattern, Mount &m, int scratch, int status)
{
	std::vector<MountFile> files;
	for (unsigned i = 0; i < walk_count(h); i++)
		if (selected(s.part, i)) {
			PartEntry e = part_entry(h, i);
			files.push_back(
			    {expand_name(pattern.c_str(), int(i)), part_at(e), size(e)});
		}
	SeekIndexPtr index = seek_index_open(in, scratch, s.cache);
	return mount_serve(m, std::move(files), *index, status);
}

// Whatever the status, a report that could not be written is told, and
// files made but never reached are gone.
static int end_run(int status)
{
	errno_of([] { // calls no part was in hand for
		std::string refused = sandbox_news();
		if (!refused.empty())
			say(refused.c_str());
		return 0;
	});
	progress_end();
	report_close();
	destinations_end();
	return status;
}

// Settings that end the run after msg, an option's value it cannot take.
static RunSettings usage_error(RunSettings s, const char *msg)
{
	fputs(msg, stderr);
	s.status = 1;
	return s;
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
			add_digests(s, "sha256");
			break;
		case opt_digest:
			if (!add_digests(s, optarg))
				return usage_error(s, msg_digests);
			s.digest_named = true;
			break;
		case opt_jobs:
			if ((s.jobs = job_count(optarg)) == 0)
				return usage_error(s, msg_jobs);
			break;
		case opt_check:
			s.check = true;
			break;
		case opt_map:
			s.map = true;
			break;
		case opt_no_sandbox:
			s.sandbox = SandboxMode::off;
			break;
		case opt_sandbox:
			if (!strcmp(optarg, "auto"))
				s.sandbox = SandboxMode::automatic;
			else if (!strcmp(optarg, "require"))
				s.sandbox = SandboxMode::require;
			else if (!strcmp(optarg, "off"))
				s.sandbox = SandboxMode::off;
			else
				return usage_error(s, msg_mode);
			break;
		case opt_color:
			if (!optarg || !strcmp(optarg, "always") || !strcmp(optarg, "yes") ||
			    !strcmp(optarg, "force"))
				s.color = ColorMode::always;
			else if (!strcmp(optarg, "auto") || !strcmp(optarg, "tty") ||
			         !strcmp(optarg, "if-tty"))
				s.color = ColorMode::automatic;
			else if (!strcmp(optarg, "never") || !strcmp(optarg, "no") ||
			         !strcmp(optarg, "none"))
				s.color = ColorMode::never;
			else
				return usage_error(s, msg_color);
			break;
		case opt_mount:
			s.mount = optarg;
			break;
		case opt_foreground:
			s.foreground = true;
			break;
		case opt_cache:
			if ((s.cache = cache_size(optarg)) == 0)
				return usage_error(s, msg_cache);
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
	std::vector<NamerPtr> namers;

	hold_std_fds();
	std::vector<int> inherited = sandbox_held_fds();
	catch_interrupts(destinations_end);
	RunSettings s = parse_options(argc, argv);
	if (s.status >= 0)
		return end_run(s.status);
	if (s.jobs == 0)
		s.jobs = usable_cpus();
	if (s.mount)
		s.save_parts = false; // -o and -p name and choose the mounted files
	if (s.save_parts || s.mount) {
		pattern = resolve_pattern(s.pattern, s.part);
		if (!pattern_is_safe(pattern.c_str())) {
			fputs(msg_pattern, stderr);
			return end_run(1);
		}
		if (s.save_parts && s.json && names_stdout(pattern.c_str(), s.part)) {
			fputs(msg_json_stdout, stderr);
			return end_run(1);
		}
	}
	// A digest name libcrypto does not know ends the run before it reads.
	if ((hashes_parts(s) || s.digest_named) && !digest_load(s.digests))
		return end_run(1);
	// Nobody types an image: a terminal on standard input is a mistake.
	if (argc - optind > 1 || (argc == optind && isatty(STDIN_FILENO))) {
		usage(argv);
		return end_run(1);
	}
	in.stream = stdin;
	if (argc - optind == 1)
		s.image = argv[optind];
	if (s.image && !(in.stream = fopen(s.image, "rb"))) {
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
	bool packed = !check_header(ptable); // a compressed image, or an archive with one
	if (!load_libraries(s, namers, handles(s, ptable, in, packed), packed))
		return end_run(1);
	std::vector<int> fds = image_fds(in, namers.size());
	// Which file each destination is, before any is made.
	std::map<std::string, std::string> keys;
	if (int err = errno_of([&] {
		    keys = destination_keys(destinations(s, ptable, pattern, packed));
		    return 0;
	    })) {
		say_error(err);
		return end_run(1);
	}
	// The mount is made, and its scratch file opened, while files can be.
	int scratch = -1;
	MountPtr mount;
	if (s.mount && !(mount = make_mount(s, ptable, in, pattern, packed, scratch)))
		return end_run(1);
	// A hostile image meets the parsers only in a confined run, which no
	// thread may have begun before.
	SandboxState confined;
	int status = -1;
	if (int err = errno_of([&] {
		    status = confine(s, ptable, in, pattern, packed, inherited, confined);
		    return 0;
	    })) {
		say_error(err);
		fputs(msg_unconfined, stderr);
		status = 1;
	}
	if (status >= 0)
		return end_run(status);
	std::string why;
	if (packed)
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
	if (s.json) {
		if (int err = errno_of([&] {
			    print_json_header(report_stream(), ptable);
			    return 0;
		    })) {
			say_error(err);
			return end_run(1);
		}
		print_json_sandbox(report_stream(), confined.landlock, confined.seccomp,
		                   confined.files);
	} else if (s.verbose > 1)
		print_header(report_stream(), ptable);
	// Part bytes on the terminal would be torn by the line.
	if ((s.save_parts || hashes_parts(s)) && s.progress &&
	    !(s.save_parts && isatty(STDOUT_FILENO) && names_stdout(pattern.c_str(), s.part))) {
		unsigned count;
		uint64_t total = pass_bytes(ptable, in, s.part, count);
		progress_begin(total, count, s.save_parts);
	}
	status = report_parts(ptable, in, s, pattern, namers, fds, keys);
	if (mount && status != 1)
		status = serve_parts(ptable, in, s, pattern, *mount, scratch, status);
	decode_end(in);
	return end_run(status);
}
